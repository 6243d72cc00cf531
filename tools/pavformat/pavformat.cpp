#include "tools/pavformat/pavformat.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "tools/common/device.h"
#include "tools/common/kinfo.h"
#include "tools/common/options.h"
#include "tools/common/output.h"
#include "tools/common/store.h"
#if !defined(_WIN32)
#include "sim/win32/console.h"
#endif

namespace {

// The marker of a format's result in the status record's attach words.
constexpr uint32_t format_marker = 0xF0A3A73A;
// How long a format may take before this program stops waiting for it.
constexpr auto format_time_limit = std::chrono::hours(2);
// The most logical sectors a sparse format may have.
constexpr uint64_t largest_logical_sectors = 1ull << 48;

// The format request's options, as the card keeps them in its new format.
struct format_options {
    uint8_t volume_id[16] = {};
    bool volume_given = false;      // else a random one
    uint8_t fast_rescan = 1;        // 0 none; 1 or 2: each LEB's index (needed by the two below)
    uint8_t recovery_option = 0;    // passed unchanged to the scan of the old log
    bool skip_recovery = false;     // the old log is not read: every usable block erased at the end
    bool sparse = false;            // mode 2: the logical sector count below
    uint64_t logical_sectors = 0;   // of a sparse format (0: 2^48)
    bool persistent_trim = false;
    bool atomic_writes = false;
    bool require_nv_data = false;
};

struct settings {
    uint32_t sector_size = 512;
    uint64_t sectors = 0;  // 0: the card's rated capacity
    format_options format;
    bool detach = false;
    bool attach = false;
    bool quiet = false;
    const char* device = nullptr;
};

template <typename T>
T get(const unsigned char* record, size_t offset) {
    T v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

template <typename T>
void put(unsigned char* record, size_t offset, T v) {
    std::memcpy(record + offset, &v, sizeof v);
}

// Ctrl+C and Ctrl+Break while the format runs: counted by the console control handler (the
// system's thread), read by the wait.
std::atomic<int> interruptions{0};

BOOL on_interrupt(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        interruptions.fetch_add(1);
        return 1;
    }
    return 0;
}

// The format's reasons (as the driver numbers them) for refusing a request.
enum format_reason : uint32_t {
    format_why_type = 1,
    format_why_nv_data = 2,
    format_why_logical = 3,
    format_why_memory = 4,
    format_why_geometry = 5,
    format_why_capacity = 6,
    format_why_atomic_level = 7,
    format_why_trim_level = 8,
    format_why_busy = 9,
    format_why_no_map = 10,
    format_why_not_detached = 11,
};

// The card's largest format in bytes (the larger of its rated and its maximum capacity), 0 when
// it does not say.
uint64_t largest_format(HANDLE handle) {
    unsigned char capacity[48] = {};
    return node_ioctl(handle, PAV_IOCTL_GET_CAPACITY, capacity) < 0 ? 0 : get<uint64_t>(capacity, 16);
}

// Why the card refused the format request, in words: the reason it wrote back where the format's
// id would be, else the error alone.
std::string refusal_words(HANDLE handle, const card_outcome& outcome, int error, uint64_t sectors,
                          uint32_t sector_size) {
    if (!outcome.given) {
        return tool_error_words(error);
    }
    switch (outcome.reason) {
    case format_why_type:
        return "the format type is not one the card takes";
    case format_why_nv_data:
        return "the card has no NV data record of its own, and --require-nv-data asks for one";
    case format_why_logical:
        return "a sparse format has at most 2^48 logical sectors";
    case format_why_memory:
        return "the card is short of memory";
    case format_why_geometry:
        return "the card does not know its capacity, or cannot lay out sectors of " + std::to_string(sector_size) +
               " bytes";
    case format_why_capacity: {
        std::string words = "the size asked, " + std::to_string(sectors * sector_size) +
                            " bytes, is more than the card takes";
        uint64_t most = largest_format(handle);
        return most != 0 ? words + " (at most " + std::to_string(most) + " bytes)" : words;
    }
    case format_why_atomic_level:
        return "atomic writes need a fast rescan level of 1 or 2 (--fast-rescan)";
    case format_why_trim_level:
        return "persistent trim needs a fast rescan level of 1 or 2 (--fast-rescan)";
    case format_why_busy:
        return "it is attached or formatting";
    case format_why_no_map:
        return "it has no erase-block map";
    case format_why_not_detached:
        return "it is not detached";
    default:
        return tool_error_words(error);
    }
}

// What the card would refuse of the format before it is asked, as far as this program can tell
// (the fast rescan level the options need, the card's largest format): the card's own words, ""
// when nothing is foreseen. Asked before an attached card is detached for the format, so that a
// refusal leaves its disks where they are.
std::string foreseen_refusal(HANDLE handle, const settings& s, uint64_t sectors) {
    uint32_t reason = 0;
    if (s.format.fast_rescan == 0 && s.format.atomic_writes) {
        reason = format_why_atomic_level;
    } else if (s.format.fast_rescan == 0 && s.format.persistent_trim) {
        reason = format_why_trim_level;
    } else if (sectors != 0) {
        uint64_t most = largest_format(handle);
        if (most != 0 && sectors > most / s.sector_size) {
            reason = format_why_capacity;
        }
    }
    return reason == 0 ? "" : refusal_words(handle, {true, reason, 0}, 0, sectors, s.sector_size);
}

// Whether the card has its erase-block map: 1, 0, or a negated errno.
int has_map(HANDLE handle) {
    uint32_t query[2] = {0, 0};  // channel 0; the answer at 4
    int rc = node_ioctl(handle, PAV_IOCTL_CHANNEL_QUERY, query);
    return rc < 0 ? rc : query[1] != 0 ? 1 : 0;
}


// What a size given with -n is: a whole decimal number, optionally followed by K, M, G or T
// (powers of 1024).
enum class size_form { size, not_a_size, too_large };

// The size `text` gives, `bytes` set when a suffix was given. One of that form whose bytes do not
// fit 64 bits is too large, however many digits it has; the caller tells whether a count of
// sectors fits, once the sector size is known.
size_form parse_size(const char* text, uint64_t* value, bool* bytes) {
    const size_t digits = std::strspn(text, "0123456789");
    if (digits == 0) {
        return size_form::not_a_size;
    }
    const char* end = text + digits;
    unsigned shift = 0;
    switch (*end) {
    case 0: break;
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: return size_form::not_a_size;
    }
    if (shift != 0 && end[1] != 0) {
        return size_form::not_a_size;
    }
    *bytes = shift != 0;
    errno = 0;
    unsigned long long n = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE || n > (UINT64_MAX >> shift)) {
        return size_form::too_large;
    }
    *value = (uint64_t)n << shift;
    return n != 0 ? size_form::size : size_form::not_a_size;
}

