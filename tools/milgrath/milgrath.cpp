/*
 * Reads one card's odometer through its control device and writes it as a styled JSON report. run
 * parses the options and operands and picks the output stream, then write_report opens a device,
 * builds the header (host, time, build tag, board name and serial number) from it, reads the
 * odometer record and writes the whole text. device holds the library's lifetime: open comes
 * before every other member, and close, which the destructor calls again, undoes only what is
 * still held. Device failures travel as pav_error carrying the library's record, and run turns
 * them into a last message line and an exit status; any other exception exits with 1.
 */
#include "tools/milgrath/milgrath.h"

#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sdk_bridge/src/bridge.h"
#include "tools/common/device.h"
#include "tools/common/options.h"
#include "tools/common/output.h"
#include "zelt.h"

namespace {

// The record the driver answers to the odometer request: eight u64 counters.
struct odometer_data {
    uint64_t origin_timestamp_secs;
    uint64_t update_timestamp_secs;
    uint64_t lifetime_physical_bytes_written;
    uint64_t lifetime_logical_bytes_written;
    uint64_t lifetime_physical_bytes_read;
    uint64_t lifetime_logical_bytes_read;
    uint64_t attach_secs;
    uint64_t first_use_timestamp_secs;
};
// Eight u64 fields give 64 bytes with no padding, so the record is copied byte for byte from the
// driver's answer.
static_assert(sizeof(odometer_data) == 64, "the driver's record is 64 bytes");

// A failed device step: the library's error record. The step has said what failed; the run's end
// adds the library's message.
struct pav_error {
    // The code in this record picks the exit status through exit_status_for_error, and its message
    // is printed indented under the step's own line.
    zelt_error_info record;
};

void usage(FILE* out, const char* program) {
    tool_fprintf(out, "Tavrin %s utility (v%s)\n", program, tool_build_tag);
    tool_fprintf(out, "  Retrieve odometer.\n");
    tool_fprintf(out, "usage: %s [<options>] <device-node> [odometer-file]\n", program);
    tool_fprintf(out,
                 "  By default, retrieve the specified <device-node>'s values (JSON-formatted to stdout or "
                 "odometer-file).\n");
    tool_fprintf(out, "  Options:\n");
    tool_fprintf(out, "   -v, --version         Print version information\n");
    tool_fprintf(out, "   -h, --help            Print the help menu\n");
}

// The card as the report reads it: its handle, its control device and its adapter (null when
// there is none). Destroying it closes the card, the adapter and the libraries.
class device {
  public:
    device(const char* name, const char* program) : name_(name), program_(program) {}
    ~device() { close(); }
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    void open();
    void read_odometer(odometer_data* data);
    std::string board_name();
    std::string serial_number();
    void close();

  private:
    // Each public text getter passes a pair of library functions: one says whether a handle knows
    // the value, the other returns it.
    std::string text(bool (*has)(zelt_handle, zelt_error_info*), const char* (*get)(zelt_handle, zelt_error_info*));

