#include "tools/pavformat/pavformat.h"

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
#include "tools/common/options.h"
#include "tools/common/output.h"

namespace {

// The requests this program sends.
constexpr uint32_t PAV_IOCTL_FORMAT = 0xC038684B;
constexpr uint32_t PAV_IOCTL_GET_STATUS = 0xC0286815;
constexpr uint32_t PAV_IOCTL_GET_CAPACITY = 0xC030684A;
constexpr uint32_t PAV_IOCTL_MEL_WRITE_HOLD = 0x40046806;
constexpr uint32_t PAV_IOCTL_DETACH = 0x40046896;

// The card's attach states as the status record gives them.
constexpr uint32_t state_detached = 1;
constexpr uint32_t state_attached = 6;
constexpr uint32_t state_failed = 10;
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

// The status record: attach state at 4, progress at 12, the attach words at 16, 20, 24.
struct card_status {
    uint32_t state;
    int32_t progress;
    uint32_t words[3];
};

int query_status(HANDLE handle, card_status* out) {
    unsigned char record[40] = {};
    int rc = node_ioctl(handle, PAV_IOCTL_GET_STATUS, record);
    if (rc < 0) {
        return rc;
    }
    out->state = get<uint32_t>(record, 4);
    out->progress = get<int32_t>(record, 12);
    for (int i = 0; i < 3; i++) {
        out->words[i] = get<uint32_t>(record, 16 + 4 * (size_t)i);
    }
    return 0;
}


// A whole decimal number, optionally followed by K, M, G or T (powers of 1024): `bytes` set when
// a suffix was given.
bool parse_size(const char* text, uint64_t* value, bool* bytes) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || errno != 0 || *text == '-') {
        return false;
    }
    *bytes = false;
    unsigned shift = 0;
    switch (*end) {
    case 0: break;
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: return false;
    }
    if (shift != 0) {
        if (end[1] != 0 || n > (UINT64_MAX >> shift)) {
            return false;
        }
        *bytes = true;
    }
    *value = (uint64_t)n << shift;
    return n != 0;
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
    for (;;) {
        card_status status{};
        int rc = query_status(handle, &status);
        if (rc < 0) {
            std::fprintf(stderr, "%s: the card's status cannot be read: %s\n", name, tool_error_words(rc).c_str());
            return 1;
        }
        if (status.state == state_failed) {
            std::fprintf(stderr, "%s: the card failed during the format\n", name);
            return 1;
        }
        if (status.state == state_detached && status.words[0] == format_marker && status.words[1] == id) {
            if (!s.quiet && shown >= 0) {
                tool_printf("\n");
            }
            return (int)status.words[2];  // the format's result: 0 or a negated errno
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

int run(const settings& s, const char* name) {
    HANDLE handle = open_checked_node(s.device, name);
    if (handle == INVALID_HANDLE_VALUE) {
        return 1;
    }
    int result = 1;
    do {
        card_status status{};
        int rc = query_status(handle, &status);
        if (rc < 0) {
            std::fprintf(stderr, "%s: the status of %s cannot be read: %s\n", name, s.device, tool_error_words(rc).c_str());
            break;
        }
        if (status.state == state_attached) {
            if (!s.detach) {
                std::fprintf(stderr, "%s: %s is attached; detach it first (--detach)\n", name, s.device);
                break;
            }
            unsigned char flags[4] = {};
            rc = node_ioctl(handle, PAV_IOCTL_DETACH, flags);
            if (rc < 0) {
                std::fprintf(stderr, "%s: %s does not detach: %s\n", name, s.device, tool_error_words(rc).c_str());
                break;
            }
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

        unsigned char request[56] = {};
        fill_request(request, s, sectors);
        unsigned char sent[56];
        std::memcpy(sent, request, sizeof sent);
        rc = node_ioctl(handle, PAV_IOCTL_FORMAT, request);
        if (rc == -EAGAIN) {
            // The card has no erase-block map yet: releasing the map's writes writes it in full.
            if (!s.quiet) {
                tool_printf("%s: %s has no erase-block map: writing it\n", name, s.device);
            }
            unsigned char hold[4] = {};
            rc = node_ioctl(handle, PAV_IOCTL_MEL_WRITE_HOLD, hold);
            if (rc < 0) {
                std::fprintf(stderr, "%s: the erase-block map of %s cannot be written: %s\n", name, s.device,
                             tool_error_words(rc).c_str());
                break;
            }
            std::memcpy(request, sent, sizeof request);
            rc = node_ioctl(handle, PAV_IOCTL_FORMAT, request);
        }
        if (rc < 0) {
            std::fprintf(stderr, "%s: %s refused the format: %s\n", name, s.device, tool_error_words(rc).c_str());
            break;
        }
        const uint32_t id = get<uint32_t>(request, 52);
        if (!s.quiet) {
            tool_printf("%s: formatting %s: %" PRIu64 " sectors of %u bytes\n", name, s.device, sectors, s.sector_size);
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
            unsigned char flags[4] = {1, 0, 0, 0};  // its partitions brought online
            rc = node_ioctl(handle, PAV_IOCTL_ATTACH, flags);
            if (rc < 0) {
                std::fprintf(stderr, "%s: %s does not attach: %s\n", name, s.device, tool_error_words(rc).c_str());
                break;
            }
            if (!s.quiet) {
                tool_printf("%s: %s attached\n", name, s.device);
            }
        }
        result = 0;
    } while (false);
    CloseHandle(handle);
    return result;
}

int parse_and_run(int argc, char** argv, const char* name) {
    settings s;
    tool_options state;
    uint64_t size = 0;
    bool size_in_bytes = false;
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
            if (!parse_size(state.argument, &size, &size_in_bytes)) {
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
    // A size in bytes counts whole sectors of the sector size chosen.
    s.sectors = size_in_bytes ? size / s.sector_size : size;
    if (size != 0 && s.sectors == 0) {
        std::fprintf(stderr, "%s: the size is less than a sector\n", name);
        return 2;
    }
    // "dovN" alone names the card's control device too.
    std::string device = argv[state.index];
    if (device.compare(0, 3, "dov") == 0) {
        device = "/dev/" + device;
    }
    s.device = device.c_str();
    return run(s, name);
}

}  // namespace

int pavformat_main(int argc, char** argv) {
    const char* name = strip_program_path(argv[0]);
    tool_output_begin(name);
    return tool_output_end(parse_and_run(argc, argv, name));
}
