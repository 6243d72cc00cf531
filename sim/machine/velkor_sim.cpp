// velkor-sim: boots a simulated Windows host from a state directory, loads orrimand and
// strovane, plugs in the cards and serves their control devices and disks to other processes
// (the disks to block clients through the NBD plugin) until it is told to stop (SIGINT, SIGTERM,
// SIGHUP or SIGQUIT), when it powers the cards down, unloads the drivers and saves the registry.
// SIGUSR1 and SIGUSR2 are refused with a line on the terminal. Killing it (SIGKILL) is a power
// cut: the next start says so in the log.
#include <signal.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/kernel/control.h"
#include "sim/machine/boot_execute.h"
#include "sim/machine/disk_client.h"
#include "sim/machine/host.h"
#include "sim/machine/install.h"
#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/machine/state.h"

namespace {

constexpr int most_cards = 16;
// The fastest machine clock while serving: at 1000 a day passes in under a minute and a half, and
// the card's requests (seconds at most) still finish well within the driver's time-outs.
constexpr int most_clock_rate = (int)sim::machine::wire::most_clock_rate;
// Debug lines kept in memory while serving (every line still goes to the log).
constexpr size_t lines_kept_while_serving = 1024;

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: velkor-sim [--state DIR] [--cards N] [--small-cards] [--aging-pads]\n"
                 "                  [--worn-pad BANK:LANE] [--clock-rate R] [--line-interrupts]\n"
                 "                  [--install] [--boot-and-stop]\n"
                 "       velkor-sim [--state DIR] --fault TEXT\n"
                 "  --state DIR      state directory (registry, log, socket); default velkor-state\n"
                 "  --cards N        cards to plug in (buses 3, 4, ...), 0 to %d; default 2\n"
                 "  --small-cards    cards of one bank of 6 lanes on one plane, 16 erase blocks (about\n"
                 "                   670 MB of NAND, LEBs of 42 MB): quick to format and to fill\n"
                 "  --aging-pads     pads whose bit errors grow with wear, age and heat (blocks start\n"
                 "                   3000 erases and 80 days old; each second ages data 20 s)\n"
                 "  --worn-pad B:L   aging pads, and lane L of bank B of every card wears 4 times faster\n"
                 "  --clock-rate R   while serving, the machine clock runs R times faster (1 to\n"
                 "                   %d; default 1): a day of the driver's and the cards' time\n"
                 "                   passes in a day / R\n"
                 "  --line-interrupts\n"
                 "                   the cards interrupt on one line they share (level-triggered,\n"
                 "                   as without MSI-X) instead of a message per completion ring;\n"
                 "                   each card then has one completion ring\n"
                 "  --install        install the driver first, as Windows does when a card's driver\n"
                 "                   is installed: its co-installer registers bolverin in BootExecute\n"
                 "                   (every boot then checks a card that did not stop cleanly) and\n"
                 "                   the registry is saved at once; then boot. Again: no change\n"
                 "  --boot-and-stop  boot, start the cards, then stop at once\n"
                 "  --fault TEXT     tell the machine already serving DIR to inject a fault into a\n"
                 "                   card's model, then exit: \"CARD NAME PARAMETERS\" with CARD the\n"
                 "                   card's place (0 first); a hot card: \"0 heat node=[1,1] set=a\n"
                 "                   index=2 to=835 rate=5\" (NAND to 83.5 C at 0.5 C a second;\n"
                 "                   to= from -2730 to 2300 tenths of a degree, rate= from 0)\n",
                 most_cards, most_clock_rate);
}

// The mistake, and where the options are told: the usage itself would bury the line that matters.
int refuse_usage(const std::string& why) {
    std::fprintf(stderr, "velkor-sim: %s\nvelkor-sim: `velkor-sim --help` lists the options\n", why.c_str());
    return 2;
}

// A whole decimal number from 0 to `most`, nothing else.
bool parse_count(const std::string& text, int most, int* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = std::stoi(text);
    return *value <= most;
}

// The signals that stop the machine in order: an interrupt or a terminate, the terminal it runs
// in going away (SIGHUP) and the quit key (SIGQUIT). Each would otherwise end the process at
// once, which for the cards is a power cut.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals a user may send by mistake, whose default would also end the process at once: they are
// taken and refused with a line, and the machine goes on.
constexpr int refused_signals[] = {SIGUSR1, SIGUSR2};

bool is_stop_signal(int signal) {
    for (int s : stop_signals) {
        if (s == signal) {
            return true;
        }
    }
    return false;
}

void refuse_signal(int signal) {
    std::printf("velkor-sim: %s ignored (SIGINT, SIGTERM, SIGHUP or SIGQUIT stops)\n", strsignal(signal));
    std::fflush(stdout);
}