    const char* name_;
    const char* program_;
    // Set before the library is initialised, so close calls zelt_fini whenever open was reached,
    // even after a failed init threw.
    bool initialised_ = false;
    zelt_handle card_ = nullptr;
    zelt_handle adapter_ = nullptr;
    // The control device's raw handle, taken from the card; the odometer request goes straight to
    // it rather than through the library.
    HANDLE raw_ = nullptr;
};

void device::open() {
    zelt_error_info err;
    initialised_ = true;
    zelt_code rc = zelt_init(ZELT_API_COOKIE, &err);
    // Codes 0, 5011 and 2 let the open go on (2 after its message); every other code throws after
    // its message.
    switch (rc) {
    case 0:
    case 5011:
        break;
    case 2:
        std::fprintf(stderr, "Err, dev not loaded\n");
        break;
    case 21:
        std::fprintf(stderr, "Error: Tavrin-io utilities support libraries are missing.\n");
        std::fprintf(stderr, "       Make sure the driver and utilities are properly installed and try again.\n");
        break;
    case 27:
        std::fprintf(stderr, "Error: Tavrin-io driver not loaded.\n");
        break;
    case 29:
        report_version_mismatch(program_);
        break;
    default:
        std::fprintf(stderr, "Error initializing the SDK.\n");
        break;
    }
    if (rc != 0 && rc != 2 && rc != 5011) {
        throw pav_error{err};
    }
    // Create, open and raw handle run in turn, each only when the one before returned 0, so the
    // error record reported is the first failing step's. A card created but not opened stays in
    // card_, and close releases it.
    rc = zelt_qel_create_by_name(name_, &card_, &err);
    if (rc == 0) {
        rc = zelt_open(card_, &err);
    }
    if (rc == 0) {
        rc = zelt_qel_get_raw_handle(card_, &raw_, &err);
    }
    if (rc != 0) {
        std::fprintf(stderr, "Error: Unable to open %s: %s\n", name_, err.message);
        throw pav_error{err};
    }
    // The adapter is optional: without one the report names what the card itself knows.
    if (zelt_adapter_create(card_, &adapter_, &err) != 0) {
        // Reset because the create may have written to it before failing; close tests adapter_
        // against null.
        adapter_ = nullptr;
    } else if (zelt_open(adapter_, &err) != 0) {
        zelt_destroy(&adapter_, nullptr);
        adapter_ = nullptr;
    }
}

void device::read_odometer(odometer_data* data) {
    // Cleared so that errno read after a failed request is the request's own.
    errno = 0;
    if (node_ioctl(raw_, PAV_IOCTL_GET_ODOMETER_DATA, data) < 0) {
        int e = errno;
        zelt_error_info err;
        // The errno becomes a library code, so the run's end maps it to an exit status the same
        // way as the library's own failures; ENOMEM, ENOTTY and any other errno each get their own
        // code.
        zelt_bridge::set_error(e == ENOMEM ? 6 : e == ENOTTY ? 25 : 11, &err);
        std::fprintf(stderr, "Error: Unable to retrieve odometer data from %s\n", name_);
        throw pav_error{err};
    }
}

std::string device::text(bool (*has)(zelt_handle, zelt_error_info*),
                         const char* (*get)(zelt_handle, zelt_error_info*)) {
    // The card is asked first and the adapter second; the first non-null value wins, and "unknown"
    // is returned when neither gives one.
    for (zelt_handle h : {card_, adapter_}) {
        if (h != nullptr && has(h, nullptr)) {
            const char* value = get(h, nullptr);
            if (value != nullptr) {
                return value;
            }
        }
    }
    return "unknown";
}

std::string device::board_name() {
    return text(zelt_has_board_name, zelt_board_name);
}

std::string device::serial_number() {
    return text(zelt_has_pav_serial_number, zelt_pav_serial_number);
}

// Closing never changes the exit status: its failures are warnings. The adapter goes too (it
// was opened, and nothing else gives it back).
void device::close() {
    // The adapter goes before the card it was created from; its errors are ignored.
    if (adapter_ != nullptr) {
        zelt_close(adapter_, nullptr);
        zelt_destroy(&adapter_, nullptr);
        adapter_ = nullptr;
    }
    if (card_ != nullptr) {
        zelt_error_info err;
        if (zelt_close(card_, &err) != 0) {
            std::fprintf(stderr, "Warning: Failed to close %s: %s\n", name_, err.message);
        } else if (zelt_destroy(&card_, &err) != 0) {
            std::fprintf(stderr, "Warning: Failed to close %s: %s\n", name_, err.message);
        }
        // Cleared whether the close or destroy worked, so the destructor's second close does
        // nothing for it.
        card_ = nullptr;
    }
    if (initialised_) {
        zelt_fini();
        initialised_ = false;
    }
}

Json::Value report_header(device& d) {
    Json::Value report(Json::objectValue);
    char host[64] = {};
    // The buffer is zeroed and only 63 bytes are offered, so byte 63 stays zero and strnlen is
    // bounded even if the name was cut without a terminator.
    report["host_name"] = gethostname(host, 63) == 0 ? std::string(host, strnlen(host, 63)) : std::string("unknown");
    time_t now = std::time(nullptr);
    // The time is cast to 32 bits before it is stored.
    report["time_epoc"] = Json::UInt((uint32_t)now);
    char when[32] = "";
    struct tm utc {};
    // When the conversion fails, when stays the empty string and "time" is written empty.
    if (gmtime_r(&now, &utc) != nullptr) {
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S (UTC)", &utc);
    }
    report["time"] = when;
    report["tavrin_version_string"] = tool_build_tag;
    report["board_name"] = d.board_name();
    report["pav_serial_number"] = d.serial_number();
    return report;
}

Json::Value odometer_object(const odometer_data& o) {
    Json::Value v(Json::objectValue);
    v["origin_timestamp_secs"] = Json::UInt64(o.origin_timestamp_secs);
    v["update_timestamp_secs"] = Json::UInt64(o.update_timestamp_secs);
    v["lifetime_physical_bytes_written"] = Json::UInt64(o.lifetime_physical_bytes_written);
    v["lifetime_logical_bytes_written"] = Json::UInt64(o.lifetime_logical_bytes_written);
    v["lifetime_physical_bytes_read"] = Json::UInt64(o.lifetime_physical_bytes_read);
    v["lifetime_logical_bytes_read"] = Json::UInt64(o.lifetime_logical_bytes_read);
    v["attach_secs"] = Json::UInt64(o.attach_secs);
    v["first_use_timestamp_secs"] = Json::UInt64(o.first_use_timestamp_secs);
    return v;
}

const tool_option long_options[] = {
    {"version", tool_no_argument, nullptr, 'v'},
    {"help", tool_no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Steps 5 and 6 of the run: the report, written whole, or an exception.
void write_report(const char* name, const char* program, FILE* out) {
    device d(name, program);
    d.open();
    odometer_data data{};
    // The header is built after open, since the board name and serial number are read from the
    // open card and adapter.
    Json::Value report = report_header(d);
    d.read_odometer(&data);
    report["odometer"] = odometer_object(data);
    std::ostringstream text;
    Json::StyledStreamWriter writer(" ");
    writer.write(text, report);
    const std::string s = text.str();
    // A report that cannot be written whole to its file (a full disk) is a failure; standard
    // output's failures (a reader gone) are the run's output's, reported at its end.
    int error = tool_write(out, s.data(), s.size());
    if (error == 0) {
        error = tool_flush(out);
    }
    if (error != 0 && out != stdout) {
        throw std::runtime_error(std::string("Cannot write the report: ") + std::strerror(error));
    }
    // Reached only when the report was written (or the failure was standard output's); on an
    // exception the destructor closes instead.
    d.close();
}

int run(int argc, char** argv, const char* program) {
    tool_options state;
    for (;;) {
        int c = tool_getopt_long(argc, argv, "vh", long_options, nullptr, &state);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 'h':
            usage(stdout, program);
            return 0;
        case 'v':
            tool_printf("%s\n", tool_build_tag);
            return 0;
        default:
            // After the option parser's own line: the option (its character, '?' for a long one).
            std::fprintf(stderr, "Invalid option %c\n", state.unknown != 0 ? state.unknown : c);
            usage(stderr, program);
            return 2;
        }
    }
    // Operands follow the options: the device node, and optionally the file. With `milgrath dov0
    // out.json`, operands is 2 and out is the file.
    int operands = argc - state.index;
    if (operands < 1 || operands > 2) {
        std::fprintf(stderr, "Error: Wrong number of arguments.\n\n");
        usage(stderr, program);
        return 2;
    }
    const char* name = argv[state.index];
    const char* file_name = operands == 2 ? argv[state.index + 1] : nullptr;
    FILE* out = stdout;
    if (file_name != nullptr) {
        // The file is opened before the card, so a path that cannot be created fails with status 1
        // without touching the device.
        out = std::fopen(file_name, "w");
        if (out == nullptr) {
            std::fprintf(stderr, "Error: Cannot save to file '%s'.\n", file_name);
            return 1;
        }
    }
    int status = 0;
    try {
        write_report(name, program, out);
    } catch (const pav_error& e) {
        // The step has already printed its "Error:" line; this indented line adds the library's
        // message.
        std::fprintf(stderr, "       %s\n", e.record.message);
        status = exit_status_for_error((int)e.record.code);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        status = 1;
    }
    // A failed close of the file is a failure only when the report itself succeeded, so the first
    // error decides the status.
    if (out != stdout && std::fclose(out) != 0 && status == 0) {
        std::fprintf(stderr, "Error: Cannot save to file '%s'.\n", file_name);
        status = 1;
    }
    return status;
}

}  // namespace

int milgrath_main(int argc, char** argv) {
    char fallback[] = "milgrath";
    // When argv[0] is absent, the fixed name is used in messages.
    const char* program = argc > 0 && argv[0] != nullptr ? strip_program_path(argv[0]) : fallback;
    tool_output_begin(program);
    return tool_output_end(run(argc, argv, program));
}
