/*
 * Brings a controller up and down as undoable step tables run through kpav_steps_run. probe_device
 * runs probe_steps on the PCI record: a probe record, the BAR windows, a PCIe error clear, the
 * register unlock and reset, then the card record built by create_steps. start_controller arms the
 * completion queue windows and registers the card's interfaces. start_device runs start_steps on
 * the card record, and stop_device and release_device undo the start and probe tables through
 * kpav_steps_undo. Driver-wide state in `globals` holds a mutex-guarded list of saved-state
 * records keyed by card key, the state callback and the flags that tell driver_globals_exit what
 * to tear down.
 */
#include "driver/controller/card.h"

#include "driver/card/hw_reset.h"
#include "driver/controller/card_list.h"
#include "driver/controller/card_kinfo.h"
#include "driver/controller/card_channel.h"
#include "driver/controller/card_services.h"
#include "driver/controller/health.h"
#include "driver/controller/mid.h"
#include "driver/controller/pmp_client.h"
#include "driver/controller/sensor_cache.h"
#include "driver/controller/startup.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/log/nvdata.h"
#include "driver/pipeline/channel_setup.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_kinfo.h"
#include "driver/platform/cpu_wq.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/format.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/pci.h"
#include "driver/platform/thread.h"

// A saved-state record: one per card key seen since the driver loaded.
struct pav_saved_state {
    // The record is zero-filled when created, so this and the other unset fields read 0.
    ULONG zero;
    // The word written by card_state_callback and cleared by startup_teardown;
    // activity_indicators_update reads it through the card's saved_state pointer.
    ULONG word;   // 0 released, 1 running, 2 beacon on
    // This is unique in the list because pav_saved_state_find searches and inserts under the same
    // mutex.
    ULONG64 key;
    ULONG zero2;
    // pav_saved_state_find sets this to 0xFFFFFFFF.
    ULONG tail;   // -1; its address goes to the card
    // Links the list headed by globals.saved, newest record first; records are freed only by
    // driver_globals_exit.
    pav_saved_state* next;
    volatile LONG power_credit;  // the power budget's credit, the master's, read by the others
};

// Returns the credit field's address so that callers can use interlocked operations on it without
// seeing the record's layout.
volatile LONG* pav_saved_state_credit(pav_saved_state* record) {
    return &record->power_credit;
}

namespace {

// These are flag bits set as each part of the driver-wide state comes up, so driver_globals_exit
// undoes only the parts that exist.
constexpr ULONG globals_ready = 0x1;
constexpr ULONG globals_up = 0x2;
constexpr ULONG globals_caches = 0x4;
constexpr ULONG globals_threads = 0x8;

struct driver_globals {
    ULONG flags;
    FAST_MUTEX saved_mutex;
    pav_saved_state* saved;
    int (*state_callback)(pipeline_device* card, ULONG* request);
    BOOLEAN up;
};
driver_globals globals;

// Passed as the identity argument to the registry interface's Open.
const UCHAR registry_identity[DRIVER_REGISTRY_IDENTITY_SIZE] = {1};

// ---------------------------------------------------------------------------------------------
// The register-access handshake

constexpr ULONG csr_grant = 0x10F0;
constexpr ULONG csr_key = 0x10F4;
constexpr ULONG csr_unlocked = 0x10F8;
// Written to csr_key once csr_grant reads back 1.
constexpr ULONG unlock_key = 0x5E13C7A2;
// A card that never grants stops the probe instead of hanging it.
constexpr ULONG unlock_attempts = 1000;

// Skips the handshake when csr_unlocked already reads 0xCAFECAFE. Otherwise it writes 1 to
// csr_grant and reads it back, stalling 1 µs between tries; with 1000 tries, a card that never
// grants costs about 1 ms plus the register accesses before -EIO. It runs once in controller_reset
// before the hardware reset and again as a create step.
int csr_unlock(card_probe* probe) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    if (csr_read(probe->csr, csr_unlocked) == 0xCAFECAFE) {
        return 0;
    }
    for (ULONG attempt = 0; attempt < unlock_attempts; attempt++) {
        csr_write(probe->csr, csr_grant, 1);
        if (csr_read(probe->csr, csr_grant) == 1) {
            csr_write(probe->csr, csr_key, unlock_key);
            return 0;
        }
        KeStallExecutionProcessor(1);
    }
    kpav_print(KPAV_CLASS_NORMAL, "%s: Register access was not granted.\n", probe->name);
    return -KPAV_EIO;
}

