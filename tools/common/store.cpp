#include "tools/common/store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/device.h"

namespace {

template <typename T>
T get(const unsigned char* record, size_t offset) {
    T v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

// The channel's failure reasons the status record gives (bits of one word), in words: every bit
// the driver sets when it fails a channel.
struct failure_name {
    uint32_t bit;
    const char* words;
};
const failure_name failure_names[] = {
    {0x10000, "a NAND temperature past its limit"},
    {0x20000, "the card over its temperature limit"},
    {0x4000, "the auxiliary voltage out of range"},
    {0x8000, "the core voltage out of range"},
    {0x2000, "the card dropped off the bus"},
    {0x1000, "the card stopped answering"},
    {0x800, "the controller could not be started again"},
    {0x2, "a write parity error"},
    {0x4, "a read parity error"},
    {0x8, "a clock that lost its lock"},
    {0x10, "a poisoned packet from the host"},
    {0x20, "the card's registers lost"},
    {0x80, "a pad error record cut short"},
    {0x100, "a bank's pad error record cut short"},
    {0x200, "media contents that do not match what was written"},
    {0x400, "a page statistics record cut short"},
    {0x40000, "a completion the driver could not decode"},
    {0x80000, "no buffer left for an erase block's opener"},
    {0x100000, "no erased block left for a write"},
    {0x400000, "too much of the store's data unreadable"},
    {0x800000, "a fatal pad error, or the store failed"},
    {0x1000000, "a decode error"},
    {0x2000000, "a read-back record cut short"},
};

}  // namespace

int query_card_status(HANDLE handle, card_status* out) {
    unsigned char record[40] = {};
    int rc = node_ioctl(handle, PAV_IOCTL_GET_STATUS, record);
    if (rc < 0) {
        return rc;
    }
    out->state = get<uint32_t>(record, 4);
    out->fail_reason = get<uint32_t>(record, 8);
    out->progress = get<int32_t>(record, 12);
    for (int i = 0; i < 3; i++) {
        out->words[i] = get<uint32_t>(record, 16 + 4 * (size_t)i);
    }
    out->claim = get<uint32_t>(record, 28);
    return 0;
}

card_outcome outcome_of(uint32_t word) {
    if ((word & 0x80000000u) == 0) {
        return {false, 0, 0};
    }
    return {true, word >> 16 & 0xFF, (int)(word & 0xFFFF)};
}

std::string card_failure_words(HANDLE handle) {
    card_status status{};
    if (query_card_status(handle, &status) != 0 || status.state != state_failed) {
        return "";
    }
    std::string reasons;
    uint32_t unnamed = status.fail_reason;
    for (const failure_name& f : failure_names) {
        if ((status.fail_reason & f.bit) != 0) {
            reasons += (reasons.empty() ? "" : ", ") + std::string(f.words);
            unnamed &= ~f.bit;
        }
    }
    if (status.fail_reason == 0) {
        // No bit: the channel failed on a media operation it could not retry, or the store failed
        // the card without failing its channel.
        reasons = "a failed media operation or store, no reason recorded";
    } else if (unnamed != 0) {
        char text[40];
        std::snprintf(text, sizeof text, "reason 0x%x", (unsigned)unnamed);
        reasons += (reasons.empty() ? "" : ", ") + std::string(text);
    }
    return "the card is in a hardware failure state (" + reasons + ")";
}

std::string attach_refusal_words(HANDLE handle, const card_outcome& outcome, int error) {
    if (!outcome.given) {
        return tool_error_words(error);
    }
    // A card that failed is refused for that, whatever the refusal says besides: it reads no
    // store (held or not), and a store it still holds keeps it busy until the store goes.
    std::string failure = card_failure_words(handle);
    if (!failure.empty()) {
        return failure;
    }
    switch (outcome.reason) {
    case attach_not_read:
        return "its management data could not be read when the card started";
    case attach_no_store:
        return "it holds no store: it was never formatted (pav-format formats it)";
    case attach_no_map:
        return "its erase-block map has no valid copy";
    case attach_busy:
        return "it is busy: a format, another attach or raw access holds it";
    case attach_hardware_failure:
        return "the card is in a hardware failure state";
    case attach_format_invalid:
        return "its format is not one this driver can attach (unsupported features, or a format cut short)";
    case attach_sector_size:
        return "it was formatted with a sector size this driver cannot attach";
    case attach_too_big:
        return "it was formatted larger than the card's capacity limit";
    case attach_rescan_refused:
        return "the saved metadata do not load (the card did not stop cleanly), and --no-rescan refused to "
               "rebuild them from the log";
    case attach_stopped:
        return "a detach, or the card's stop, ended the attach";
    default:
        return tool_error_words(error);
    }
}

std::string detach_save_words(HANDLE handle, const card_outcome& outcome) {
    if (!outcome.given) {
        return "";
    }
    std::string failure = card_failure_words(handle);
    std::string why;
    switch (outcome.reason) {
    case detach_save_no_room:
        why = "there was no room for them on the card";
        break;
    case detach_save_log_stopped:
        why = "its log had stopped";
        break;
    case detach_save_failed:
        // A failed card takes no request: the error its refusal gave (no request to be had,
        // ENOMEM) is no shortage of memory, and would mislead.
        if (!failure.empty()) {
            return "the card had failed, so they could not be written to it: " + failure;
        }
        why = "writing them failed: " + tool_error_words(outcome.error);
        break;
    default:
        return "";
    }
    if (!failure.empty()) {
        why += "; " + failure;
    }
    return why;
}

std::string detach_refusal_words(HANDLE handle, int error) {
    std::string failure = card_failure_words(handle);
    if (!failure.empty()) {
        return failure;
    }
    if (error != -EBUSY) {
        return tool_error_words(error);
    }
    // The refusal leaves the card as it was: its status says what holds it, unless that request
    // ended meanwhile.
    card_status status{};
    std::string holder = query_card_status(handle, &status) == 0 ? card_busy_words(status.state) : "";
    return !holder.empty() ? holder
                           : "another request holds the card (a detach, an attach or a format), or one of its disks "
                             "could not be taken away";
}

std::string card_busy_words(uint32_t state) {
    if (state == state_detaching || state == state_stopping) {
        return "another request holds the card: a detach of it is under way";
    }
    if (state >= state_attaching && state <= state_rescanning) {
        return "another request holds the card: an attach or a format of it is under way";
    }
    return "";
}
