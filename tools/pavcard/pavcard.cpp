#include "tools/pavcard/pavcard.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/common/device.h"
#include "tools/common/options.h"
#include "tools/common/output.h"

namespace {

constexpr uint32_t PAV_IOCTL_DETACH = 0x40046896;
constexpr uint32_t PAV_IOCTL_GET_STATUS = 0xC0286815;

// The attach request's flags.
constexpr uint32_t attach_bring_online = 0x1;  // its partitions exposed as disks
constexpr uint32_t attach_force_rescan = 0x4;  // the log rescanned, the saved metadata not used
constexpr uint32_t attach_no_rescan = 0x8;     // refused when the saved metadata do not load

// The card's attach states as the status record gives them (a word at 4).
constexpr uint32_t state_detached = 1;
constexpr uint32_t state_attached = 6;

struct settings {
    bool attach = false;
    uint32_t flags = 0;
    bool quiet = false;
    const char* device = nullptr;
};

void usage(FILE* out, const char* program) {
    tool_fprintf(out, "usage: %s [options] attach|detach <device>\n", program);
    tool_fprintf(out, "  attach: attaches the card's formatted store; its disks appear.\n");
    tool_fprintf(out, "  detach: saves the store's metadata and detaches it; its disks go away.\n");
    tool_fprintf(out, "  Neither formats: pav-format does. <device> is the card's control device (/dev/dovX,\n");
    tool_fprintf(out, "  \\\\.\\dovX or dovX).\n");
    tool_fprintf(out, "  Options (attach):\n");
    tool_fprintf(out, "   --rescan             Rebuild the metadata by reading the whole log, not the saved copy.\n");
    tool_fprintf(out, "   --no-rescan          Refuse the attach when the saved metadata do not load (after a power cut).\n");
    tool_fprintf(out, "   --offline            Attach the store but do not bring its disks online.\n");
    tool_fprintf(out, "  Options:\n");
    tool_fprintf(out, "   -q, --quiet          Print nothing on success.\n");
    tool_fprintf(out, "   -h, --help           Print this help.\n");
}

enum : int { opt_rescan = 1000, opt_no_rescan, opt_offline };

const tool_option long_options[] = {
    {"rescan", tool_no_argument, nullptr, opt_rescan},       {"no-rescan", tool_no_argument, nullptr, opt_no_rescan},
    {"offline", tool_no_argument, nullptr, opt_offline},
    {"quiet", tool_no_argument, nullptr, 'q'},               {"help", tool_no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};


// The card's attach state, or a negated errno.
int64_t attach_state(HANDLE handle) {
    unsigned char record[40] = {};
    int rc = node_ioctl(handle, PAV_IOCTL_GET_STATUS, record);
    if (rc < 0) {
        return rc;
    }
    uint32_t state = 0;
    std::memcpy(&state, record + 4, sizeof state);
    return state;
}

int run(const settings& s, const char* name) {
    HANDLE handle = open_checked_node(s.device, name);
    if (handle == INVALID_HANDLE_VALUE) {
        return 1;
    }
    int result = 1;
    do {
        int64_t state = attach_state(handle);
        if (state < 0) {
            std::fprintf(stderr, "%s: the status of %s cannot be read: %s\n", name, s.device,
                         tool_error_words((int)state).c_str());
            break;
        }
        if (s.attach && state == state_attached) {
            std::fprintf(stderr, "%s: %s is attached already\n", name, s.device);
            break;
        }
        if (!s.attach && state == state_detached) {
            std::fprintf(stderr, "%s: %s is not attached\n", name, s.device);
            break;
        }
        unsigned char flags[4] = {};
        std::memcpy(flags, &s.flags, sizeof flags);
        int rc = node_ioctl(handle, s.attach ? PAV_IOCTL_ATTACH : PAV_IOCTL_DETACH, flags);
        if (rc < 0) {
            std::fprintf(stderr, "%s: %s does not %s: %s\n", name, s.device, s.attach ? "attach" : "detach",
                         tool_error_words(rc).c_str());
            if (s.attach && rc == -22) {
                std::fprintf(stderr, "%s: a card that was never formatted needs pav-format first\n", name);
            }
            break;
        }
        if (!s.quiet) {
            tool_printf("%s: %s %s\n", name, s.device, s.attach ? "attached" : "detached");
        }
        result = 0;
    } while (false);
    CloseHandle(handle);
    return result;
}

int parse_and_run(int argc, char** argv, const char* name) {
    settings s;
    uint32_t attach_flags = attach_bring_online;
    bool attach_options = false;
    tool_options state;
    for (;;) {
        int c = tool_getopt_long(argc, argv, "qh", long_options, nullptr, &state);
        if (c == -1) {
            break;
        }
        switch (c) {
        case opt_rescan: attach_flags |= attach_force_rescan; attach_options = true; break;
        case opt_no_rescan: attach_flags |= attach_no_rescan; attach_options = true; break;
        case opt_offline: attach_flags &= ~attach_bring_online; attach_options = true; break;
        case 'q': s.quiet = true; break;
        case 'h': usage(stdout, name); return 0;
        default: usage(stderr, name); return 2;
        }
    }
    if (state.index + 2 != argc) {
        std::fprintf(stderr, "%s: attach or detach, and one device, please\n", name);
        usage(stderr, name);
        return 2;
    }
    const std::string command = argv[state.index];
    if (command != "attach" && command != "detach") {
        std::fprintf(stderr, "%s: the command is attach or detach, not \"%s\"\n", name, command.c_str());
        return 2;
    }
    s.attach = command == "attach";
    if (!s.attach && attach_options) {
        std::fprintf(stderr, "%s: --rescan, --no-rescan and --offline are for attach\n", name);
        return 2;
    }
    if ((attach_flags & attach_force_rescan) != 0 && (attach_flags & attach_no_rescan) != 0) {
        std::fprintf(stderr, "%s: --rescan and --no-rescan, not both\n", name);
        return 2;
    }
    s.flags = s.attach ? attach_flags : 0;
    // "dovN" alone names the card's control device too.
    std::string device = argv[state.index + 1];
    if (device.compare(0, 3, "dov") == 0) {
        device = "/dev/" + device;
    }
    s.device = device.c_str();
    return run(s, name);
}

}  // namespace

int pavcard_main(int argc, char** argv) {
    const char* name = strip_program_path(argv[0]);
    tool_output_begin(name);
    return tool_output_end(parse_and_run(argc, argv, name));
}