// ---------------------------------------------------------------------------------------------
// The card record's creation, as steps on the probe record

int create_record(void* context) {
    // The card record is zero-filled, so every field not set here starts at 0. The probe and the
    // card point at each other, and free_record clears probe->card before freeing it.
    auto* probe = (card_probe*)context;
    auto* card = (pipeline_device*)kpav_zalloc(sizeof(pipeline_device), KPAV_TAG_MAL);
    if (card == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Inadequate memory available - pipeline device.\n", probe->name);
        return -KPAV_ENOMEM;
    }
    InitializeListHead(&card->card_list_link);
    // -1 stands for no owner.
    card->lock_mode_owner = -1;
    ExInitializeFastMutex(&card->raw_access_mutex);
    ExInitializeFastMutex(&card->cmem_mutex);
    kpav_spinlock_init(&card->env_alert_lock, "environment alert");
    card->ops = probe->ops;
    card->probe = probe;
    probe->card = card;
    return 0;
}

void free_record(void* context) {
    auto* probe = (card_probe*)context;
    pipeline_device* card = probe->card;
    probe->card = nullptr;
    if (card != nullptr) {
        kpav_free(card, KPAV_TAG_MAL);
    }
}

int registry_connect(void* context) {
    auto* probe = (card_probe*)context;
    // A second connect on the same probe is refused with -EINVAL rather than replacing the client.
    if (probe->registry != nullptr) {
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 12290,
                    "Multiple attempts to initialize Tavrin driver registry.\n");
        return -KPAV_EINVAL;
    }
    DRIVER_REGISTRY_INTERFACE* interface = &probe->registry_interface;
    RtlZeroMemory(interface, sizeof *interface);
    // A failed query or an interface with no Open gives -ENXIO.
    if (!NT_SUCCESS(probe->ops->query_registry_interface(probe->pdev, interface)) || interface->Open == nullptr) {
        return -KPAV_ENXIO;
    }
    DRIVER_REGISTRY_CLIENT* client = nullptr;
    int rc = interface->Open(DRIVER_REGISTRY_INTERFACE_VERSION, registry_identity, &client);
    // When Open fails, the interface reference taken by the query is dropped and Open's code is
    // returned unchanged.
    if (rc != 0) {
        interface->InterfaceDereference(interface->Context);
        return rc;
    }
    probe->registry = client;
    return 0;
}

void registry_disconnect(void* context) {
    auto* probe = (card_probe*)context;
    if (probe->registry != nullptr) {
        // The client is released before the interface it came from.
        probe->registry->Ops->Release(probe->registry->Handle);
        probe->registry_interface.InterfaceDereference(probe->registry_interface.Context);
        probe->registry = nullptr;
    }
}

int registry_take_number(void* context) {
    auto* probe = (card_probe*)context;
    ULONG number = 0;
    // The number returned here becomes card_number, which card_start formats into the "dov<n>"
    // name; registry_give_number hands it back on undo.
    int rc = probe->registry->Ops->Register(probe->registry->Handle, 0, &number);
    if (rc != 0) {
        return rc;
    }
    probe->card->card_number = number;
    return 0;
}

void registry_give_number(void* context) {
    auto* probe = (card_probe*)context;
    probe->registry->Ops->Unregister(probe->registry->Handle, 0, probe->card->card_number);
}

int init_record(void* context) {
    auto* probe = (card_probe*)context;
    pipeline_device* card = probe->card;
    pci_dev* pdev = probe->pdev;
    card->pdev = pdev;
    // Copies the mappings and PCI location from the probe record. bus_present starts TRUE, and the
    // display name is a provisional "Velkor <pci name>" until the display-name step rewrites it.
    card->expected_io_size_value = (ULONG)expected_io_size;
    card->bar = probe->bar;
    card->csr = probe->csr;
    card->window2 = probe->window2;
    card->cq_windows = probe->cq_windows;
    card->completion_queue_count = probe->cq_count;
    card->slot = pdev->slot;
    card->card_index = probe->card_index;
    card->pci_domain = pdev->domain;
    card->pci_bus = pdev->bus;
    card->pci_device = pdev->device;
    card->pci_function = pdev->function;
    card->numa_node = PAV_NO_NUMA_NODE;
    card->bus_present = TRUE;
    kpav_snprintf(card->display_name, sizeof card->display_name, "%s %s", "Velkor", pdev->name);
    return 0;
}

