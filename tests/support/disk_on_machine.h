// A disk on a machine's card, as a user gets one: a small card plugged into the machine is
// formatted and attached by pav-format (its whole routine, run in this process against the
// machine), and the partition attach gives a card without any, the compatibility partition
// "dov0", is the card's disk. The machine's stop detaches the card.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/volume/attach.h"
#include "driver/volume/bdev_partition.h"
#include "driver/volume/vsu.h"
#include "driver/shell/shell.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "sim/win32/win32.h"
#include "tests/support/child_process.h"
#include "tools/pavformat/pavformat.h"

class DiskOnMachine {
  public:
    // Plugs a card of `eb_count` erase blocks into `m`, whose drivers are loaded (bus 3; one bank
    // of 6 lanes, one of them parity, on one plane, the NAND part's 512 rows: LEBs of about 42 MB;
    // the NAND controller's bank scan takes no fewer lanes), and formats it to its rated capacity
    // (about 200 MB with 16 blocks) with `format_args` added, attached; on PCI bus `bus`, which
    // a second card of the machine needs its own of. Use with ASSERT_NO_FATAL_FAILURE.
    void start(sim::machine::Machine& m, ULONG eb_count = 16, std::vector<std::string> format_args = {},
               ULONG bus = 3) {
        sim::machine::card_options o;
        o.bus = bus;
        o.card.geometry.banks = 1;
        o.card.geometry.lanes = 6;
        o.card.geometry.planes = 1;
        o.card.geometry.eb_count = eb_count;
        size_t index = m.plug(o);
        ASSERT_TRUE(m.started(index));
        card_ = PavGetFdoContext(m.function_device(index))->card;
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(card_->minimal_mode_reasons, 0u) << "the card did not come up in normal mode: " << log();

        format_args.insert(format_args.begin(), {"--quiet", "--attach"});
        format_args.push_back("dov" + std::to_string(index));
        sim::win32::use_machine(&m);
        program_outcome formatted = run_captured(pavformat_main, "pav-format", format_args);
        sim::win32::use_machine(nullptr);
        ASSERT_EQ(formatted.status, 0) << formatted.err << log();
        ASSERT_NE(card_->attached, nullptr);
        ULONG64 cursor = 0;
        ASSERT_EQ(vsu_find_next(&cursor, &part_, card_->attached->partitions.table), 0);
        // The partition lives as long as the attach; the reference would hold up the detach.
        vsu_put(part_);
    }

    // Hides the disk; for good with `remove` (its disk device goes).
    int hide(bool remove) { return bdev_hide_disk(part_->device, remove ? 1 : 0); }
    int expose() { return bdev_expose_disk(part_->device); }

    pipeline_device* card() { return card_; }
    vsu& partition() { return *part_; }
    // The card's partitions, for a test that makes more of them.
    vsu_card& partitions() { return card_->attached->partitions; }
    // The data log under the disk.
    const pav_log& log_of_store() const { return card_->attached->log; }

  private:
    static std::string log() {
        std::string all;
        for (const auto& l : sim::kernel::debug_texts()) all += l;
        return all;
    }

    pipeline_device* card_ = nullptr;
    vsu* part_ = nullptr;
};
