#include "sim/machine/host.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "sim/card/card_fit.h"
#include "sim/card/media_file.h"
#include "sim/kernel/control.h"
#include "sim/kernel/registry_control.h"

namespace sim::machine {

const char not_saved_text[] =
    "its metadata were not saved at the stop: its next start rescans its log, and sectors trimmed since its last "
    "save may read their old data again";

namespace {

// Debug lines kept in memory while serving (every line still goes to the log).
constexpr size_t lines_kept_while_serving = 1024;

void add_error(std::string* to, const std::string& what) {
    if (!to->empty()) {
        *to += "; ";
    }
    *to += what;
}

}  // namespace

stop_record record_stop(const Machine& machine, StateDirectory& dir, const std::string& registry_error) {
    stop_record record;
    auto say = [&](const std::string& line) {
        record.lines.push_back(line);
        dir.note(line);
    };
    unsaved_at_stop unsaved;
    unsaved.registry = !registry_error.empty();
    unsaved.cards = machine.stores_not_saved();
    if (unsaved.registry) {
        say("the registry was not saved: " + registry_error);
        record.failed = true;
    }
    for (const std::string& card : unsaved.cards) {
        say(card + ": " + not_saved_text);
    }
    std::string error;
    if (!dir.mark_stopped(unsaved, &error)) {
        say("the lock file does not say how this run stopped: " + error);
        record.failed = true;
    }
    return record;
}

machine_options host_machine_options(const std::string& state) {
    machine_options options;
    options.state_directory = state;
    // The system this machine stands for attaches a card that did not stop cleanly with its
    // boot-time check program, which the machine does not have: unless the registry says
    // otherwise, the driver's automatic attach rescans such a card itself.
    options.default_parameters = {{"AUTO_ATTACH", 2}};
    return options;
}

card_options host_card(const host_options& options, int index) {
    card_options card;
    card.bus = 3 + (ULONG)index;
    card.slot = (ULONG)index + 1;
    card.numa_node = 0;
    // Each card is an adapter of its own: its manufacturing data carries its own serials.
    sim::card::MidIdentity identity;
    identity.adapter_serial = "AD12345678" + std::to_string(90 + index);
    identity.board_serial = "BD09876543" + std::to_string(21 + index);
    card.controller.pmp = sim::card::PmpConfig::healthy(identity);
    if (options.small_cards) {
        // The fewest lanes the NAND controller's bank scan takes (one of them parity).
        card.card.geometry.banks = 1;
        card.card.geometry.lanes = 6;
        card.card.geometry.planes = 1;
        card.card.geometry.eb_count = 16;
    }
    if (options.line_interrupts) {
        card.messages = 0;
    }
    if (options.aging_pads || !options.worn_pad.empty()) {
        sim::card::PadModelConfig& pads = card.card.channel.pad_model;
        pads.enabled = true;
        pads.seed = 44 + (uint64_t)index;
        pads.base_erase_count = 3000;
        pads.base_age_s = 80 * 86400.0;
        // Twenty days of age for each day of the machine's clock: the scanner reaches each
        // block about once a day, and a worn lane (four times the wear) is predicted to fail
        // from about 100 days of age for 30 more days before it cannot be read, so that a
        // pass always comes in between; a healthy card's data ages years in a soak of months.
        pads.age_scale = 20;
    }
    return card;
}

std::string check_state_files(const host_options& options) {
    const std::string registry = options.state + "/registry.txt";
    struct stat existing{};
    std::string why;
    sim::kernel::registry_clear();
    if (::stat(registry.c_str(), &existing) == 0 && !sim::kernel::registry_load(registry, &why)) {
        return "refusing to start: the registry does not load: " + why;
    }
    sim::kernel::registry_clear();
    // The socket's place: a socket left by an earlier run is replaced, anything else is not.
    const std::string socket = options.state + "/machine.sock";
    if (::lstat(socket.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
        return "cannot serve: " + socket + " is there and is not a socket";
    }
    return check_media_files(options);
}

std::string check_media_files(const host_options& options) {
    struct stat existing{};
    for (int i = 0; i < options.cards; i++) {
        card_options card = host_card(options, i);
        sim::card::CardConfig config = card.card;
        config.media_path = Machine::media_file(options.state, (size_t)i);
        if (::stat(config.media_path.c_str(), &existing) != 0) {
            continue;  // erased media, made at the card's start
        }
        sim::card::fit_card(config, card.controller);
        try {
            sim::card::MediaStore media(config, config.media_path);
        } catch (const std::runtime_error& e) {
            return "refusing to start: the media of card " + std::to_string(i) + " do not load: " + e.what();
        }
    }
    return "";
}

// The run's steps in order; a failed step's earlier ones are undone in reverse, and stop() undoes
// them all.
const HostedMachine::step HostedMachine::steps_[] = {
    {"state directory",
     [](HostedMachine& h, const host_options& o, std::string* error) {
         h.socket_path_ = o.state + "/machine.sock";
         if (h.socket_path_.size() >= sizeof(sockaddr_un::sun_path)) {
             *error = h.socket_path_ + ": too long for a socket address (" + std::to_string(h.socket_path_.size()) +
                      " bytes, at most " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + ")";
             return false;
         }
         const std::string run = std::to_string(o.cards) + " cards, in nbdkit";
         if (h.dir_ != nullptr) {
             return h.dir_->begin_run(run, error);
         }
         h.dir_ = StateDirectory::open(o.state, run, error);
         return h.dir_ != nullptr;
     },
     [](HostedMachine& h) { h.dir_.reset(); }},
    {"machine",
     [](HostedMachine& h, const host_options& o, std::string* error) {
         try {
             h.machine_.emplace(host_machine_options(o.state));
         } catch (const std::runtime_error& e) {
             *error = std::string("refusing to start: the registry does not load: ") + e.what();
             h.dir_->note(*error);
             return false;
         }
         sim::kernel::set_debug_echo(h.dir_->log());
         return true;
     },
     [](HostedMachine& h) {
         h.machine_.reset();
         sim::kernel::set_debug_echo(nullptr);
     }},
    {"running mark",
     [](HostedMachine& h, const host_options&, std::string* error) {
         if (!h.dir_->mark_running(error)) {
             *error = "refusing to start: " + *error;
             h.dir_->note(*error);
             return false;
         }
         return true;
     },
     // The machine's orderly stop, then the mark that says so.
     [](HostedMachine& h) {
         std::string registry_error;
         sim::kernel::clear_debug_lines();
         h.machine_->stop(&registry_error);
         std::string leaks = sim::kernel::pool_leak_report();
         if (!leaks.empty()) {
             add_error(&h.stop_error_, "pool left allocated after unload");
             h.dir_->note("pool left allocated after unload:\n" + leaks);
         }
         for (const std::string& line : record_stop(*h.machine_, *h.dir_, registry_error).lines) {
             add_error(&h.stop_error_, line);
         }
         sim::kernel::clear_debug_lines();
     }},
    {"drivers",
     [](HostedMachine& h, const host_options&, std::string* error) {
         NTSTATUS status = h.machine_->load_drivers();
         if (NT_SUCCESS(status)) {
             return true;
         }
         char text[64];
         std::snprintf(text, sizeof text, "loading the drivers failed (0x%08x)", (unsigned)status);
         *error = text;
         h.dir_->note(*error);
         return false;
     },
     [](HostedMachine&) {}},
    {"cards",
     [](HostedMachine& h, const host_options& o, std::string* error) {
         for (int i = 0; i < o.cards; i++) {
             size_t index = 0;
             try {
                 index = h.machine_->plug(host_card(o, i));
             } catch (const std::runtime_error& e) {
                 // The card's media file is another geometry's, or not usable: left as it is.
                 *error = "refusing to start: the media of card " + std::to_string(i) + " do not load: " + e.what();
                 h.dir_->note(*error);
                 return false;
             }
             if (!o.worn_pad.empty()) {
                 h.machine_->card(index).inject("pad_wear", o.worn_pad);
             }
             if (!NT_SUCCESS(h.machine_->start_status(index))) {
                 char text[96];
                 std::snprintf(text, sizeof text, "card on bus %u did not start (0x%08x)", 3 + (unsigned)i,
                               (unsigned)h.machine_->start_status(index));
                 h.dir_->note(text);
             }
         }
         // Cards that attach in parallel hold PnP's question for their disks until they are
         // attached.
         if (!h.machine_->wait_for_relations(600000)) {
             h.dir_->note("a card's disks were not reported within 10 minutes");
         }
         return true;
     },
     [](HostedMachine&) {}},
    {"socket",
     [](HostedMachine& h, const host_options&, std::string* error) {
         sim::kernel::clear_debug_lines();
         sim::kernel::set_debug_capture_limit(lines_kept_while_serving);
         h.server_ = std::make_unique<Server>(*h.machine_, h.socket_path_, h.dir_->log());
         if (!h.server_->listening()) {
             *error = "cannot serve: " + h.server_->error();
             h.dir_->note(*error);
             h.server_.reset();
             sim::kernel::set_debug_capture_limit(std::numeric_limits<size_t>::max());
             return false;
         }
         return true;
     },
     [](HostedMachine& h) {
         h.server_.reset();
         sim::kernel::set_debug_capture_limit(std::numeric_limits<size_t>::max());
     }},
};

std::unique_ptr<HostedMachine> HostedMachine::start(const host_options& options, std::string* error,
                                                   std::unique_ptr<StateDirectory> claimed) {
    std::unique_ptr<HostedMachine> host(new HostedMachine());
    host->dir_ = std::move(claimed);
    const size_t count = sizeof steps_ / sizeof steps_[0];
    for (size_t done = 0; done < count; done++) {
        if (!steps_[done].run(*host, options, error)) {
            for (size_t undo = done; undo > 0; undo--) {
                steps_[undo - 1].undo(*host);
            }
            host->stopped_ = true;
            return nullptr;
        }
    }
    return host;
}

HostedMachine::~HostedMachine() {
    stop();
}

bool HostedMachine::stop(std::string* error) {
    if (!stopped_) {
        stopped_ = true;
        const size_t count = sizeof steps_ / sizeof steps_[0];
        for (size_t undo = count; undo > 0; undo--) {
            steps_[undo - 1].undo(*this);
        }
        stop_result_ = stop_error_.empty();
    }
    if (error != nullptr) {
        *error = stop_error_;
    }
    return stop_result_;
}

}  // namespace sim::machine