int allocate_dump_buffer(void* context) {
    auto* probe = (card_probe*)context;
    pipeline_device* card = probe->card;
    card->dump.buffer = (char*)kpav_alloc(PAV_CSR_DUMP_SIZE, KPAV_TAG_VML);
    if (card->dump.buffer == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "Inadequate memory available - CSR dumps.\n");
        return -KPAV_ENOMEM;
    }
    card->dump.card = card;
    // The buffer is PAV_CSR_DUMP_SIZE bytes, and position 0 means the dump starts empty.
    card->dump.size = PAV_CSR_DUMP_SIZE;
    card->dump.position = 0;
    return 0;
}

void free_dump_buffer(void* context) {
    csr_dump_free(((card_probe*)context)->card);
}

int unlock_again(void* context) {
    return csr_unlock((card_probe*)context);
}

int run_startup_checks(void* context) {
    return controller_startup_checks(((card_probe*)context)->card);
}

// Undoes what the start-up checks set up.
void startup_teardown(void* context) {
    // The order matters: the saved-state word is cleared before the pointer is dropped. A reader
    // that already holds the pointer then sees 0, the released state (activity_indicators_update
    // shows {1,0,0} for it). The record stays in the global list.
    pipeline_device* card = ((card_probe*)context)->card;
    if (card->per_cpu != nullptr) {
        kpav_free(card->per_cpu, KPAV_TAG_MAL);
        card->per_cpu = nullptr;
    }
    card_channel_free(card);
    health_free(card);
    if (card->saved_state != nullptr) {
        // The health thread may still read the word and its place.
        WriteNoFence((volatile LONG*)card->saved_state, 0);
        WritePointerNoFence((PVOID volatile*)&card->saved_state, nullptr);
    }
    adc_cache_free(card);
    card->sensor_cache_ready = FALSE;
    pmp_link_release(card);
    card->smp_link_open = FALSE;
    mid_free(card);
}

// The display name: "<product> Slot <n>" for the named subsystems in a known slot, else
// "<product> <pci name>".
int set_display_name(void* context) {
    // product_name is used when it is non-empty. For example, a card with subsystem 0x103C/0x324D
    // in slot 3 and product "X" gets "X Slot 3"; any other card gets "X <pci name>".
    pipeline_device* card = ((card_probe*)context)->card;
    pci_dev* pdev = card->pdev;
    const char* product = card->product_name[0] != 0 ? card->product_name : "Velkor";
    if (pdev->subsystem_vendor_id == 0x103C && pdev->subsystem_device_id == 0x324D && card->slot != 0) {
        kpav_snprintf(card->display_name, sizeof card->display_name, "%s %s%d", product, "Slot ", card->slot);
    } else {
        kpav_snprintf(card->display_name, sizeof card->display_name, "%s %s", product, pdev->name);
    }
    return 0;
}

