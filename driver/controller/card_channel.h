// The card's data channel brought up, started, stopped and freed by the card's bring-up: one
// table of steps in the order they run, naming the channel's own steps (channel_setup.h) and the
// controller's (the FPGA check, the environment alarms, the NAND controller, the erase-block
// information, the monitors and read recovery, the health poll thread, the management data at
// start).
//
// Set-up runs at probe, before the card's interrupts are connected: the FPGA voltages, the
// command ring and the completion-ring records always; in minimal mode nothing more. Otherwise
// the completion rings, the environment alarms, the ring registers and the engines, the request
// queues, the NAND controller, the erase-block information, the flush records, the request pool,
// the outstanding ring, the monitors and read recovery follow. Start releases the rings'
// interrupts, starts the health poll thread, the worker and the poller, ends the window of
// held-back channel failures (-1030 when one was reported) and runs the management data's passes.
// A failed step undoes the steps before it and is named in one line by the channel's name.
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/pipeline/channel_owner.h"
#include "driver/platform/os.h"

struct nand_dev;

// What the controller's steps of the bring-up call, one table per card (card->channel_parts).
// A card brought up with the controller has card_channel_controller_parts; a channel on a card
// without one (tests, benchmarks) starts from card_channel_bare_parts and replaces what it has.
// Every part runs at PASSIVE_LEVEL on the channel.
struct card_channel_parts {
    // Non-zero: the FPGA's voltages are out of range (set-up fails, CHANNEL_FPGA_VOLTAGE_ERROR).
    int (*check_fpga_voltages)(nand_dev* channel);
    void (*program_env_alarms)(nand_dev* channel);
    // The NAND controller's initialisation: fills the channel's geometry; 0 or a negative errno.
    // Its free drops what a successful one holds (its read levels).
    int (*nand_controller_init)(nand_dev* channel);
    void (*nand_controller_free)(nand_dev* channel);
    // The erase-block information for the geometry found (its failure puts the card in minimal
    // mode), and what was hung on it (the erase-block map), released before it goes.
    int (*ebinfo_init)(nand_dev* channel);
    void (*ebinfo_release)(nand_dev* channel);
    // The PCIe power monitor, thermal monitoring and the PCI counter snapshot; the read-error
    // recovery slots (0 or -KPAV_ENOMEM) and their free; the read levels' free.
    void (*monitors_setup)(nand_dev* channel);
    int (*read_recovery_init)(nand_dev* channel);
    void (*read_recovery_free)(nand_dev* channel);
    void (*readlevel_free)(nand_dev* channel);
    // The health poll thread.
    void (*smp_thread_start)(nand_dev* channel);
    void (*smp_thread_stop)(nand_dev* channel);
    // The management data at start: its rle pass (an error fails start), its read (the
    // erase-block map and every block's headers: an error leaves the card unattachable), and
    // the per-bank bad-pad-mask chains built after it was read (0, or the OR of their statuses).
    int (*mgmt_data_rle_scan)(nand_dev* channel);
    int (*mgmt_data_read)(nand_dev* channel);
    int (*bad_pad_mask_chains)(nand_dev* channel);
};

extern const card_channel_parts card_channel_controller_parts;
// Every part does nothing and succeeds: the geometry stays as the channel's maker filled it.
extern const card_channel_parts card_channel_bare_parts;

// Makes the card's channel (card->nand) with the run-time operations `owner` (NULL: the
// defaults) and runs its set-up with `parts`: 0, the failing step's errno, -KPAV_ENOMEM for the
// record, or CHANNEL_FPGA_VOLTAGE_ERROR. A channel whose set-up failed stays for the free.
// PASSIVE_LEVEL.
int card_channel_setup(pipeline_device* card, const channel_owner_ops* owner, const card_channel_parts* parts);
// Starts a channel set up in full: 0 (also: no channel to start, minimal mode),
// CHANNEL_START_FAILED when a failure was reported during set-up or start, or the failing
// step's errno. PASSIVE_LEVEL.
int card_channel_start(pipeline_device* card);
// Undoes the start; the free undoes everything and frees the record (safe on a partly set-up
// channel, nothing without one). PASSIVE_LEVEL.
void card_channel_stop(pipeline_device* card);
void card_channel_free(pipeline_device* card);