// Takes the pending signals of `signals`: true when one of them asks for a stop.
bool stop_requested(const sigset_t& signals) {
    bool stop = false;
    for (;;) {
        timespec now{};
        int signal = sigtimedwait(&signals, nullptr, &now);
        if (signal <= 0) {
            return stop;
        }
        if (is_stop_signal(signal)) {
            stop = true;
        } else {
            refuse_signal(signal);
        }
    }
}

// Waits for a signal that asks for a stop; the others are refused on the way.
int wait_for_stop(const sigset_t& signals) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) == 0 && is_stop_signal(signal)) {
            return signal;
        }
        if (signal != 0) {
            refuse_signal(signal);
        }
    }
}

void print_debug_lines() {
    for (const std::string& line : sim::kernel::debug_texts()) {
        std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);
}

// Says it on stderr and in the log.
void complain(sim::machine::StateDirectory& dir, const std::string& what) {
    std::fprintf(stderr, "velkor-sim: %s\n", what.c_str());
    dir.note(what);
}

// Runs the BootExecute list (sim/machine/boot_execute.h): true when a program asked for a restart.
bool run_boot_programs(sim::machine::Machine& machine, sim::machine::StateDirectory& dir,
                       const sim::machine::boot_execute_options& options) {
    sim::machine::boot_execute_result boot = sim::machine::run_boot_execute(machine, options);
    if (!boot.error.empty()) {
        complain(dir, boot.error);
    }
    for (const std::string& program : boot.ran) {
        dir.note("boot program " + program + " ran" + (boot.restart && program == boot.ran.back() ? ": restart" : ""));
    }
    return boot.restart;
}