// Each entry names a step, its run function and its undo, with nullptr for steps that leave
// nothing to undo. Later steps use what earlier ones set, for example the card number needs the
// registry client and init_record needs the card record.
const kpav_step create_steps[] = {
    {"card record", create_record, free_record},
    {"driver registry", registry_connect, registry_disconnect},
    {"card number", registry_take_number, registry_give_number},
    {"record set-up", init_record, nullptr},
    {"CSR dump buffer", allocate_dump_buffer, free_dump_buffer},
    {"register unlock", unlock_again, nullptr},
    {"start-up checks", run_startup_checks, startup_teardown},
    {"display name", set_display_name, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Probe, as steps on the PCI record (whose probe_steps the release undoes)

int probe_record(void* context) {
    // Allocates the zero-filled probe record and hangs it on the PCI record. The card's ops
    // default to card_ops_defaults when the PCI record supplies none.
    auto* pdev = (pci_dev*)context;
    auto* probe = (card_probe*)kpav_zalloc(sizeof(card_probe), KPAV_TAG_MAL);
    if (probe == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "Velkor %s: Inadequate memory.\n", pdev->name);
        return -KPAV_ENOMEM;
    }
    probe->pdev = pdev;
    kpav_snprintf(probe->name, sizeof probe->name, "%s %s", "Velkor", pdev->name);
    probe->message_interrupts = TRUE;
    probe->ops = pdev->card_ops != nullptr ? pdev->card_ops : &card_ops_defaults;
    pdev->probe = probe;
    return 0;
}

void probe_record_free(void* context) {
    auto* pdev = (pci_dev*)context;
    card_probe* probe = pdev->probe;
    pdev->probe = nullptr;
    kpav_free(probe, KPAV_TAG_MAL);
}

int memory_regions(void* context) {
    // The bar is a ULONG pointer, so byte offsets are divided by 4. For example, bar + 0x2000/4 is
    // 0x2000 bytes in, and the windows sit at 0x2000, 0x4000 and 0x8000.
    auto* pdev = (pci_dev*)context;
    card_probe* probe = pdev->probe;
    if (pdev->bar == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to get memory regions.\n", probe->name);
        return -KPAV_ENOMEM;
    }
    probe->bar = (volatile ULONG*)pdev->bar;
    probe->window2 = probe->bar + 0x2000 / 4;
    probe->cq_windows = probe->bar + 0x4000 / 4;
    probe->csr = probe->bar + 0x8000 / 4;
    return 0;
}

void memory_regions_release(void* context) {
    card_probe* probe = ((pci_dev*)context)->probe;
    // cq_enable_windows is called while the window pointers are still set, because they are nulled
    // right after.
    cq_enable_windows(probe);
    probe->bar = probe->window2 = probe->cq_windows = probe->csr = nullptr;
}

int clear_pcie_errors(void* context) {
    pcie_clear_errors((pci_dev*)context);
    return 0;
}

int controller_reset(void* context) {
    card_probe* probe = ((pci_dev*)context)->probe;
    // The queue count is read from the registers before the unlock and is passed to the reset and
    // kept for start_controller.
    probe->cq_count = card_cq_count(probe->csr);
    int rc = csr_unlock(probe);
    if (rc != 0) {
        return rc;
    }
    return reset_hardware(probe, probe->cq_count);
}

int card_record(void* context) {
    card_probe* probe = ((pci_dev*)context)->probe;
    kpav_print(KPAV_CLASS_NORMAL, "%s: Configuring controller.\n", probe->name);
    // Builds the card record through create_steps, keeping the run in probe->create_run so that
    // card_record_free can undo it.
    int rc = kpav_steps_run(&probe->create_run, create_steps, ARRAYSIZE(create_steps), probe, probe->name);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Controller failed to initialize (%d).\n", probe->name, rc);
    }
    return rc;
}

void card_record_free(void* context) {
    card_probe* probe = ((pci_dev*)context)->probe;
    kpav_steps_undo(&probe->create_run, probe);
}

// The per-processor threads start once per driver; a failure fails this probe only (other
// cards keep the driver-wide state they use).
int processor_threads(void*) {
    // globals_threads is set only on success, which is what makes driver_globals_exit call
    // cpu_wq_exit.
    int rc = cpu_wq_init(&controller_cpu_wq_ops);
    if (rc == 0) {
        globals.flags |= globals_threads;
    }
    return rc;
}

