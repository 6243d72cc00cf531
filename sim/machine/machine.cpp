#include "sim/machine/machine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "registry_driver/orrimand.h"
#include "sim/card/card_fit.h"
#include "sim/card/fault_plan.h"
#include "sim/card/sensor_ramps.h"
#include "sim/kernel/io_control.h"
#include "sim/kernel/mmio_control.h"
#include "sim/kernel/pci_bus.h"
#include "sim/kernel/pnp_control.h"
#include "sim/kernel/registry_control.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

namespace sim::machine {
namespace {

// What this machine's installation writes for strovane beside the caller's defaults: page chunks
// of 4 MiB, the parameter's least, rather than 128. The machine's memory is the host process's;
// every load takes two chunks at once, which new pool fills with its pattern and the driver then
// zeroes, and a quarter of a gigabyte of that in every test that loads the driver was most of
// such a test's time under the sanitizers.
const std::vector<std::pair<std::string, uint32_t>> installed_parameters = {{"PAV_CHUNK_SIZE_MB", 4}};

std::u16string widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v & 0xFFFF);
    return text;
}

}  // namespace

const char* Machine::service_key(const char* driver) {
    static thread_local std::string path;
    path = std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + driver;
    return path.c_str();
}

Machine::Machine(const machine_options& options) : options_(options) {
    sim::kernel::boot(options.kernel);
    if (!options.state_directory.empty()) {
        std::string file = options.state_directory + "/registry.txt";
        std::string error;
        struct stat existing{};
        bool absent = ::stat(file.c_str(), &existing) != 0 && errno == ENOENT;
        if (!absent && !sim::kernel::registry_load(file, &error)) {
            throw std::runtime_error(error);
        }
    }
    for (const char* driver : {"orrimand", "strovane"}) {
        sim::kernel::registry_create_key(std::string(service_key(driver)) + "\\Parameters");
    }
    const std::string parameters = std::string(service_key("strovane")) + "\\Parameters";
    for (const auto* list : {&options.default_parameters, &installed_parameters}) {
        for (const auto& [name, value] : *list) {
            if (!sim::kernel::registry_get(parameters, name)) {
                sim::kernel::registry_set_dword(parameters, name, value);
            }
        }
    }
}

Machine::~Machine() {
    stop();
}

NTSTATUS Machine::load_drivers() {
    NTSTATUS status = sim::kernel::load_driver("orrimand", orrimand::DriverEntry, &orrimand_);
    if (!NT_SUCCESS(status)) {
        orrimand_ = nullptr;
        return status;
    }
    status = sim::kernel::load_driver("strovane", DriverEntry, &strovane_);
    if (!NT_SUCCESS(status)) {
        strovane_ = nullptr;
    }
    return status;
}

std::string Machine::media_path(size_t card) const {
    if (options_.state_directory.empty()) {
        return {};
    }
    return media_file(options_.state_directory, card);
}

std::string Machine::media_file(const std::string& state_directory, size_t card) {
    return state_directory + "/card" + std::to_string(card) + ".media";
}

size_t Machine::plug(const card_options& options) {
    auto p = std::make_unique<plugged>();
    p->options = options;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        index = cards_.size();
    }
    // One source for both sides: the controller side reports the channel's geometry and the card
    // answers the identity words of the controller's configuration. The media lie in the state
    // directory unless the options name a file of their own (neither: a temporary file that goes
    // with the card).
    sim::card::CardConfig card = options.card;
    if (card.media_path.empty()) {
        card.media_path = media_path(index);
    }
    sim::card::ControllerConfig& controller = p->options.controller;
    // The card memory's settings area (the boot settings) is kept beside the media.
    if (controller.factory.settings_file.empty() && !options_.state_directory.empty()) {
        controller.factory.settings_file = options_.state_directory + "/card" + std::to_string(index) + ".settings";
    }
    if (options.messages == 0) {
        controller.cq_count = 1;  // the one ring its line serves
    }
    sim::card::fit_card(card, controller);
    if (options.adjust) {
        options.adjust(card, controller);
    }
    p->card = std::make_unique<sim::card::Card>(card);
    p->bar = std::make_unique<sim::card::ControllerBar>(*p->card, controller);
    p->card->set_controller(p->bar.get());
    if (options.controller.incomplete_reset) {
        p->card->inject("incomplete_reset");
    }
    if (options.controller.lock_busy_reads != 0) {
        p->card->inject("hw_lock", "busy=" + std::to_string(options.controller.lock_busy_reads) + " times=always");
    }
    PDEVICE_OBJECT pdo = p->card->plug(options.bus, options.device, options.function);
    p->bar_physical = p->card->bar_address();
    sim::kernel::set_device_numa_node(pdo, options.numa_node);

    sim::kmdf::device_description d;
    d.physical_device = pdo;
    const auto& pci = options.card.pci;
    std::string id = "PCI\\VEN_" + hex4(pci.vendor) + "&DEV_" + hex4(pci.device);
    if (!options.hardware_id_without_subsys) {
        id += "&SUBSYS_" + hex4(pci.subsys_device) + hex4(pci.subsys_vendor);
    }
    id += "&REV_01";
    d.hardware_id = widen(id);
    d.bus_number = options.bus;
    d.address = options.device << 16 | options.function;
    d.ui_number = options.slot;
    d.bar_physical = p->bar_physical;
    d.bar_length = sim::card::Card::bar_size;
    d.messages = options.messages;
    p->stack = sim::kmdf::stack_create(d);
    p->status = STATUS_NO_SUCH_DEVICE;
    if (orrimand_ != nullptr &&
        NT_SUCCESS(sim::kmdf::stack_add_driver(p->stack, WdfWdmDriverGetWdfDriverHandle(orrimand_)))) {
        p->status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(p->status) && strovane_ != nullptr) {
        p->status = sim::kmdf::stack_add_driver(p->stack, WdfWdmDriverGetWdfDriverHandle(strovane_));
        if (NT_SUCCESS(p->status)) {
            p->status = sim::kmdf::stack_start(p->stack);
        }
    }
    std::lock_guard<std::mutex> g(mutex_);
    cards_.push_back(std::move(p));
    return cards_.size() - 1;
}

