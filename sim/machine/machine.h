// A whole simulated Windows host: it boots the kernel stand-in, loads orrimand and strovane,
// plugs in cards (each a PCI function with its register BAR and its device stack: orrimand's
// filter below strovane's function device) and runs PnP; it opens control devices by name and
// sends them device-control requests; stopping it powers the cards down and unloads the drivers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/card/card.h"
#include "sim/card/controller.h"
#include "sim/disk/disk_class.h"
#include "sim/kernel/control.h"
#include "sim/kmdf/control.h"

namespace sim::machine {

struct card_options {
    ULONG bus = 3;
    ULONG device = 0;
    ULONG function = 0;
    ULONG slot = 0;                    // the UI number
    std::optional<USHORT> numa_node;   // what the system reports for the card; none: unknown
    // MSI-X messages granted. 0: the card takes its line (INTA, level-triggered, shared with
    // the functions at its device number: every card the machine plugs at device 0), and its
    // controller reports one completion ring, the one its single interrupt serves (`adjust` may
    // change that).
    ULONG messages = 16;
    bool hardware_id_without_subsys = false;
    sim::card::CardConfig card;
    sim::card::ControllerConfig controller;
    // The controller side is fitted to the card's geometry when the card is plugged
    // (sim/card/card_fit.h); this runs after that, for a card whose two sides disagree on purpose.
    std::function<void(sim::card::CardConfig&, sim::card::ControllerConfig&)> adjust;
};

struct machine_options {
    sim::kernel::machine_config kernel;
    // Its registry.txt is loaded at boot and saved at stop, and card N's media live in cardN.media
    // (a sparse file the card programs in place: what a card held is there at the next boot) and
    // its card memory's settings area in cardN.settings.
    // Empty: nothing is kept, and each card's media are a temporary file.
    std::string state_directory;
    // strovane's module parameters the registry gets at boot when it has no value of that name
    // (REG_DWORD, in the driver's Parameters key): what an installation would have written. The
    // machine's own installation adds PAV_CHUNK_SIZE_MB = 4 (small page chunks) when neither
    // this list nor the registry names it.
    std::vector<std::pair<std::string, uint32_t>> default_parameters;
};

class Machine {
  public:
    // Boots. A registry.txt in the state directory that cannot be read whole throws
    // std::runtime_error naming the file and line (nothing is saved over it then); a missing one
    // boots with an empty registry.
    explicit Machine(const machine_options& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loads orrimand, then strovane (their service keys exist in the registry). The status of
    // the first entry that fails.
    NTSTATUS load_drivers();
    // Plugs a card in and starts it through PnP; returns its index (also when its start failed:
    // see started()).
    size_t plug(const card_options& options);
    bool started(size_t card) const;
    // Waits until PnP has the answer to each started card's bus-relations request (a driver may
    // hold one pending while the card attaches, and plug() does not wait for it): false when one
    // is still outstanding after `timeout_ms` of machine time.
    bool wait_for_relations(ULONG timeout_ms);
    NTSTATUS start_status(size_t card) const;
    // Removes the card as PnP does (power down to D3-final, release, delete its devices).
    void unplug(size_t card);
    // Powers every card down, removes them, unloads the drivers (in reverse load order) and
    // saves the registry. false when the save failed (`error` says why); later calls repeat the
    // first one's result.
    bool stop(std::string* error = nullptr);
    // After stop(): the cards whose store the stop took down without saving its metadata (their
    // next start rescans the log), each as "dovN at 0000:03:00.0", in plug order.
    const std::vector<std::string>& stores_not_saved() const { return not_saved_; }

    size_t cards() const { return cards_.size(); }
    sim::card::Card& card(size_t index) { return *cards_[index]->card; }
    sim::card::ControllerBar& bar(size_t index) { return *cards_[index]->bar; }
    sim::kmdf::device_stack* stack(size_t index) { return cards_[index]->stack; }
    WDFDEVICE function_device(size_t index);
    PDRIVER_OBJECT strovane() const { return strovane_; }
    PDRIVER_OBJECT orrimand() const { return orrimand_; }

    // The I/O manager: "\\.\dovN" (or any "\DosDevices\" link) to an open handle.
    NTSTATUS open(const std::string& name, WDFFILEOBJECT* file);
    NTSTATUS device_control(WDFFILEOBJECT file, ULONG code, void* buffer, ULONG input_length, ULONG output_length,
                            ULONG_PTR* information);
    void close(WDFFILEOBJECT file);
    // A fault of a card's model by text: "<card index> <name> [parameters]" (wire::card_fault).
    // The controller side's (heat, pmp_...) go to it, the others to the card.
    // STATUS_INVALID_PARAMETER, with `why` when given, for a card the machine does not have or a
    // fault, parameter or value the card does not take.
    NTSTATUS card_fault(const std::string& text, std::string* why = nullptr);
    // The same text checked without a machine: "" when a machine with that card would take it,
    // else why not (the card's place, the fault's name, a parameter or a value).
    static std::string check_card_fault(const std::string& text);

    // The disk stack's view of the cards' disks: each present child disk that has started, in
    // card order.
    std::vector<sim::disk::disk_info> disks();
    // Opens a disk by its name, or by its card's name ("dov0") when that card has one disk only:
    // STATUS_SUCCESS with the disk, STATUS_OBJECT_NAME_NOT_FOUND for no such disk,
    // STATUS_OBJECT_NAME_COLLISION for a card of several disks.
    NTSTATUS open_disk(const std::string& name, std::unique_ptr<sim::disk::Disk>* disk);

    static const char* service_key(const char* driver);
    // The media file of the card plugged as `card` (counted from 0 in plug order): empty without
    // a state directory.
    std::string media_path(size_t card) const;
    // The same for a state directory.
    static std::string media_file(const std::string& state_directory, size_t card);

  private:
    struct plugged {
        card_options options;
        std::unique_ptr<sim::card::Card> card;
        std::unique_ptr<sim::card::ControllerBar> bar;
        ULONG64 bar_physical = 0;
        sim::kmdf::device_stack* stack = nullptr;
        NTSTATUS status = STATUS_SUCCESS;
        bool removed = false;
    };
    // The started disks, each referenced (find_disks).
    std::vector<sim::disk::found_disk> find_disks();
    // The card's name ("dovN", from its control device's link) and PCI address, for messages.
    std::string card_name(size_t index);

    machine_options options_;
    std::vector<std::unique_ptr<plugged>> cards_;
    PDRIVER_OBJECT orrimand_ = nullptr;
    PDRIVER_OBJECT strovane_ = nullptr;
    std::mutex mutex_;  // the card list, and a card's removal against a look at its children
    bool stopped_ = false;
    std::string stop_error_;
    std::vector<std::string> not_saved_;
};

}  // namespace sim::machine