// A restart after the clean stop: the program boots again on the same state directory (a few
// times in a row at most), without --install, which is done.
void restart_machine(char** argv) {
    const char* before = std::getenv("VELKOR_SIM_RESTARTS");
    int restarts = before != nullptr ? std::atoi(before) : 0;
    if (restarts >= 3) {
        std::fprintf(stderr, "velkor-sim: a boot program asked for a restart %d times in a row: not restarting\n",
                     restarts + 1);
        return;
    }
    setenv("VELKOR_SIM_RESTARTS", std::to_string(restarts + 1).c_str(), 1);
    std::printf("velkor-sim: restarting\n");
    std::fflush(stdout);
    std::vector<char*> again;
    for (char** a = argv; *a != nullptr; a++) {
        if (std::strcmp(*a, "--install") != 0) {
            again.push_back(*a);
        }
    }
    again.push_back(nullptr);
    execv("/proc/self/exe", again.data());
    std::fprintf(stderr, "velkor-sim: the restart failed\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The stop signals and the refused ones are taken by sigwait while serving, and looked for
    // between the steps of boot; until boot is done (and can be undone) they wait. Every thread
    // the machine starts inherits the mask, so none of them takes one. A client that hangs up
    // before its reply is that connection's end, not the machine's.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : stop_signals) {
        sigaddset(&signals, s);
    }
    for (int s : refused_signals) {
        sigaddset(&signals, s);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string state = "velkor-state";
    int cards = 2;
    bool boot_and_stop = false;
    bool install = false;
    bool small_cards = false;
    std::optional<std::string> fault;
    bool aging_pads = false;
    bool line_interrupts = false;
    std::string worn_pad;  // the pad_wear fault's parameters
    bool worn_pad_unparsed = false;
    std::string worn_pad_text;
    unsigned worn_bank = 0;
    unsigned worn_lane = 0;
    int clock_rate = 1;    // while serving
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--fault") {
            if (i + 1 == argc) {
                return refuse_usage(a + " needs a value");
            }
            fault = argv[++i];
        } else if (a == "--worn-pad") {
            char end = 0;
            const std::string text = i + 1 < argc ? argv[i + 1] : "";
            if (i + 1 == argc || text.find_first_not_of("0123456789:") != std::string::npos ||
                std::sscanf(argv[i + 1], "%u:%u%c", &worn_bank, &worn_lane, &end) != 2) {
                worn_pad_unparsed = true;  // refused below, with the ranges of the cards asked for
                worn_pad_text = text;
                i += i + 1 < argc ? 1 : 0;
                continue;
            }
            i++;
            worn_pad = "bank=" + std::to_string(worn_bank) + " lane=" + std::to_string(worn_lane) + " rate=4 times=always";
            aging_pads = true;
        } else if (a == "--clock-rate") {
            if (i + 1 == argc || !parse_count(argv[i + 1], most_clock_rate, &clock_rate) || clock_rate == 0) {
                return refuse_usage("--clock-rate must be a whole number from 1 to " + std::to_string(most_clock_rate));
            }
            i++;
        } else if (a == "--aging-pads") {
            aging_pads = true;
        } else if (a == "--line-interrupts") {
            line_interrupts = true;
        } else if (a == "--state" || a == "--cards") {
            if (i + 1 == argc) {
                return refuse_usage(a + " needs a value");
            }
            std::string value = argv[++i];
            if (a == "--state") {
                state = value;
            } else if (!parse_count(value, most_cards, &cards)) {
                return refuse_usage("--cards must be a number from 0 to " + std::to_string(most_cards) + ", not \"" +
                                    value + "\"");
            }
        } else if (a == "--install") {
            install = true;
        } else if (a == "--boot-and-stop") {
            boot_and_stop = true;
        } else if (a == "--small-cards") {
            small_cards = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            return refuse_usage("unknown option \"" + a + "\"");
        }
    }
    if (state.empty()) {
        return refuse_usage("--state needs a directory");
    }
    if (!worn_pad.empty() || worn_pad_unparsed) {
        // A lane the cards do not have would wear nothing: refused against their geometry (the
        // cards this command line plugs), as is a value that names no lane.
        sim::machine::host_options shape;
        shape.small_cards = small_cards;
        const auto& g = sim::machine::host_card(shape, 0).card.geometry;
        const std::string banks = g.banks == 1 ? "1 bank" : std::to_string(g.banks) + " banks";
        const std::string bank_range = g.banks == 1 ? "bank 0" : "bank 0 to " + std::to_string(g.banks - 1);
        const std::string ranges = "the cards have " + banks + " of " + std::to_string(g.lanes) + " lanes (" +
                                   bank_range + ", lane 0 to " + std::to_string(g.lanes - 1) + ")";
        if (worn_pad_unparsed) {
            return refuse_usage("--worn-pad needs BANK:LANE" +
                                (worn_pad_text.empty() ? std::string() : ", not \"" + worn_pad_text + "\"") + ": " +
                                ranges);
        }
        if (worn_bank >= g.banks || worn_lane >= g.lanes) {
            return refuse_usage("--worn-pad " + std::to_string(worn_bank) + ":" + std::to_string(worn_lane) + ": " +
                                ranges);
        }
    }
    std::string socket_path = state + "/machine.sock";
    if (!boot_and_stop && socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "velkor-sim: %s: too long for a socket address (%zu bytes, at most %zu)\n",
                     socket_path.c_str(), socket_path.size(), sizeof(sockaddr_un::sun_path) - 1);
        return 2;
    }

    if (fault) {
        // What the card's model would refuse is refused here, with the reason.
        std::string bad = sim::machine::Machine::check_card_fault(*fault);
        if (!bad.empty()) {
            return refuse_usage("--fault \"" + *fault + "\": " + bad);
        }
        sim::machine::DiskClient client;
        if (!client.connect(socket_path)) {
            std::fprintf(stderr, "velkor-sim: %s\n", client.error().c_str());
            return 1;
        }
        if (!client.card_fault(*fault)) {
            if (client.connected()) {
                std::fprintf(stderr, "velkor-sim: the machine refused \"%s\" (its log says why: no such card or node)\n",
                             fault->c_str());
            } else {
                std::fprintf(stderr, "velkor-sim: %s\n", client.error().c_str());
            }
            return 1;
        }
        return 0;
    }

    // The boot programs' settings from the environment: a value that does not parse stops the
    // start here, before anything is made, as a bad argument does.
    std::string error;
    sim::machine::boot_execute_options boot_options;
    if (!sim::machine::boot_execute_options_from_environment(&boot_options, &error)) {
        std::fprintf(stderr, "velkor-sim: %s\n", error.c_str());
        return 2;
    }

    auto dir = sim::machine::StateDirectory::open(state, std::to_string(cards) + " cards", &error);
    if (!dir) {
        std::fprintf(stderr, "velkor-sim: %s\n", error.c_str());
        return 1;
    }

    if (install) {
        sim::machine::install_report report;
        if (!sim::machine::install_driver(state, &report, &error)) {
            complain(*dir, "cannot install: " + error);
            return 1;
        }
        for (const std::string& command : report.commands) {
            dir->note("install: the co-installer ran " + command);
        }
        for (const std::string& line : report.lines) {
            std::printf("velkor-sim: %s\n", line.c_str());
            dir->note("install: " + line);
        }
        std::fflush(stdout);
    }

    sim::machine::machine_options options = sim::machine::host_machine_options(state);
    sim::machine::host_options host;
    host.state = state;
    host.cards = cards;
    host.small_cards = small_cards;
    host.aging_pads = aging_pads;
    host.line_interrupts = line_interrupts;
    // Every card's media checked before any card boots: a card that would refuse its file later
    // would stop the start after the others' boot, its reason lost under their log.
    if (std::string refused = sim::machine::check_media_files(host); !refused.empty()) {
        complain(*dir, refused);
        return 1;
    }
    std::optional<sim::machine::Machine> machine;
    try {
        machine.emplace(options);
    } catch (const std::runtime_error& e) {
        complain(*dir, std::string("refusing to start: the registry does not load: ") + e.what());
        return 1;
    }
    if (!dir->mark_running(&error)) {
        complain(*dir, "refusing to start: " + error);
        return 1;
    }
    sim::kernel::set_debug_echo(dir->log());

    int result = 0;
    bool stopping = stop_requested(signals);
    if (!stopping) {
        NTSTATUS status = machine->load_drivers();
        if (!NT_SUCCESS(status)) {
            char text[64];
            std::snprintf(text, sizeof text, "loading the drivers failed (0x%08x)", (unsigned)status);
            complain(*dir, text);
            stopping = true;
            result = 1;
        }
    }
    for (int i = 0; i < cards && !stopping; i++) {
        sim::machine::card_options card = sim::machine::host_card(host, i);
        size_t index = 0;
        try {
            index = machine->plug(card);
        } catch (const std::runtime_error& e) {
            // The card's media file is another geometry's, or not usable: left as it is.
            complain(*dir, "refusing to start: the media of card " + std::to_string(i) + " do not load: " + e.what());
            stopping = true;
            result = 1;
            break;
        }
        if (!worn_pad.empty()) {
            machine->card(index).inject("pad_wear", worn_pad);
        }
        if (!NT_SUCCESS(machine->start_status(index))) {
            std::fprintf(stderr, "velkor-sim: card on bus %u did not start (0x%08x)\n", card.bus,
                         (unsigned)machine->start_status(index));
        }
        stopping = stop_requested(signals);
    }
    // Cards that attach in parallel hold PnP's question for their disks until they are attached.
    if (!machine->wait_for_relations(600000)) {
        std::fprintf(stderr, "velkor-sim: a card's disks were not reported within 10 minutes\n");
    }
    // The BootExecute list's programs run before the machine serves; a restart one asks for is a
    // clean stop and a new boot.
    bool restart = !stopping && run_boot_programs(*machine, *dir, boot_options);
    print_debug_lines();
    if (stopping && result == 0) {
        std::printf("velkor-sim: stop requested during boot: stopping\n");
        dir->note("stop requested during boot");
    }
    if (!stopping && !boot_and_stop && !restart) {
        sim::kernel::clear_debug_lines();
        sim::kernel::set_debug_capture_limit(lines_kept_while_serving);
        // The driver's error-level lines (a card's failures, a damaged page, a refused request)
        // reach the terminal as well as the log while it serves.
        sim::kernel::set_debug_error_echo(stdout);
        sim::machine::Server server(*machine, socket_path, dir->log());
        if (!server.listening()) {
            complain(*dir, "cannot serve: " + server.error());
            result = 1;
        } else {
            std::printf("velkor-sim: serving %s (SIGINT, SIGTERM, SIGHUP or SIGQUIT stops)\n", socket_path.c_str());
            if (clock_rate != 1) {
                std::printf("velkor-sim: the machine clock runs %d times faster\n", clock_rate);
            }
            std::fflush(stdout);
            sim::kernel::set_clock_rate(clock_rate);
            int signal = wait_for_stop(signals);
            sim::kernel::set_clock_rate(1);  // the stop at the clock's own pace
            std::printf("velkor-sim: %s: stopping\n", strsignal(signal));
            std::fflush(stdout);
        }
        server.stop();
        sim::kernel::set_debug_error_echo(nullptr);
        sim::kernel::set_debug_capture_limit(std::numeric_limits<size_t>::max());
    }
    sim::kernel::clear_debug_lines();
    std::string registry_error;
    machine->stop(&registry_error);
    print_debug_lines();
    sim::kernel::set_debug_echo(nullptr);
    std::string leaks = sim::kernel::pool_leak_report();
    // Whatever the stop did not save, each card is named and the lock file gets the run's last
    // word: a registry that was not saved does not cut that short.
    const sim::machine::stop_record record = sim::machine::record_stop(*machine, *dir, registry_error);
    for (const std::string& line : record.lines) {
        std::fprintf(stderr, "velkor-sim: %s\n", line.c_str());
    }
    if (record.failed) {
        result = 1;
    }
    if (!leaks.empty()) {
        complain(*dir, "pool left allocated after unload:\n" + leaks);
        result = 1;
    }
    if (result == 0) {
        std::printf("velkor-sim: stopped, every pool tag back to zero\n");
    }
    if (result == 0 && !machine->stores_not_saved().empty()) {
        // The stop was orderly but not clean for those cards: a status of its own, so that a
        // script can tell it from a failure to run, which keeps its 1.
        result = 3;
    }
    if (restart && result == 0) {
        restart_machine(argv);
    }
    return result;
}