// The 56-byte format request: sector size at 0, format type at 4, sectors at 8, volume id at 16,
// fast rescan level at 33, recovery option at 34, skip recovery at 35, mode at 36 (2: sparse),
// persistent trim at 37, atomic writes at 38, NV data required at 39, logical sectors at 40; the
// driver writes the format's id at 52.
void fill_request(unsigned char* request, const settings& s, uint64_t sectors) {
    const format_options& f = s.format;
    put<uint32_t>(request, 0, s.sector_size);
    put<uint32_t>(request, 4, 1);  // format type: the only one
    put<uint64_t>(request, 8, sectors);
    if (f.volume_given) {
        std::memcpy(request + 16, f.volume_id, sizeof f.volume_id);
    } else {
        std::random_device random;
        for (size_t i = 16; i < 32; i += 4) {
            put<uint32_t>(request, i, (uint32_t)random());
        }
    }
    request[33] = f.fast_rescan;
    request[34] = f.recovery_option;
    request[35] = f.skip_recovery ? 1 : 0;
    request[36] = f.sparse ? 2 : 0;
    request[37] = f.persistent_trim ? 1 : 0;
    request[38] = f.atomic_writes ? 1 : 0;
    request[39] = f.require_nv_data ? 1 : 0;
    put<uint64_t>(request, 40, f.sparse ? f.logical_sectors : 0);
}

// 32 hex digits, dashes anywhere between them allowed (a UUID's form).
bool parse_volume_id(const char* text, uint8_t* out) {
    int digits = 0;
    for (const char* p = text; *p != 0; p++) {
        if (*p == '-') {
            continue;
        }
        int v = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10 : -1;
        if (v < 0 || digits == 32) {
            return false;
        }
        out[digits / 2] = (uint8_t)(digits % 2 == 0 ? v << 4 : out[digits / 2] | v);
        digits++;
    }
    return digits == 32;
}

