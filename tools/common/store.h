// A card's store as pav-format and pav-card reach it: its status, the attach, detach and format
// requests, and what the card says of their outcome (the word each of these requests writes back
// into its record), in words. The words come from the card's own reason, never from the errno
// alone: a hint that would lose data (a format) is given only when the card says it holds no
// store.
#pragma once

#include <cstdint>
#include <string>

#include "tools/common/platform.h"

constexpr uint32_t PAV_IOCTL_GET_STATUS = 0xC0286815;
constexpr uint32_t PAV_IOCTL_DETACH = 0x40046896;
constexpr uint32_t PAV_IOCTL_FORMAT = 0xC038684B;
constexpr uint32_t PAV_IOCTL_GET_CAPACITY = 0xC030684A;
constexpr uint32_t PAV_IOCTL_CHANNEL_QUERY = 0xC0086829;
constexpr uint32_t PAV_IOCTL_MEL_WRITE_HOLD = 0x40046806;

// The attach request's flags.
constexpr uint32_t attach_bring_online = 0x1;  // its partitions exposed as disks
constexpr uint32_t attach_force_rescan = 0x4;  // the log rescanned, the saved metadata not used
constexpr uint32_t attach_no_rescan = 0x8;     // refused when the saved metadata do not load
constexpr uint32_t attach_read_only = 0x40;    // nothing written to the card

// The card's attach states as the status record gives them.
constexpr uint32_t state_detached = 1;
constexpr uint32_t state_attaching = 2;  // also: a format holds the card
constexpr uint32_t state_rescanning = 5;  // 3 a detach asked of an attach, 4 loading: between
constexpr uint32_t state_attached = 6;
constexpr uint32_t state_detaching = 7;
constexpr uint32_t state_stopping = 8;
constexpr uint32_t state_failed = 10;

// The status record (40 bytes): attach state at 4, the channel's failure reason at 8 (when the
// state is 10), the owner's progress at 12, the attach words at 16, 20, 24, the claim at 28 (1: the
// data device holds the card). A format moves the attach state through 2 and 6 too, unclaimed:
// attached is state 6 with the claim.
struct card_status {
    uint32_t state;
    uint32_t fail_reason;
    int32_t progress;
    uint32_t words[3];
    uint32_t claim;
    bool attached() const { return state == state_attached && claim == 1; }
};
// 0, or the request's negated errno.
int query_card_status(HANDLE handle, card_status* out);

// An outcome word as the card wrote it back: bit 31 set, the reason in bits 16-23, the error (a
// positive errno) in bits 0-15. `given` is false for any other word (nothing written back).
struct card_outcome {
    bool given;
    uint32_t reason;
    int error;
};
card_outcome outcome_of(uint32_t word);

// The attach's reasons (as the driver numbers them).
enum attach_reason : uint32_t {
    attach_done = 0,
    attach_not_read = 1,
    attach_no_store = 2,
    attach_no_map = 3,
    attach_busy = 4,
    attach_hardware_failure = 5,
    attach_format_invalid = 6,
    attach_sector_size = 7,
    attach_too_big = 8,
    attach_rescan_refused = 9,
    attach_stopped = 10,
    attach_step_failed = 11,
};
// The detach's word on the metadata save.
enum detach_save : uint32_t {
    detach_saved = 0,
    detach_save_skipped = 1,
    detach_save_no_room = 2,
    detach_save_log_stopped = 3,
    detach_save_failed = 4,
};

// Why the card did not attach, in words, from the attach request's outcome; for a card that
// failed, its failure alone (card_failure_words), whatever the outcome says. `error` is the
// request's result.
std::string attach_refusal_words(HANDLE handle, const card_outcome& outcome, int error);
// Why the metadata of a detach that took the store down were not saved, in words ("" when they
// were, or none were to be saved).
std::string detach_save_words(HANDLE handle, const card_outcome& outcome);
// Why a detach request was refused, in words (`error` its result): a failed card its failure
// (card_failure_words); -16 another request holding the card, which one as far as its status
// tells; any other error its text.
std::string detach_refusal_words(HANDLE handle, int error);
// What holds a card whose status gives `state`, in words: "" when it is detached, attached, gone
// or failed (no request under way).
std::string card_busy_words(uint32_t state);
// What a failed card's status says: "the card is in a hardware failure state (REASONS)", each
// reason bit in words, or "" when the status does not say the card failed.
std::string card_failure_words(HANDLE handle);
