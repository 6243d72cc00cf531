/*
 * Attaches or detaches a card's store by sending one driver request on its control device.
 * parse_and_run gathers the options into a settings record, checks that exactly a command and a
 * device follow and that attach-only options are not given with detach, then run opens the device,
 * reads the card's status and refuses what that state already answers before attach or detach
 * sends the request. The result is 0 on success, 1 when the device, the card or its request fails,
 * and 2 for a usage error.
 */
#include "tools/pavcard/pavcard.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/common/device.h"
#include "tools/common/options.h"
#include "tools/common/output.h"
#include "tools/common/store.h"

namespace {

struct settings {
    bool attach = false;
    // The attach flags sent to the driver; always 0 for a detach.
    uint32_t flags = 0;
    bool quiet = false;
    // Points into a string owned by parse_and_run, which lives until run returns.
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
    tool_fprintf(out, "   --read-only          Write nothing to the card: its disks refuse writes, and its detach saves nothing.\n");
    tool_fprintf(out, "  Options:\n");
    tool_fprintf(out, "   -q, --quiet          Print nothing on success.\n");
    tool_fprintf(out, "   -h, --help           Print this help.\n");
}

// The long-only options start at 1000, above any short option character, so the parser's returns
// cannot clash.
enum : int { opt_rescan = 1000, opt_no_rescan, opt_offline, opt_read_only };

const tool_option long_options[] = {
    {"rescan", tool_no_argument, nullptr, opt_rescan},       {"no-rescan", tool_no_argument, nullptr, opt_no_rescan},
    {"offline", tool_no_argument, nullptr, opt_offline},     {"read-only", tool_no_argument, nullptr, opt_read_only},
    {"quiet", tool_no_argument, nullptr, 'q'},               {"help", tool_no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The attach: 0, or 1 after the card's reason.
int attach(HANDLE handle, const settings& s, const char* name) {
    // The request word goes in as the flags and comes back with the card's outcome, which
    // outcome_of reads for the refusal's words.
    uint32_t word = s.flags;
    int rc = node_ioctl(handle, PAV_IOCTL_ATTACH, &word);
    if (rc < 0) {
        std::fprintf(stderr, "%s: %s does not attach: %s\n", name, s.device,
                     attach_refusal_words(handle, outcome_of(word), rc).c_str());
        return 1;
    }
    if (s.quiet) {
        return 0;
    }
    const char* read_only = (s.flags & attach_read_only) != 0 ? " read-only" : "";
    // For example --offline clears attach_bring_online, so this branch prints how to bring the
    // disks online.
    if ((s.flags & attach_bring_online) == 0) {
        // Nothing brings the disks of an attached store online but its next attach.
        tool_printf("%s: %s attached%s, its disks offline (`%s detach %s` and `%s attach %s` bring them online)\n",
                    name, s.device, read_only, name, s.device, name, s.device);
    } else {
        tool_printf("%s: %s attached%s\n", name, s.device, read_only);
    }
    return 0;
}

// The detach: 0, or 1 when it failed or its metadata were not saved (the card says why).
int detach(HANDLE handle, const settings& s, const char* name) {
    uint32_t word = 0;
    // The word comes back with the detach's save outcome; detach_save_words gives an empty string
    // when the metadata were saved.
    int rc = node_ioctl(handle, PAV_IOCTL_DETACH, &word);
    if (rc < 0) {
        // A failed card whose store the driver took down already refuses the request: why it
        // failed says more than the refusal's error.
        std::fprintf(stderr, "%s: %s does not detach: %s\n", name, s.device, detach_refusal_words(handle, rc).c_str());
        return 1;
    }
    std::string lost = detach_save_words(handle, outcome_of(word));
    if (!lost.empty()) {
        std::fprintf(stderr,
                     "%s: %s detached, but its metadata were not saved: %s. Its next attach rebuilds them from the "
                     "log (a rescan)\n",
                     name, s.device, lost.c_str());
        // The store is detached by now, yet the run fails so the lost save is visible in its
        // status.
        return 1;
    }
    if (!s.quiet) {
        tool_printf("%s: %s detached\n", name, s.device);
    }
    return 0;
}

int run(const settings& s, const char* name) {
    HANDLE handle = open_checked_node(s.device, name);
    if (handle == INVALID_HANDLE_VALUE) {
        return 1;
    }
    int result = 1;
    card_status status{};
    // The status decides whether the request is sent; only a plain attached-again or not-attached
    // case is answered here, and any other state goes to the driver.
    int rc = query_card_status(handle, &status);
    if (rc < 0) {
        std::fprintf(stderr, "%s: the status of %s cannot be read: %s\n", name, s.device, tool_error_words(rc).c_str());
    } else if (s.attach && status.attached()) {
        std::fprintf(stderr, "%s: %s is attached already\n", name, s.device);
    } else if (!s.attach && status.state == state_detached) {
        std::fprintf(stderr, "%s: %s is not attached\n", name, s.device);
    } else {
        result = s.attach ? attach(handle, s, name) : detach(handle, s, name);
    }
    CloseHandle(handle);
    return result;
}

int parse_and_run(int argc, char** argv, const char* name) {
    settings s;
    // Disks come online by default; only --offline clears the bit.
    uint32_t attach_flags = attach_bring_online;
    // Remembered so that a detach given any attach option is refused as a usage error.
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
        case opt_read_only: attach_flags |= attach_read_only; attach_options = true; break;
        case 'q': s.quiet = true; break;
        case 'h': usage(stdout, name); return 0;
        default: usage(stderr, name); return 2;
        }
    }
    // Exactly two operands follow the options: the command and the device.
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
        std::fprintf(stderr, "%s: --rescan, --no-rescan, --offline and --read-only are for attach\n", name);
        return 2;
    }
    // Both rescan options at once are refused before the card is opened.
    if ((attach_flags & attach_force_rescan) != 0 && (attach_flags & attach_no_rescan) != 0) {
        std::fprintf(stderr, "%s: --rescan and --no-rescan, not both\n", name);
        return 2;
    }
    s.flags = s.attach ? attach_flags : 0;
    // The name is normalised through tool_device_name and kept in this string while run uses
    // s.device.
    const std::string device = tool_device_name(argv[state.index + 1]);
    s.device = device.c_str();
    return run(s, name);
}

}  // namespace

int pavcard_main(int argc, char** argv) {
    const char* name = strip_program_path(argv[0]);
    tool_output_begin(name);
    return tool_output_end(parse_and_run(argc, argv, name));
}