// A whole decimal number from 0 to `most`, nothing else.
bool parse_number(const char* text, uint64_t most, uint64_t* value) {
    if (*text == 0 || std::strspn(text, "0123456789") != std::strlen(text)) {
        return false;
    }
    errno = 0;
    unsigned long long n = std::strtoull(text, nullptr, 10);
    if (errno != 0 || n > most) {
        return false;
    }
    *value = n;
    return true;
}

void usage(FILE* out, const char* program) {
    tool_fprintf(out, "usage: %s [options] <device>\n", program);
    tool_fprintf(out, "  Formats the card: an empty store of the given size, ready to attach.\n");
    tool_fprintf(out, "  <device> is the card's control device (/dev/dovX or \\\\.\\dovX).\n");
    tool_fprintf(out, "  Options:\n");
    tool_fprintf(out, "   -s, --sector-size N  Bytes per sector: 512 (the default), 1024, 2048 or 4096.\n");
    tool_fprintf(out, "   -n, --size N         Sectors (or bytes with a K, M, G or T suffix); default: the card's rated capacity.\n");
    tool_fprintf(out, "   --persistent-trim    Trims outlast a power cut: a trimmed range reads as zeros after any restart\n"
                      "                        (without it, a trim not yet saved by a clean stop may come back after a cut).\n");
    tool_fprintf(out, "   --atomic-writes      The disk takes atomic write chains: all of a chain or none of it after a cut.\n");
    tool_fprintf(out, "   --fast-rescan N      Each erase block's index for a quick rescan after a cut: 0 none, 1 (the\n"
                      "                        default) or 2; the two options above need 1 or 2.\n");
    tool_fprintf(out, "   --sparse[=N]         A sparse format: N logical sectors (default and at most 2^48) over the\n"
                      "                        physical size.\n");
    tool_fprintf(out, "   --volume-id HEX      The store's volume id: 32 hex digits (dashes allowed); default random.\n");
    tool_fprintf(out, "   --require-nv-data    Refuse the format unless the card has its NV data record.\n");
    tool_fprintf(out, "   --skip-recovery      Do not read the old format's data: wear counts are averaged and every\n"
                      "                        block is erased at the end (for a card whose old format is damaged).\n");
    tool_fprintf(out, "   --recovery-option N  A byte (0 to 255) passed to the scan of the old format's data; default 0.\n");
    tool_fprintf(out, "   -d, --detach         Detach the card first when it is attached (its disks go away).\n");
    tool_fprintf(out, "   -a, --attach         Attach the card when the format is done (its disk appears).\n");
    tool_fprintf(out, "   -q, --quiet          Print no progress.\n");
    tool_fprintf(out, "   -h, --help           Print this help.\n");
}

const tool_option long_options[] = {
    {"sector-size", tool_required_argument, nullptr, 's'}, {"size", tool_required_argument, nullptr, 'n'},
    {"detach", tool_no_argument, nullptr, 'd'},            {"attach", tool_no_argument, nullptr, 'a'},
    {"quiet", tool_no_argument, nullptr, 'q'},             {"help", tool_no_argument, nullptr, 'h'},
    {"persistent-trim", tool_no_argument, nullptr, 'T'},   {"atomic-writes", tool_no_argument, nullptr, 'A'},
    {"fast-rescan", tool_required_argument, nullptr, 'F'}, {"sparse", tool_optional_argument, nullptr, 'S'},
    {"volume-id", tool_required_argument, nullptr, 'V'},   {"require-nv-data", tool_no_argument, nullptr, 'N'},
    {"skip-recovery", tool_no_argument, nullptr, 'K'},     {"recovery-option", tool_required_argument, nullptr, 'R'},
    {nullptr, 0, nullptr, 0},
};