// release_device undoes this table through pdev->probe_steps; the memory regions must exist before
// the reset, and the reset before the card record.
const kpav_step probe_steps[] = {
    {"probe record", probe_record, probe_record_free},
    {"memory regions", memory_regions, memory_regions_release},
    {"PCIe errors", clear_pcie_errors, nullptr},
    {"controller reset", controller_reset, nullptr},
    {"card record", card_record, card_record_free, KPAV_STEP_REPORTS_FAILURE},
    {"per-processor threads", processor_threads, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Card start, as steps on the card record (whose start_steps the stop undoes)

bool minimal_mode(const pipeline_device* card) {
    // Minimal mode makes the channel, kinfo and NV data steps succeed without doing anything.
    return (card->minimal_mode_reasons & PAV_MINIMAL) != 0;
}

int start_channel(void* context) {
    auto* card = (pipeline_device*)context;
    // Returning here leaves PAV_CARD_PIPELINE_RUNNING clear, so stop_channel and stop_store do
    // nothing for a minimal-mode card.
    if (minimal_mode(card)) {
        return 0;
    }
    int rc = card_channel_start(card);
    if (rc == CHANNEL_START_FAILED) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Channel failure detected during data channel startup.\n",
                   card->display_name);
    }
    // Only a negative rc fails the step. -EAGAIN fails it without the second message.
    if (rc < 0 && rc != -KPAV_EAGAIN) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to complete data channel startup.\n", card->display_name);
    }
    if (rc < 0) {
        return rc;
    }
    // Read by a dump request on any thread (card/csr_dump.h).
    InterlockedOr((volatile LONG*)&card->start_flags, (LONG)PAV_CARD_PIPELINE_RUNNING);
    return 0;
}

void stop_channel(void* context) {
    auto* card = (pipeline_device*)context;
    // A card whose channel never started is left alone.
    if ((card->start_flags & PAV_CARD_PIPELINE_RUNNING) == 0) {
        return;
    }
    card_channel_stop(card);
    // The interlocked clear pairs with the interlocked set, because the flags are read from other
    // threads.
    InterlockedAnd((volatile LONG*)&card->start_flags, ~(LONG)PAV_CARD_PIPELINE_RUNNING);
}

int create_kinfo(void* context) {
    auto* card = (pipeline_device*)context;
    if (minimal_mode(card)) {
        return 0;
    }
    int rc = velkor_kinfo_create(card);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to setup proc.\n", card->display_name);
    }
    return rc;
}

void remove_kinfo(void* context) {
    velkor_kinfo_remove((pipeline_device*)context);
}

// The card's NV data record, recovered from its media (after its pipeline runs).
int create_nvdata(void* context) {
    auto* card = (pipeline_device*)context;
    // This also succeeds with nothing done when the card has no nand device.
    if (minimal_mode(card) || card->nand == nullptr) {
        return 0;
    }
    int rc = nvdata_init(card->nand, mel_no_map(card->nand));
    if (rc != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Unable to initialize NV data.\n", card->display_name);
    }
    return rc;
}

void free_nvdata(void* context) {
    auto* card = (pipeline_device*)context;
    if (card->nand != nullptr) {
        nvdata_free(card->nand);
    }
}

// The store that owns the card hears first that the device goes away: it detaches while the
// card's NV data and kinfo directory are still there (its last openers carry the NV data).
int store_running(void*) {
    // The run does nothing; the entry exists for its undo, stop_store, which sits after NV data
    // and kinfo in the table.
    return 0;
}

void stop_store(void* context) {
    auto* card = (pipeline_device*)context;
    // Only a running pipeline with a nand device is notified.
    if ((card->start_flags & PAV_CARD_PIPELINE_RUNNING) == 0 || card->nand == nullptr) {
        return;
    }
    // stop_immediate comes from stop_device's `immediate` argument and selects the flagged
    // notification.
    if (card->stop_immediate) {
        nand_dev_stop_notify_flagged(card->nand);
    } else {
        nand_dev_stop_notify(card->nand);
    }
}

int list_card(void* context) {
    auto* card = (pipeline_device*)context;
    pav_driver_list_add(card);
    // PAV_CARD_LISTED records that the card is on the list, so unlist_card removes only a listed
    // card.
    card->list_flags |= PAV_CARD_LISTED;
    return 0;
}

void unlist_card(void* context) {
    auto* card = (pipeline_device*)context;
    if ((card->list_flags & PAV_CARD_LISTED) != 0) {
        pav_driver_list_remove(card);
        // The link is reinitialised so that it points at itself after removal.
        InitializeListHead(&card->card_list_link);
        card->list_flags &= ~PAV_CARD_LISTED;
    }
}

const kpav_step start_steps[] = {
    {"data channel", start_channel, stop_channel, KPAV_STEP_REPORTS_FAILURE},
    {"kinfo nodes", create_kinfo, remove_kinfo},
    {"NV data", create_nvdata, free_nvdata},
    {"store", store_running, stop_store},
    {"card list", list_card, unlist_card},
};