bool Machine::started(size_t card) const {
    return !cards_[card]->removed && sim::kmdf::stack_started(cards_[card]->stack);
}

bool Machine::wait_for_relations(ULONG timeout_ms) {
    for (auto& p : cards_) {
        if (!p->removed && !sim::kmdf::stack_wait_relations(p->stack, timeout_ms)) {
            return false;
        }
    }
    return true;
}

NTSTATUS Machine::start_status(size_t card) const {
    return cards_[card]->status;
}

WDFDEVICE Machine::function_device(size_t index) {
    return cards_[index]->removed ? nullptr : sim::kmdf::stack_top(cards_[index]->stack);
}

std::string Machine::card_name(size_t index) {
    const plugged& p = *cards_[index];
    char address[32];
    std::snprintf(address, sizeof address, "%04x:%02x:%02x.%x", 0u, (unsigned)p.options.bus, (unsigned)p.options.device,
                  (unsigned)p.options.function);
    WDFDEVICE fdo = function_device(index);
    for (int n = 0; fdo != nullptr && n < 256; n++) {
        auto target = sim::kernel::symbolic_link_target(widen("\\DosDevices\\dov" + std::to_string(n)));
        if (target && sim::kmdf::device_of_interface(*target) == fdo) {
            return "dov" + std::to_string(n) + " at " + address;
        }
    }
    return std::string("the card at ") + address;
}

void Machine::unplug(size_t index) {
    sim::kmdf::device_stack* stack;
    plugged* p;
    {
        std::lock_guard<std::mutex> g(mutex_);
        p = cards_[index].get();
        if (p->removed) {
            return;
        }
        p->removed = true;
        stack = p->stack;
        p->stack = nullptr;
    }
    sim::kmdf::stack_remove(stack);
    p->card->unplug();
}

std::vector<sim::disk::found_disk> Machine::find_disks() {
    std::vector<WDFDEVICE> children;
    {
        // A card is not removed while its child list is looked at; the disks found are
        // referenced, so they may go afterwards.
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& p : cards_) {
            WDFDEVICE fdo = p->removed || p->stack == nullptr ? nullptr : sim::kmdf::stack_top(p->stack);
            if (fdo != nullptr) {
                for (WDFDEVICE child : sim::kmdf::child_devices_referenced(fdo)) {
                    children.push_back(child);
                }
            }
        }
    }
    return sim::disk::find_disks(children);
}

std::vector<sim::disk::disk_info> Machine::disks() {
    std::vector<sim::disk::disk_info> out;
    for (const auto& d : find_disks()) {
        out.push_back(d.info);
        sim::kmdf::device_release(d.device);
    }
    return out;
}

NTSTATUS Machine::open_disk(const std::string& name, std::unique_ptr<sim::disk::Disk>* disk) {
    disk->reset();
    std::vector<sim::disk::found_disk> found = find_disks();
    const sim::disk::found_disk* chosen = nullptr;
    for (const auto& d : found) {
        if (d.info.name == name) {
            chosen = &d;
        }
    }
    size_t of_card = 0;
    for (const auto& d : found) {
        if (chosen == nullptr || of_card > 0) {
            if (d.info.card == name && of_card++ == 0) {
                chosen = &d;
            }
        }
    }
    NTSTATUS status = chosen == nullptr ? STATUS_OBJECT_NAME_NOT_FOUND
                      : of_card > 1     ? STATUS_OBJECT_NAME_COLLISION
                                        : STATUS_SUCCESS;
    for (const auto& d : found) {
        if (NT_SUCCESS(status) && &d == chosen) {
            *disk = std::make_unique<sim::disk::Disk>(d.device, d.info);
        } else {
            sim::kmdf::device_release(d.device);
        }
    }
    return status;
}