// Follows the format `id` until the card is given back: its result (0 or a negated errno), or
// 1 when the card failed or the wait ran out.
int wait_for_format(HANDLE handle, uint32_t id, const settings& s, const char* name) {
    const auto deadline = std::chrono::steady_clock::now() + format_time_limit;
    int32_t shown = -1;
    int told = 0;  // interruptions answered
    for (;;) {
        card_status status{};
        int rc = query_card_status(handle, &status);
        if (rc < 0) {
            std::fprintf(stderr, "%s: the card's status cannot be read: %s\n", name, tool_error_words(rc).c_str());
            return 1;
        }
        if (status.state == state_failed) {
            std::fprintf(stderr, "\n%s: the card failed during the format: %s\n", name,
                         card_failure_words(handle).c_str());
            return 1;
        }
        if (status.state == state_detached && status.words[0] == format_marker && status.words[1] == id) {
            if (!s.quiet && shown >= 0) {
                tool_printf("\n");
            }
            return (int)status.words[2];  // the format's result: 0 or a negated errno
        }
        // A format cannot be stopped: the first interruption is told so, the second leaves it to
        // end by itself.
        int asked = interruptions.load();
        if (asked > told && told == 0) {
            told = 1;
            std::fprintf(stderr,
                         "\n%s: the format of %s cannot be interrupted; it goes on to its end (interrupt again to "
                         "stop waiting for it)\n",
                         name, s.device);
        } else if (asked > told) {
            std::fprintf(stderr, "%s: not waiting: the format of %s goes on in the card%s\n", name, s.device,
                         s.attach ? ", and the card is not attached after it" : "");
            return 1;
        }
        if (!s.quiet && status.progress >= 0 && status.progress != shown) {
            shown = status.progress;
            tool_printf("\r%s: formatting, %d%%", name, (int)shown);
            tool_flush(stdout);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "\n%s: the format did not end in time\n", name);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Writes the card's erase-block map when it has none (a blank card): releasing the map's write
// hold writes it in full. 0, or 1 after the reason.
int ensure_map(HANDLE handle, const settings& s, const char* name) {
    int rc = has_map(handle);
    if (rc < 0) {
        std::fprintf(stderr, "%s: %s does not say whether it has its erase-block map: %s\n", name, s.device,
                     tool_error_words(rc).c_str());
        return 1;
    }
    if (rc == 1) {
        return 0;
    }
    if (!s.quiet) {
        tool_printf("%s: %s has no erase-block map: writing it\n", name, s.device);
    }
    uint32_t release = 0;
    rc = node_ioctl(handle, PAV_IOCTL_MEL_WRITE_HOLD, &release);
    if (rc < 0) {
        std::fprintf(stderr, "%s: the erase-block map of %s cannot be written: %s\n", name, s.device,
                     tool_error_words(rc).c_str());
        return 1;
    }
    return 0;
}

// Said after a failure that left the card detached with its store as it was (the format was
// refused, or never asked): an attach brings its disks back.
void say_left_detached(const settings& s, const char* name) {
    std::fprintf(stderr, "%s: the card is left detached; `pav-card attach %s` brings its disks back\n", name, s.device);
}

// The line that opens the format: the disk's sectors (a sparse format's logical ones).
void say_formatting(const settings& s, const char* name, uint64_t sectors) {
    if (!s.format.sparse) {
        tool_printf("%s: formatting %s: %" PRIu64 " sectors of %u bytes\n", name, s.device, sectors, s.sector_size);
        return;
    }
    const uint64_t logical = s.format.logical_sectors != 0 ? s.format.logical_sectors : largest_logical_sectors;
    tool_printf("%s: formatting %s: %" PRIu64 "%s sectors of %u bytes, sparse\n", name, s.device, logical,
                logical == largest_logical_sectors ? " (2^48)" : "", s.sector_size);
}

// The line that closes a sparse format's attach: the physical sectors the disk may map, the
// figure at which its writes of new sectors stop (as the attached store counts it), or why it
// cannot be read. A disk larger than that has a margin past it for the writes that follow a
// shortage, and a file system that fills it may need more to be repaired: the line says what
// to do then.
void say_sparse_room(HANDLE handle, const settings& s, const char* name) {
    uint64_t room = 0;
    int rc = kinfo_read_number(handle, "block.room", &room);
    if (rc < 0) {
        std::fprintf(stderr, "%s: the room of %s cannot be read: %s\n", name, s.device, tool_error_words(rc).c_str());
        return;
    }
    const uint64_t logical = s.format.logical_sectors != 0 ? s.format.logical_sectors : largest_logical_sectors;
    uint64_t margin = 0;
    if (logical <= room || kinfo_read_number(handle, "block.room_margin", &margin) < 0) {
        tool_printf("%s: %s is sparse over %" PRIu64 " physical sectors\n", name, s.device, room);
        return;
    }
    tool_printf("%s: %s is sparse over %" PRIu64 " physical sectors, and %" PRIu64
                " more once they are full, for a file system's repair (one that may need more: trim first, or copy "
                "the disk off and repair the copy)\n",
                name, s.device, room, margin);
}

int run(const settings& s, const char* name) {
    HANDLE handle = open_checked_node(s.device, name);
    if (handle == INVALID_HANDLE_VALUE) {
        return 1;
    }
    int result = 1;
    do {
        card_status status{};
        int rc = query_card_status(handle, &status);
        if (rc < 0) {
            std::fprintf(stderr, "%s: the status of %s cannot be read: %s\n", name, s.device, tool_error_words(rc).c_str());
            break;
        }
        // A failed card takes the request and fails it at once: said as it is, nothing asked.
        if (status.state == state_failed) {
            std::fprintf(stderr, "%s: %s cannot be formatted: %s, from before this request\n", name, s.device,
                         card_failure_words(handle).c_str());
            break;
        }
        // Another request under way (a detach, an attach, a format) holds the card until it ends.
        if (std::string holder = card_busy_words(status.state); !holder.empty()) {
            std::fprintf(stderr, "%s: %s cannot be formatted now: %s\n", name, s.device, holder.c_str());
            break;
        }
        uint64_t sectors = s.sectors;
        if (sectors == 0) {
            unsigned char capacity[48] = {};
            rc = node_ioctl(handle, PAV_IOCTL_GET_CAPACITY, capacity);
            uint64_t rated = rc < 0 ? 0 : get<uint64_t>(capacity, 32);
            if (rated < s.sector_size) {
                std::fprintf(stderr, "%s: %s does not give its capacity; give the size (--size)\n", name, s.device);
                break;
            }
            sectors = rated / s.sector_size;
        }
        bool detached_here = false;
        if (status.attached()) {
            if (!s.detach) {
                std::fprintf(stderr, "%s: %s is attached; detach it first (--detach)\n", name, s.device);
                break;
            }
            std::string refusal = foreseen_refusal(handle, s, sectors);
            if (!refusal.empty()) {
                std::fprintf(stderr, "%s: %s would refuse the format: %s; it is left attached\n", name, s.device,
                             refusal.c_str());
                break;
            }
            uint32_t flags = 0;
            rc = node_ioctl(handle, PAV_IOCTL_DETACH, &flags);
            if (rc < 0) {
                std::fprintf(stderr, "%s: %s does not detach: %s\n", name, s.device,
                             detach_refusal_words(handle, rc).c_str());
                break;
            }
            detached_here = true;
        }
        if (ensure_map(handle, s, name) != 0) {
            if (detached_here) {
                say_left_detached(s, name);
            }
            break;
        }

        unsigned char request[56] = {};
        fill_request(request, s, sectors);
        // From the request on the format runs in the card: an interruption is answered, not obeyed.
        interruptions.store(0);
        SetConsoleCtrlHandler(on_interrupt, 1);
        rc = node_ioctl(handle, PAV_IOCTL_FORMAT, request);
        if (rc < 0) {
            std::fprintf(stderr, "%s: %s refused the format: %s\n", name, s.device,
                         refusal_words(handle, outcome_of(get<uint32_t>(request, 52)), rc, sectors, s.sector_size)
                             .c_str());
            if (detached_here) {
                say_left_detached(s, name);
            }
            break;
        }
        const uint32_t id = get<uint32_t>(request, 52);
        if (!s.quiet) {
            say_formatting(s, name, sectors);
            // Shown now, not with the first progress figure: a blank card fills and erases its
            // blocks before the format reports any.
            tool_flush(stdout);
        }
        rc = wait_for_format(handle, id, s, name);
        if (rc != 0) {
            if (rc < 0) {
                std::fprintf(stderr, "%s: the format of %s failed: %s\n", name, s.device, tool_error_words(rc).c_str());
            }
            break;
        }
        if (!s.quiet) {
            tool_printf("%s: %s formatted\n", name, s.device);
        }
        if (s.attach) {
            uint32_t word = attach_bring_online;
            rc = node_ioctl(handle, PAV_IOCTL_ATTACH, &word);
            if (rc < 0) {
                std::fprintf(stderr, "%s: %s does not attach: %s\n", name, s.device,
                             attach_refusal_words(handle, outcome_of(word), rc).c_str());
                break;
            }
            if (!s.quiet) {
                tool_printf("%s: %s attached\n", name, s.device);
                if (s.format.sparse) {
                    say_sparse_room(handle, s, name);
                }
            }
        }
        result = 0;
    } while (false);
    SetConsoleCtrlHandler(on_interrupt, 0);
    CloseHandle(handle);
    return result;
}

int parse_and_run(int argc, char** argv, const char* name) {
    settings s;
    tool_options state;
    uint64_t size = 0;
    bool size_in_bytes = false;
    const char* size_operand = nullptr;
    bool size_too_large = false;
    for (;;) {
        int c = tool_getopt_long(argc, argv, "s:n:daqh", long_options, nullptr, &state);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 's': {
            char* end = nullptr;
            unsigned long v = std::strtoul(state.argument, &end, 10);
            if (*end != 0 || (v != 512 && v != 1024 && v != 2048 && v != 4096)) {
                std::fprintf(stderr, "%s: the sector size is 512, 1024, 2048 or 4096, not \"%s\"\n", name,
                             state.argument);
                return 2;
            }
            s.sector_size = (uint32_t)v;
            break;
        }
        case 'n': {
            size_operand = state.argument;
            size_too_large = false;
            switch (parse_size(state.argument, &size, &size_in_bytes)) {
            case size_form::size: break;
            case size_form::too_large: size_too_large = true; break;
            case size_form::not_a_size:
                std::fprintf(stderr, "%s: the size is a number of sectors, or of bytes with K, M, G or T, not \"%s\"\n",
                             name, state.argument);
                return 2;
            }
            break;
        }
        case 'T': s.format.persistent_trim = true; break;
        case 'A': s.format.atomic_writes = true; break;
        case 'N': s.format.require_nv_data = true; break;
        case 'K': s.format.skip_recovery = true; break;
        case 'F':
        case 'R': {
            uint64_t v = 0;
            if (!parse_number(state.argument, c == 'F' ? 2 : 255, &v)) {
                std::fprintf(stderr, "%s: %s, not \"%s\"\n", name,
                             c == 'F' ? "the fast rescan level is 0, 1 or 2" : "the recovery option is a number from 0 to 255",
                             state.argument);
                return 2;
            }
            (c == 'F' ? s.format.fast_rescan : s.format.recovery_option) = (uint8_t)v;
            break;
        }
        case 'S': {
            s.format.sparse = true;
            s.format.logical_sectors = 0;
            if (state.argument != nullptr && !parse_number(state.argument, largest_logical_sectors, &s.format.logical_sectors)) {
                std::fprintf(stderr, "%s: a sparse format's size is a number of sectors up to 2^48, not \"%s\"\n", name,
                             state.argument);
                return 2;
            }
            break;
        }
        case 'V':
            if (!parse_volume_id(state.argument, s.format.volume_id)) {
                std::fprintf(stderr, "%s: the volume id is 32 hex digits, not \"%s\"\n", name, state.argument);
                return 2;
            }
            s.format.volume_given = true;
            break;
        case 'd': s.detach = true; break;
        case 'a': s.attach = true; break;
        case 'q': s.quiet = true; break;
        case 'h': usage(stdout, name); return 0;
        default: usage(stderr, name); return 2;
        }
    }
    if (state.index + 1 != argc) {
        std::fprintf(stderr, "%s: one device, please\n", name);
        usage(stderr, name);
        return 2;
    }
    // The request and the messages count bytes in 64 bits: a size of 2^64 bytes or more is none,
    // whether its number, its suffix or its sectors take it there.
    if (size_too_large || (!size_in_bytes && size > UINT64_MAX / s.sector_size)) {
        if (size_in_bytes) {
            std::fprintf(stderr, "%s: the size \"%s\" is too large: 2^64 bytes or more\n", name, size_operand);
        } else {
            std::fprintf(stderr, "%s: the size \"%s\" is too large: in sectors of %u bytes, 2^64 bytes or more\n", name,
                         size_operand, s.sector_size);
        }
        return 2;
    }
    // A size in bytes counts whole sectors of the sector size chosen.
    s.sectors = size_in_bytes ? size / s.sector_size : size;
    if (size != 0 && s.sectors == 0) {
        std::fprintf(stderr, "%s: the size is less than a sector\n", name);
        return 2;
    }
    const std::string device = tool_device_name(argv[state.index]);
    s.device = device.c_str();
    return run(s, name);
}

}  // namespace

int pavformat_main(int argc, char** argv) {
    const char* name = strip_program_path(argv[0]);
    tool_output_begin(name);
    return tool_output_end(parse_and_run(argc, argv, name));
}