int card_start(pipeline_device* card) {
    // For example, card_number 2 gives "dov2" and the channel name "dov2:0".
    kpav_snprintf(card->name, sizeof card->name, "dov%d", (int)card->card_number);
    kpav_snprintf(card->channel_name, sizeof card->channel_name, "%s:0", card->name);
    int rc = kpav_steps_run(&card->start_steps, start_steps, ARRAYSIZE(start_steps), card, card->display_name);
    if (rc != 0) {
        kpav_syslog(KPAV_LEVEL_ERROR, card->display_name, 12314, "Device is unavailable.\n");
    }
    return rc;
}

}  // namespace

int probe_device(pci_dev* pdev) {
    PAGED_CODE();
    char name[256];
    kpav_snprintf(name, sizeof name, "%s %s", "Velkor", pdev->name);
    // The local name is used for the step messages and the log because the probe record may not
    // exist yet.
    int rc = kpav_steps_run(&pdev->probe_steps, probe_steps, ARRAYSIZE(probe_steps), pdev, name);
    if (rc != 0) {
        kpav_syslog(KPAV_LEVEL_ERROR, name, 12296, "Drive startup failed (%d).\n", rc);
    }
    return rc;
}

NTSTATUS start_controller(pci_dev* pdev) {
    PAGED_CODE();
    card_probe* probe = pdev->probe;
    if (probe == nullptr) {
        // Without a probe record there are no windows or card to start.
        return STATUS_INVALID_DEVICE_STATE;  // never probed
    }
    for (ULONG q = 0; q < probe->cq_count; q++) {
        // Writes 1 at offset 0 of each completion queue window; the windows are 512 bytes apart,
        // that is 128 ULONGs.
        csr_write(probe->cq_windows + q * (512 / 4), 0, 1);
    }
    NTSTATUS status = probe->ops->register_card_interfaces(pdev, probe->card);
    if (status != STATUS_SUCCESS) {
        // When registering the interfaces fails, the windows go back through cq_enable_windows,
        // the same call memory_regions_release makes.
        cq_enable_windows(probe);
        kpav_print(KPAV_CLASS_NORMAL, "%s: Controller failed to start (error %d)\n", probe->name, status);
    }
    return status;
}

int start_device(pci_dev* pdev, pipeline_device* card, struct FDO_CONTEXT* fdo) {
    PAGED_CODE();
    card_probe* probe = pdev->probe;
    if (probe == nullptr || card == nullptr) {
        return -KPAV_EINVAL;
    }
    // fdo is stored before the start steps run.
    card->fdo = fdo;
    kpav_print(KPAV_CLASS_NORMAL, "%s: Starting device %s\n", probe->name, card->display_name);
    int rc = card_start(card);
    if (rc < 0) {
        kpav_syslog(KPAV_LEVEL_ERROR, probe->name, 12295, "Driver start failed with error %d: %s\n", rc,
                    kpav_errno_table[kpav_errno_lookup(rc)].text);
    } else {
        kpav_print(KPAV_CLASS_NORMAL, "%s: probed %s\n", card->display_name, card->name);
    }
    return rc;
}

void stop_device(pipeline_device* card, int immediate) {
    PAGED_CODE();
    if (card == nullptr) {
        return;
    }
    // Read by stop_store during the undo that follows.
    card->stop_immediate = immediate != 0;
    kpav_steps_undo(&card->start_steps, card);
    // A start that failed left its steps undone already; the kinfo nodes go in every case.
    remove_kinfo(card);
}

void release_device(pci_dev* pdev) {
    PAGED_CODE();
    // Undoes the probe table, which also undoes the card record's create steps through
    // card_record_free.
    kpav_steps_undo(&pdev->probe_steps, pdev);
}

// ---------------------------------------------------------------------------------------------
// Driver-wide state