bool Machine::stop(std::string* error) {
    if (stopped_) {
        if (error != nullptr) {
            *error = stop_error_;
        }
        return stop_error_.empty();
    }
    stopped_ = true;
    // The driver says of a store it took down without saving the metadata that its "Reattach
    // will require rebuild" (the save failed, or was skipped: no room, the log stopped), or that
    // the card "may not have shut down properly" (the detach itself failed). The stop's detach
    // reports to no caller, so a card's stop is read from what the driver printed while that
    // card alone was stopping: the cards stop one after the other, and every line is kept.
    sim::kernel::set_debug_capture_limit(std::numeric_limits<size_t>::max());
    std::vector<std::string> not_saved;
    for (size_t i = cards_.size(); i-- > 0;) {
        const std::string name = cards_[i]->removed ? "" : card_name(i);
        const size_t before = sim::kernel::debug_lines().size();
        unplug(i);
        if (name.empty()) {
            continue;
        }
        std::vector<sim::kernel::debug_line> lines = sim::kernel::debug_lines();
        for (size_t l = before; l < lines.size(); l++) {
            if (lines[l].text.find("Reattach will require rebuild") != std::string::npos ||
                lines[l].text.find("may not have shut down properly") != std::string::npos) {
                not_saved.insert(not_saved.begin(), name);
                break;
            }
        }
    }
    not_saved_ = not_saved;
    if (strovane_ != nullptr) {
        sim::kmdf::unload(strovane_);
        strovane_ = nullptr;
    }
    if (orrimand_ != nullptr) {
        sim::kmdf::unload(orrimand_);
        orrimand_ = nullptr;
    }
    // The drivers' threads were told to end and said they did; each is gone once its stand-in
    // thread has returned, a moment later.
    sim::kernel::wait_for_system_threads(10000);
    if (!options_.state_directory.empty() &&
        !sim::kernel::registry_save(options_.state_directory + "/registry.txt", &stop_error_) && stop_error_.empty()) {
        stop_error_ = "cannot save the registry";
    }
    if (error != nullptr) {
        *error = stop_error_;
    }
    return stop_error_.empty();
}

namespace {

// "<card index> <name> [parameters]" taken apart and checked as far as it can be without a card:
// "" then, else why not.
std::string parse_card_fault(const std::string& text, size_t* index, std::string* name, std::string* parameters) {
    std::istringstream in(text);
    std::string place;
    if (!(in >> place >> *name)) {
        return "\"" + text + "\" is not \"CARD NAME [PARAMETERS]\"";
    }
    if (place.size() > 2 || place.find_first_not_of("0123456789") != std::string::npos) {
        return "the card \"" + place + "\" is not a card's place (0 first)";
    }
    *index = (size_t)std::stoul(place);
    std::getline(in >> std::ws, *parameters);
    try {
        sim::card::Fault f = sim::card::FaultPlan::parse(*name, *parameters);
        if (*name == "heat") {
            sim::card::SensorRamps::from_fault(f);
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

std::string Machine::check_card_fault(const std::string& text) {
    size_t index = 0;
    std::string name;
    std::string parameters;
    return parse_card_fault(text, &index, &name, &parameters);
}

NTSTATUS Machine::card_fault(const std::string& text, std::string* why) {
    size_t index = 0;
    std::string name;
    std::string parameters;
    std::string refused = parse_card_fault(text, &index, &name, &parameters);
    if (refused.empty() && (index >= cards_.size() || cards_[index]->removed)) {
        refused = "the machine has no card " + std::to_string(index);
    }
    if (refused.empty()) {
        try {
            if (name == "heat" || name.rfind("pmp_", 0) == 0) {
                cards_[index]->bar->inject(name, parameters);
            } else {
                cards_[index]->card->inject(name, parameters);
            }
        } catch (const std::exception& e) {
            refused = e.what();
        }
    }
    if (!refused.empty()) {
        if (why != nullptr) {
            *why = refused;
        }
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Machine::open(const std::string& name, WDFFILEOBJECT* file) {
    *file = nullptr;
    std::string link = name;
    if (link.rfind("\\\\.\\", 0) == 0) {
        link = "\\DosDevices\\" + link.substr(4);
    }
    auto target = sim::kernel::symbolic_link_target(widen(link));
    if (!target) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    WDFDEVICE device = sim::kmdf::device_of_interface(*target);
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return sim::kmdf::open_device(device, file);
}

NTSTATUS Machine::device_control(WDFFILEOBJECT file, ULONG code, void* buffer, ULONG input_length,
                                 ULONG output_length, ULONG_PTR* information) {
    *information = 0;
    if (!sim::kmdf::file_open(file)) {
        return STATUS_INVALID_HANDLE;
    }
    return sim::kmdf::device_control(WdfFileObjectGetDevice(file), file, code, buffer, input_length, output_length,
                                     information);
}

void Machine::close(WDFFILEOBJECT file) {
    sim::kmdf::close_device(file);
}

}  // namespace sim::machine
