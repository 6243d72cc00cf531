// The machine program's host: the cards it plugs and the machine it boots on a state directory,
// shared by velkor-sim and by the NBD plugin that runs the machine inside nbdkit's process.
// HostedMachine is the whole run of one: boot on the state directory, serve its socket to the
// tools, and the orderly stop (the cards powered down, each attached card saving its metadata,
// the registry saved, the stop marked clean). A process that ends without the stop is a power cut.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/machine/state.h"

namespace sim::machine {

struct host_options {
    std::string state = "velkor-state";  // the state directory
    int cards = 2;                       // plugged on buses 3, 4, ...
    bool small_cards = false;            // one bank of 6 lanes on one plane, 16 erase blocks
    bool aging_pads = false;             // pads whose bit errors grow with wear, age and heat
    std::string worn_pad;                // the pad_wear fault's parameters, for every card
    bool line_interrupts = false;        // the cards share a line instead of MSI-X messages
};

// What the machine's start reads from the state directory, checked without booting it (no
// thread starts): the registry file loads and each card's media file that is there loads for its
// card. "" when they do, else why not, as the start would say it. The caller holds the
// directory's lock (StateDirectory::claim); this process's registry is left empty.
std::string check_state_files(const host_options& options);
// The media part of that: each card's media file that is there loads for its card.
std::string check_media_files(const host_options& options);

// What a card whose metadata a stop did not save means for its user ("dov0 at ...: " before it).
extern const char not_saved_text[];

// The end of an orderly stop, once Machine::stop has run (`registry_error` its error, "" when it
// saved the registry): what it did not save is said (the registry; each card whose metadata were
// not saved, with not_saved_text) and the run's last word goes to the log and the lock file.
// `lines`: what the user is told, in order, each noted in the log as well. `failed`: a failure at
// run time among them (the registry, the lock file), not only cards whose metadata were not saved.
struct stop_record {
    std::vector<std::string> lines;
    bool failed = false;
};
stop_record record_stop(const Machine& machine, StateDirectory& dir, const std::string& registry_error);

// The machine's settings on the state directory `state`.
machine_options host_machine_options(const std::string& state);
// Card `index` (0 first) of the host.
card_options host_card(const host_options& options, int index);

class HostedMachine {
  public:
    // Boots on the state directory, plugs the cards, waits for their disks and serves the socket
    // `state`/machine.sock. nullptr with `error` set when a step fails; the steps done are undone
    // (a machine that booted is stopped in order, its directory marked clean). `claimed`: the
    // directory already claimed by this process (before a fork), else it is claimed here.
    static std::unique_ptr<HostedMachine> start(const host_options& options, std::string* error,
                                                std::unique_ptr<StateDirectory> claimed = nullptr);
    ~HostedMachine();  // stop()
    HostedMachine(const HostedMachine&) = delete;
    HostedMachine& operator=(const HostedMachine&) = delete;

    Machine& machine() { return *machine_; }
    const std::string& socket_path() const { return socket_path_; }
    // Stops serving, then the machine, and marks the stop in the directory (record_stop): false
    // with `error` when the registry or a card's metadata were not saved, the directory not marked
    // or pool was left allocated. Later calls repeat the first one's result.
    bool stop(std::string* error = nullptr);

  private:
    HostedMachine() = default;
    struct step {
        const char* name;
        bool (*run)(HostedMachine& host, const host_options& options, std::string* error);
        void (*undo)(HostedMachine& host);
    };
    static const step steps_[];

    std::unique_ptr<StateDirectory> dir_;
    std::optional<Machine> machine_;
    std::unique_ptr<Server> server_;
    std::string socket_path_;
    bool stopped_ = false;
    bool stop_result_ = true;
    std::string stop_error_;
};

}  // namespace sim::machine