int card_state_callback(pipeline_device* card, ULONG* request) {
    // Request 2 is a query whose answer goes back through *request: 1 when the word is 2, else 0,
    // and 0 when the card has no saved state. Any other request sets the word to 2 for 1 and to 1
    // otherwise, and is ignored without a saved state. The return value is 0 in every case.
    if (card->saved_state == nullptr) {
        if (*request == 2) {
            *request = 0;
        }
        return 0;
    }
    if (*request == 2) {
        *request = ReadNoFence((volatile LONG*)card->saved_state) == 2 ? 1 : 0;
        return 0;
    }
    WriteNoFence((volatile LONG*)card->saved_state, *request == 1 ? 2 : 1);  // the health thread reads it
    return 0;
}

// The saved-state record of `key`, created when `create` and absent; *existed says whether it
// was there. NULL when it is absent (or cannot be allocated).
pav_saved_state* pav_saved_state_find(ULONG64 key, bool create, bool* existed) {
    // Searches the list linearly under the fast mutex. A new record goes at the head with its key
    // and tail set and all else zero, so its word starts at 0. When the allocation fails, *existed
    // is still false and NULL is returned.
    PAGED_CODE();
    ExAcquireFastMutex(&globals.saved_mutex);
    pav_saved_state* found = nullptr;
    for (pav_saved_state* s = globals.saved; s != nullptr; s = s->next) {
        if (s->key == key) {
            found = s;
            break;
        }
    }
    if (existed != nullptr) {
        *existed = found != nullptr;
    }
    if (found == nullptr && create) {
        found = (pav_saved_state*)kpav_zalloc(sizeof(pav_saved_state), KPAV_TAG_MAL);
        if (found != nullptr) {
            found->key = key;
            found->tail = 0xFFFFFFFF;
            found->next = globals.saved;
            globals.saved = found;
        }
    }
    ExReleaseFastMutex(&globals.saved_mutex);
    return found;
}

int driver_globals_init() {
    PAGED_CODE();
    ExInitializeFastMutex(&globals.saved_mutex);
    globals.saved = nullptr;
    globals.state_callback = card_state_callback;
    globals.up = TRUE;
    // ready and up are set before the caches, so a cache failure can call driver_globals_exit to
    // undo the mutex-guarded list and the rest.
    globals.flags = globals_ready | globals_up;
    int rc = request_caches_create();
    if (rc != 0) {
        driver_globals_exit();
        return rc;
    }
    globals.flags |= globals_caches;
    // A NUMA failure only logs a warning and does not fail the load.
    if (kpav_numa_init() != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "Warning: failed to allocate CPU topology mem, expect suboptimal performance\n");
    }
    return 0;
}

void driver_globals_exit() {
    PAGED_CODE();
    // Tears down in reverse order of set-up, guided by the flags. Clearing the flags at the end
    // makes a second call do nothing.
    if ((globals.flags & globals_threads) != 0) {
        cpu_wq_exit();
    }
    if ((globals.flags & globals_caches) != 0) {
        request_caches_destroy();
    }
    if ((globals.flags & globals_up) != 0) {
        globals.up = FALSE;
    }
    if ((globals.flags & globals_ready) != 0) {
        ExAcquireFastMutex(&globals.saved_mutex);
        while (globals.saved != nullptr) {
            pav_saved_state* next = globals.saved->next;
            kpav_free(globals.saved, KPAV_TAG_MAL);
            globals.saved = next;
        }
        ExReleaseFastMutex(&globals.saved_mutex);
        kpav_numa_exit();
    }
    globals.flags = 0;
}

const char* card_in_preallocate_list(const char* text) {
    // A null text counts as length 0 and never matches.
    size_t length = 0;
    while (text != nullptr && text[length] != 0) {
        length++;
    }
    if (length == 0 || preallocate_memory[0] == 0) {
        return nullptr;
    }
    // preallocate_memory is a comma-separated list, and only a whole item of the same length
    // matches. For example, with "dov0,dov3" and text "dov3", "dov0" fails, the comma is skipped
    // and a pointer to "dov3" inside the list is returned. Text "dov" matches nothing.
    for (const char* item = preallocate_memory; *item != 0;) {
        size_t n = 0;
        while (item[n] != 0 && item[n] != ',') {
            n++;
        }
        if (n == length && RtlCompareMemory(item, text, n) == n) {
            return item;
        }
        item += n;
        if (*item == ',') {
            item++;
        }
    }
    return nullptr;
}
