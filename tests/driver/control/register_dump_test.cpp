// The register printers on the card model: register values set in the model and the lines that
// decode them, for the fields whose bit positions the printers pin.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/card/csr_dump.h"
#include "driver/card/pci_counters.h"
#include "driver/control/bugcheck_dump.h"
#include "driver/control/csr_dump_sections.h"
#include "driver/control/register_dump.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/params.h"
#include "driver/platform/pci.h"
#include "driver/platform/time.h"
#include "sim/kernel/control.h"
#include "tests/driver/controller/controller_fixture.h"

namespace {

// Each test starts from a card named "dov0" with two completion queues, whose windows begin at
// byte 0x4000 of the register space. A printer writes into a 1 MiB buffer from position 0, and
// tests set printer_.position back to 0 to reuse it.
class RegisterDumpTest : public ControllerCardTest {
  protected:
    void SetUp() override {
        ControllerCardTest::SetUp();
        name_card();
    }
    // Called again after a replug, since the card the fixture then points at needs its name, queue
    // windows and printer set anew.
    void name_card() {
        std::strcpy(card_->name, "dov0");
        card_->completion_queue_count = 2;
        card_->cq_windows = regs_ + 0x4000 / 4;
        printer_ = {card_, buffer_.data(), 0, (ULONG)buffer_.size()};
    }
    void TearDown() override {
        // Tests point card_->nand at channel records they own, which end with the test, so the
        // pointer is cleared before the base teardown runs.
        card_->nand = nullptr;
        ControllerCardTest::TearDown();
    }
    // Offsets are in bytes while csr points at 32-bit words, hence the division by 4.
    void write(ULONG csr, ULONG value) { WRITE_REGISTER_ULONG(card_->csr + csr / 4, value); }
    std::string text() const { return std::string(buffer_.data(), printer_.position); }
    // Splits after each '\n'. Each piece keeps its newline, so comparisons match whole printed
    // lines.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string t = text();
        for (size_t at = 0; at < t.size();) {
            size_t end = t.find('\n', at);
            out.push_back(t.substr(at, end - at + 1));
            at = end + 1;
        }
        return out;
    }
    // Matches a whole line exactly, newline included, rather than searching for a substring.
    bool has_line(const std::string& line) const {
        for (const std::string& l : lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    std::vector<char> buffer_ = std::vector<char>(1 << 20);
    csr_dump_printer printer_{};
};

// One register write and the lines its decode must print.
struct bank_case {
    const char* what;
    ULONG offset;
    ULONG value;
    std::vector<std::string> lines;
};

TEST_F(RegisterDumpTest, BankRegistersAreDecodedFieldByField) {
    // Worked: the low byte of 0x7FFE2B5A gives nand_statusR=0x5a, and its bits from 17 up give
    // bank_cmd_cnt 16383 (0x3FFF). The low half 0x1234 of 0x000A1234 is pstream 4660, and the low
    // byte 0xA5 of 0xC3FFF2A5 is state 165.
    const bank_case cases[] = {
        {"status", 0x2404, 0x7FFE2B5A,
         {"pavinf dov0: bank1 status:   0x7ffe2b5a nand_statusR=0x5a bank_rtr=1 cmd_async_full=1 cmd_async_empty=0\n",
          "pavinf dov0:                            bank_latch=1 bank_cmd=2 bank_cmd_cnt=16383\n"}},
        {"status_st", 0x2428, 0xC3FFF2A5,
         {"pavinf dov0: bank2 status_st: 0xc3fff2a5 state=165 sizeR=255 size2R=48\n",
          "pavinf dov0:                    flag1=0 drnd=1 splane=0 int=0\n",
          "pavinf dov0:                    prerd=1 rd=1 wr=1 er=1 blk80_i=1 blk80_o=1\n"}},
        {"status_st2", 0x244C, 0x000A1234,
         {"pavinf dov0: bank3 status_st2: 0x000a1234 pstream=4660 blk_o=0 blk_i=1 idle_o=0 idle_i=1\n"}},
        {"cmd fifo", 0x2500, 0x1C0BFC05,
         {"pavinf dov0: cmd fifo bank0 status:    0x1c0bfc05 pfull=1 empty=1 full=1 und_cnt=255 ovr_cnt=2 wd_cnt=5\n"}},
    };
    for (const bank_case& c : cases) {
        // All registers are written first, so a single dump covers every case.
        write(c.offset, c.value);
    }
    dump_controller_registers(card_, &printer_);
    for (const bank_case& c : cases) {
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(has_line(line)) << c.what << ": " << line;
        }
    }
    // Four banks here: no bank 4 in any bank section.
    EXPECT_EQ(text().find("bank4"), std::string::npos);
}

// With a channel record of eight banks, every bank section runs to bank 7.
TEST_F(RegisterDumpTest, EightBanksShowBanksFourToSevenInEverySection) {
    auto channel = std::make_unique<nand_dev>();
    channel->card = card_;
    channel->geometry.banks = 8;
    card_->nand = channel.get();
    write(0x24A4, 0x0000E51D);  // banks 4 and 5 of the address queues
    // The cmd fifo words lie 4 bytes apart from 0x2500, so 0x251C is bank 7. Its only set bit, bit
    // 26, reads as empty=1.
    write(0x251C, 0x04000000);
    dump_controller_registers(card_, &printer_);
    for (const char* part : {"bank7 status:", "bank7 status_st:", "bank7 status_st2:", "cmd fifo bank7 status:",
                             "address queue bank7 status:"}) {
        EXPECT_NE(text().find(part), std::string::npos) << part;
    }
    EXPECT_TRUE(has_line("pavinf dov0: cmd fifo bank7 status:    0x04000000 pfull=0 empty=1 full=0 und_cnt=0 "
                         "ovr_cnt=0 wd_cnt=0\n"));
    // One word at 0x24A4 feeds both lines. The bank 4 line shows the raw word in parentheses with
    // und_cnt 3, and the bank 5 line shows no raw word and takes ovr_cnt 7 from the same word.
    EXPECT_TRUE(has_line("pavinf dov0: address queue bank4 status: (0x0000e51d) pfull=1 empty=1 full=0 und_cnt=3 "
                         "ovr_cnt=0\n"));
    EXPECT_TRUE(has_line("pavinf dov0: address queue bank5 status: pfull=1 empty=1 full=0 und_cnt=0 ovr_cnt=7\n"));
}

TEST_F(RegisterDumpTest, LinkPowerAndFirmwareLinesFollowTheirRegisters) {
    // firmware_version and build_word are card configuration, so the card is replugged and named
    // again before the dump.
    sim::card::CardConfig config = sim::card::CardConfig::small();
    config.controller.firmware_version = 0x802403;
    config.controller.build_word = 0xC0000005;
    replug(config, controller_config());
    name_card();
    write(0x1400, 0x80A02005);  // bits 31, 23, 21, 13, 2 and 0
    // The words at 0x1388 (1) and 0x1380 (0) feed the powercut and brownout lines checked below.
    write(0x1388, 1);
    write(0x1380, 0);
    dump_controller_registers(card_, &printer_);
    // i_state reads 5 from bits 0 and 2 (0b101). The other set bits, 31, 23, 21 and 13, are the
    // four fields shown as 1: rdst_ep_set, ecrc, lnk_up_n and the link retrain.
    EXPECT_TRUE(has_line("pavinf dov0: PCIE Link: 0x80a02005 rdst_ep_set 1 rdst_app_set 0 fatal 0 rsv 0 poison 0 "
                         "flow_ctl 0 rx_ovrflow 0\n"));
    EXPECT_TRUE(has_line("pavinf dov0: PCIE Link: malform 0 ecrc 1 unsupport 0\n"));
    EXPECT_TRUE(has_line("pavinf dov0: PCIE Link: i_state 5 leg_assert 0 rsrc_rdy_n 0 rdst_rdy_n 0 rerrfwd_n 0 "
                         "rnp_ok_n 0\n"));
    EXPECT_TRUE(has_line("pavinf dov0: PCIE Link: err_cpl_to_closed_tag 0 err_cpl_timeout 0 err_tag_active 0 "
                         "pcie_interrupt 0 lnk_up_n 1\n"));
    EXPECT_TRUE(has_line("pavinf dov0: PCIE Link: PCIE link retrain (bar reset) 1 MSI mode 0\n"));
    EXPECT_TRUE(has_line("pavinf dov0: Powercut enabled\n"));
    EXPECT_TRUE(has_line("pavinf dov0: Brownout disabled\n"));
    // The firmware lines open the dump in exactly this order, so only the first lines are
    // compared. The build word 0xC0000005 gives the POISONED line with its two reasons, and VCS
    // version 5.
    const std::vector<std::string> firmware = {
        "pavinf dov0: Firmware version 8.9.3 5 (0x802403 0xc0000005)\n",
        "pavinf dov0: Platform version 3 \n",
        "pavinf dov0: Firmware POISONED\n",
        "pavinf dov0:     * Repository out of sync\n",
        "pavinf dov0:     * Uncommitted source changes\n",
        "pavinf dov0: Firmware VCS version 5 [0xc0000005]\n",
        "pavinf dov0: Firmware VCS uid 0x5eed00055eed00045eed00035eed00025eed0001\n",
    };
    std::vector<std::string> got = lines();
    ASSERT_GE(got.size(), firmware.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + (long)firmware.size()), firmware);
}

TEST_F(RegisterDumpTest, ARecordedFirmwareArchiveComesBeforeTheFirmwareVersion) {
    // A reference: the printer reads card_->fw_archive directly, so each edit shows in the next
    // print.
    firmware_archive_record& a = card_->fw_archive;
    a.valid = TRUE;
    a.version[0] = 8;
    a.version[1] = 9;
    a.version[2] = 3;
    a.version[3] = 51234;
    // The date is held as day, month, year and printed as month/day/year: 07/15/2025.
    a.date[0] = 15;
    a.date[1] = 7;
    a.date[2] = 2025;
    a.revision = 4;
    // The name and the description each have a line of their own when not empty, the name's
    // first, at most 63 characters of each (a text that fills its field has no terminator).
    const std::string full_name(63, 'n'), full_description(63, 'd');
    const struct {
        const char* what;
        std::string name, description;
        std::vector<std::string> lines;
    } rows[] = {
        {"a name alone", full_name, "", {"pavinf dov0:   * Name        = " + full_name + "\n"}},
        {"a description alone", "", "Velkor NAND controller firmware",
         {"pavinf dov0:   * Description = Velkor NAND controller firmware\n"}},
        {"both", "fw-8.9.3", full_description,
         {"pavinf dov0:   * Name        = fw-8.9.3\n", "pavinf dov0:   * Description = " + full_description + "\n"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Both fields are zeroed for each row, so no text from the previous row remains.
        std::memset(a.name, 0, sizeof a.name);
        std::memset(a.description, 0, sizeof a.description);
        std::memcpy(a.name, r.name.data(), r.name.size());
        std::memcpy(a.description, r.description.data(), r.description.size());
        if (r.name.size() == full_name.size()) a.name[63] = 'x';  // past the field's 63: not shown
        if (r.description.size() == full_description.size()) a.description[63] = 'x';
        printer_.position = 0;
        print_firmware_archive_info(card_, &printer_);
        // Expected order: the header, the non-empty text lines, version and date, then the dump's
        // own firmware version line right after.
        std::vector<std::string> want = {"pavinf dov0: Firmware Archive Information:\n"};
        want.insert(want.end(), r.lines.begin(), r.lines.end());
        want.push_back("pavinf dov0:   * Version     = 8.9.3.51234\n");
        want.push_back("pavinf dov0:   * Date        = 07/15/2025  Rev 4\n");
        std::vector<std::string> got = lines();
        ASSERT_GT(got.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + (long)want.size()), want);
        EXPECT_EQ(got[want.size()].rfind("pavinf dov0: Firmware version ", 0), 0u);
    }
    // Nothing recorded: the version lines alone.
    a.valid = FALSE;
    printer_.position = 0;
    print_firmware_archive_info(card_, &printer_);
    EXPECT_EQ(lines()[0].rfind("pavinf dov0: Firmware version ", 0), 0u);
}

// The lines that come from the channel's records: the NAND timing report, the SNI vectors and
// calibration, the command ring and the completion rings as the host holds them.
TEST_F(RegisterDumpTest, ChannelLinesShowTheTimingTheSniAndTheHostRings) {
    // The channel record is local, so it must not outlive the test through card_->nand; TearDown
    // clears the pointer.
    auto channel = std::make_unique<nand_dev>();
    channel->card = card_;
    channel->geometry.banks = 4;
    channel->geometry.total_pads = 4;
    card_->nand = channel.get();
    std::vector<hw_cmd> commands(16);
    channel->ring.entries = commands.data();
    channel->ring.size = HW_CMDS_ENTRIES;
    channel->ring.mask = HW_CMDS_MASK;
    channel->ring.bus_address = 0x12340000;
    // Posted 5 and producer 9 print as "slot 5-9". The address 0x12340048 is the ring base plus
    // 0x48, which is slot 9 times 8.
    channel->ring.posted = 5;
    channel->ring_producer = 9;
    std::vector<ULONG> words(16);
    completion_queue& cq = channel->cqs[0];
    cq.window = card_->cq_windows;
    cq.ring = words.data();
    cq.bus_address = 0x5550000;
    // Head 7 on a ring of 32-bit words gives the CMPL address 0x5550000 + 7 × 4 = 0x555001c.
    cq.head = 7;
    channel->cq_count = 1;
    // Queue 0's window feeds the CMPL queue line: enable from 0x10, the write address from 0x18
    // and 0x1C, and the SM status from 0x0.
    WRITE_REGISTER_ULONG(cq.window + 0x10 / 4, 1);  // write enable
    WRITE_REGISTER_ULONG(cq.window + 0x18 / 4, 0x5550000);
    WRITE_REGISTER_ULONG(cq.window + 0x1C / 4, 0);
    WRITE_REGISTER_ULONG(cq.window + 0x0, 2);  // running, polled
    write(0x2244, 4);  // tcmd (4,4)
    write(0x2248, 4);
    write(0x2264, 0xFFFFFFFF);  // taddr read as all ones: the period wraps to 0
    write(0x2268, 0);
    const ULONG vectors[5] = {1, 2, 4, 8, 0x10};
    for (ULONG i = 0; i < 5; i++) {
        // The five SNI vector words from 0x1460 print as fault, stuck, und, ovr and empty, in that
        // order.
        write(0x1460 + 4 * i, vectors[i]);
    }
    const ULONG calibration[4] = {0, 1, 2, 7};
    for (ULONG p = 0; p < 4; p++) {
        // Each pad's calibration sits from bit 16 of its own word starting at 0x1484, giving "0 1
        // 2 7".
        write(0x1484 + 4 * p, calibration[p] << 16);
    }
    dump_controller_registers(card_, &printer_);
    char cmpl[200];
    // The model itself sets SM status0 at window word 0x60, so the expected line reads that value
    // back instead of fixing it.
    std::snprintf(cmpl, sizeof cmpl,
                  "pavinf dov0: CMPL queue 0: enable 1 unread 0 SM status 0x00000002 SM status0 0x%08x wr addr lo "
                  "0x05550000 wr addr hi 0x00000000\n",
                  (unsigned)READ_REGISTER_ULONG(cq.window + 0x60 / 4));
    for (const std::string& line : {
             std::string("pavinf dov0: tcmd   (4,4) 45ns 22Mhz 22MBps\n"),
             std::string("pavinf dov0: taddr  (-1,0) 0ns 0Mhz 0MBps\n"),
             std::string("pavinf dov0: SNI fault 0x00000001 stuck 0x00000002 und 0x00000004 ovr 0x00000008 "
                         "empty 0x00000010\n"),
             std::string("pavinf dov0: SNI calibration: 0 1 2 7\n"),
             std::string("pavinf dov0:     CMD host at 0x12340000 length 0x100000 currently at slot 5-9 addr "
                         "0x12340048\n"),
             std::string(cmpl),
             std::string("pavinf dov0:     CMPL host at 0x5550000 length 0x100000 currently at slot 7 addr 0x555001c\n"),
         }) {
        EXPECT_TRUE(has_line(line)) << line << text();
    }
    // In the order of the sections.
    EXPECT_LT(text().find("bank_arb_status9"), text().find("tcmd   ("));
    // Each pair checks that one section comes before the next: bank arbitration, timing, SNI, the
    // command queue, the host command ring, the completion queues, then DMA.
    EXPECT_LT(text().find("sni_cmd_reg"), text().find("SNI fault"));
    EXPECT_LT(text().find("CMD queue: completion count"), text().find("CMD host at"));
    EXPECT_LT(text().find("CMD host at"), text().find("CMPL queue 0:"));
    EXPECT_LT(text().find("CMPL host at"), text().find("DMA WRITE s2c:"));
}

// The queue windows and the command engine: each field from the register the line names.
TEST_F(RegisterDumpTest, QueueAndEngineLinesShowTheRegistersTheyName) {
    // Queue 1's window lies 0x200 bytes after queue 0's.
    volatile ULONG* q1 = card_->cq_windows + 0x200 / 4;
    WRITE_REGISTER_ULONG(q1 + 0x0 / 4, 2);         // ring state
    WRITE_REGISTER_ULONG(q1 + 0x4 / 4, 0x800000);  // receive-buffer word
    for (ULONG i = 0; i < 5; i++) {
        WRITE_REGISTER_ULONG(q1 + (0x30 + 4 * i) / 4, 0xC0 + i);  // the completion status words
    }
    // The command engine's registers are written through card_->bar, not through csr as write()
    // does.
    auto engine = [this](ULONG offset, ULONG value) { WRITE_REGISTER_ULONG(card_->bar + offset / 4, value); };
    engine(0x100, 0xA100);
    engine(0x108, 8);    // overflow count
    engine(0x10C, 12);   // count_0
    engine(0x110, 0x110);
    engine(0x114, 20);   // completion count
    // The current pointer joins 0x124 as its high word and 0x120 as its low word: 0x2 << 32 |
    // 0x1000 = 0x0000000200001000.
    engine(0x120, 0x1000);  // the ring's base: the current pointer
    engine(0x124, 0x2);
    engine(0x128, 0x100000);
    engine(0x138, 0x38);
    engine(0x13C, 0x3C);
    engine(0x140, 64);
    engine(0x144, 68);
    engine(0x118, 24);  // two doorbells the card holds (its engines are off): fifo wd count 2
    engine(0x118, 16);
    dump_controller_registers(card_, &printer_);
    char line[300];
    // The model sets the data word at 0x11C, so the expected line reads it back.
    std::snprintf(line, sizeof line,
                  "pavinf dov0: CMD queue: count 0x00000000 data 0x%08x target wr 0x00000038 tx_arb 0x0000003c "
                  "cmd_fifo_wr_cnt_in 64 cmd_fifo_wr_cnt_out 68\n",
                  (unsigned)READ_REGISTER_ULONG(card_->bar + 0x11C / 4));
    // The s2c_command line prints the six words from 0x100 to 0x114 in address order.
    for (const std::string& expected : {
             std::string("pavinf dov0: HW Queue 1: dma common status 0x00000002 version 0x00800000 data status "
                         "0x00000000 cmd_pio 0x00000000\n"),
             std::string("pavinf dov0: CMD queue: completion count 20 fifo wd count 2 ring buffer free count 0 "
                         "count_0 12 overflow count 8 current ptr 0x0000000200001000\n"),
             std::string(line),
             std::string("pavinf dov0: DMA status hw queue 1: cmpl_status 0x000000c0 cmpl_status1 0x000000c1 "
                         "cmpl_status s2c0 0x000000c2 cmpl_status s2c1 0x000000c3 tag_match 0x000000c4\n"),
             std::string("pavinf dov0: DMA WRITE s2c_command: 0000a100 00000000 00000008 0000000c 00000110 "
                         "00000014\n"),
         }) {
        EXPECT_TRUE(has_line(expected)) << expected << text();
    }
    // The s2c DMA write lines come before the per-queue DMA status, and the s2c_command line comes
    // after it.
    EXPECT_LT(text().find("DMA WRITE s2c:"), text().find("DMA status hw queue 0:"));
    EXPECT_LT(text().find("DMA status hw queue 1:"), text().find("DMA WRITE s2c_command:"));
}

TEST_F(RegisterDumpTest, AnOfflineCardOrALostBusGivesOneLine) {
    card_->bus_present = FALSE;
    // With bus_present FALSE the register dump stops at a single line.
    dump_controller_registers(card_, &printer_);
    EXPECT_EQ(text(), "pavinf dov0: Device is offline, no registers to report\n");
    card_->bus_present = TRUE;
    printer_.position = 0;
    model_->set_bus_lost(true);
    // With the bus lost, the register dump gives the same single line and the status FIFO drain
    // adds nothing.
    dump_controller_registers(card_, &printer_);
    dump_status_fifo(card_, &printer_);
    EXPECT_EQ(text(), "pavinf dov0: Device is offline, no registers to report\n");
    // The counters' current column is not made of the bus's all-ones.
    printer_.position = 0;
    print_pci_status_counters(card_, &printer_);
    model_->set_bus_lost(false);
    std::vector<std::string> got = lines();
    // A lost bus adds a note at index 1, so 14 lines instead of the 13 of a normal print. The
    // current column shows "lost" instead of a value built from all-ones reads.
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[1], "pavinf dov0: PCIe status registers unreadable (bus lost): no current values\n");
    EXPECT_EQ(got[3], "pavinf Uncorrectable error status:       0,       0,       0,       0,    lost\n");
}

TEST_F(RegisterDumpTest, TheStatusFifoIsDrainedNewestWordFirst) {
    // An empty FIFO prints nothing.
    dump_status_fifo(card_, &printer_);
    EXPECT_EQ(text(), "");  // empty: nothing
    bar_->diagnostics([](sim::card::Diagnostics& d) {
        d.add_fifo({1, 2, 3, 4});
        d.add_fifo({0xA, 0xB, 0xC, 0xD});
    });
    // Each entry prints on its own line, its four words in reverse order (4:3:2:1).
    dump_status_fifo(card_, &printer_);
    EXPECT_EQ(text(),
              "pavinf dov0: 0x00000004:0x00000003:0x00000002:0x00000001.\n"
              "pavinf dov0: 0x0000000d:0x0000000c:0x0000000b:0x0000000a.\n");
    bar_->diagnostics([](sim::card::Diagnostics& d) { EXPECT_EQ(d.fifo_left(), 0u); });

    // A FIFO that never reports empty does not hold the dump.
    printer_.position = 0;
    bar_->diagnostics([](sim::card::Diagnostics& d) {
        d.add_fifo({5, 6, 7, 8});
        d.fifo_stuck = true;
    });
    dump_status_fifo(card_, &printer_);
    std::vector<std::string> got = lines();
    // Worked: 4096 entry lines plus the closing notice make 4097 lines.
    ASSERT_EQ(got.size(), 4097u);
    EXPECT_EQ(got.back(), "pavinf dov0: status FIFO never empty: stopped after 4096 entries\n");
}

TEST_F(RegisterDumpTest, ConfigurationSpaceLinesSkipAllZeroRowsAndNeverRunAtACrash) {
    // Flag 0 prints nothing; flag 1 prints the header and then rows of four words.
    dump_pcie_config(card_, &printer_, 0);
    EXPECT_EQ(text(), "");
    dump_pcie_config(card_, &printer_, 1);
    std::vector<std::string> got = lines();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "pavinf dov0: Dumping PCIe configuration space:\n");
    EXPECT_EQ(got[1].rfind("pavinf dov0: 0x0000: 0x03015ec7 ", 0), 0u);
    for (size_t i = 1; i < got.size(); i++) {
        EXPECT_EQ(got[i].find("0x00000000 0x00000000 0x00000000 0x00000000"), std::string::npos) << got[i];
        // The row offset is parsed from the hex digits after "pavinf dov0: 0x" (15 characters),
        // and stoul stops at the colon. Rows lie below 0x180 in 16-byte steps, and no row is all
        // zero.
        unsigned offset = std::stoul(got[i].substr(15, 6), nullptr, 16);
        EXPECT_LT(offset, 0x180u);
        EXPECT_EQ(offset % 16, 0u);
    }
    // A read that fails ends the section with what is missing.
    printer_.position = 0;
    PDEVICE_OBJECT device = pdev_.device_object;
    // Without a device object the configuration read fails, and the section ends after its header
    // with one line giving the failure status.
    pdev_.device_object = nullptr;
    dump_pcie_config(card_, &printer_, 1);
    pdev_.device_object = device;
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "pavinf dov0: Dumping PCIe configuration space:\n",
                           "pavinf dov0: 0x0000: configuration space read failed (0xc000000e): not shown\n"}));
}

TEST_F(RegisterDumpTest, PciStatusCountersShowTheStartTheRotatingSnapshotsAndNow) {
    // Per the rows checked below, 0x111C feeds the uncorrectable error status and 0x1144 the
    // correctable count.
    write(0x111C, 3);
    write(0x1144, 7);
    pci_counters_snapshot(card_);
    // Taking the start snapshot writes 1 to 0x1118.
    EXPECT_EQ(bar_->csr_writes(0x1118).back().value, 1u);
    // Advancing 121 × 10^7 and then 10 × 10^7 prints as 131 s since the start and 10 s since the
    // rotated snapshot, so 10^7 clock units make one second.
    sim::kernel::advance_clock(121ull * 10000000);
    write(0x111C, 4);
    // The first rotation, 121 s after the start, takes a snapshot, and column four holds its 4;
    // the second rotation, at the same time, takes none.
    pci_counters_rotate(card_, kpav_get_usecs());
    pci_counters_rotate(card_, kpav_get_usecs());  // not two minutes later: no new snapshot
    write(0x111C, 9);
    sim::kernel::advance_clock(10ull * 10000000);
    print_pci_status_counters(card_, &printer_);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[0], "pavinf PCI Status Counters\n");
    // Columns: the start, two empty snapshots, the rotated snapshot, then now.
    EXPECT_EQ(got[1], "pavinf time (sec)          :     131,  None,  None,      10,       0\n");
    EXPECT_EQ(got[2], "pavinf Uncorrectable error status:       3,       0,       0,       4,       9\n");
    EXPECT_EQ(got[12], "pavinf Correctable error count:       7,       0,       0,       7,       7\n");
    ULONG counts[12];
    write(0x1134, 0xBAD);
    write(0x114C, 12);
    // Twelve counts are read from 0x111C upward in 4-byte steps, skipping 0x1134. The twelfth is
    // therefore 0x114C, and the value written to 0x1134 shows nowhere.
    read_pcie_error_counts(card_, counts);
    EXPECT_EQ(counts[0], 9u);
    EXPECT_EQ(counts[6], 0u);  // 0x1138: 0x1134 is not read
    EXPECT_EQ(counts[11], 12u);
}

TEST_F(RegisterDumpTest, AggregateCountsAreDecodedIntoTheLog) {
    ULONG words[2] = {};
    // The expected lines are built from the two configuration words read directly at 0x104 and
    // 0x108.
    ASSERT_TRUE(NT_SUCCESS(kpav_pci_config_access(card_->pdev, 0, &words[0], 0x104, 4)));
    ASSERT_TRUE(NT_SUCCESS(kpav_pci_config_access(card_->pdev, 0, &words[1], 0x108, 4)));
    sim::kernel::clear_debug_lines();
    dump_pcie_aggregate_counts(card_);
    std::vector<std::string> got = log();
    ASSERT_EQ(got.size(), 14u);
    char line[80];
    std::snprintf(line, sizeof line, "dov0: Aggregate Count 0:    0x%x\n", words[0]);
    EXPECT_EQ(got[0], line);
    // The link up count is bits 16 to 23 of the first word.
    std::snprintf(line, sizeof line, "dov0:   link up count:       %u\n", (words[0] >> 16) & 0xFF);
    EXPECT_EQ(got[3], line);
    std::snprintf(line, sizeof line, "dov0: Aggregate Count 1:    0x%x\n", words[1]);
    EXPECT_EQ(got[6], line);
    // Without the card's PCI record nothing can be read: nothing is printed.
    card_->pdev = nullptr;
    sim::kernel::clear_debug_lines();
    dump_pcie_aggregate_counts(card_);
    EXPECT_TRUE(log().empty());
    card_->pdev = &pdev_;
}

TEST_F(RegisterDumpTest, TheNceTraceIsReadThroughItsHandshake) {
    // Without microcode, the register dump carries the tPROG timing lines and dump_microcode
    // prints no image line.
    dump_controller_registers(card_, &printer_);
    dump_microcode(card_, &printer_);
    EXPECT_NE(text().find("pavinf dov0: tPROG: "), std::string::npos);  // no microcode: timing lines
    EXPECT_EQ(text().find("microcode image"), std::string::npos);

    // With valid microcode the timing lines leave the register dump, and version 0x00010203 prints
    // as image 1.2.3.
    card_->microcode = {TRUE, 0x00010203, 100800, 0x00010100};
    std::vector<uint32_t> twenty(20);
    for (uint32_t i = 0; i < twenty.size(); i++) {
        twenty[i] = 0xA0000000 + i;
    }
    bar_->diagnostics([&](sim::card::Diagnostics& d) {
        // The bits from 18 up in each trace header give its word count. 20 words print as 16 on
        // the first line and 4 on a continuation line; 1 word prints on one line.
        d.add_trace({20u << 18 | 2u << 16 | 0x0042, twenty});
        d.add_trace({1u << 18 | 0x0007, {0xFEEDBEEF}});
        d.trace_stale = true;
    });
    printer_.position = 0;
    dump_controller_registers(card_, &printer_);
    EXPECT_EQ(text().find("pavinf dov0: tPROG: "), std::string::npos);
    printer_.position = 0;
    dump_microcode(card_, &printer_);
    const std::vector<std::string> expected = {
        "pavinf dov0: microcode image 1.2.3 rev 100800 with flags 0x00010100\n",
        "pavinf dov0: nce trace: 0042 0052: a0000000 a0000001 a0000002 a0000003 a0000004 a0000005 a0000006 "
        "a0000007 a0000008 a0000009 a000000a a000000b a000000c a000000d a000000e a000000f\n",
        "pavinf dov0:                       a0000010 a0000011 a0000012 a0000013\n",
        "pavinf dov0: nce trace: 0007 0004: feedbeef\n",
    };
    EXPECT_EQ(lines(), expected);
    // Ending the session writes 2 to 0x22E4, and 0x2094 gets 1.
    EXPECT_EQ(bar_->csr_writes(0x22E4).back().value, 2u);  // the session ended
    EXPECT_EQ(bar_->csr_writes(0x2094).back().value, 1u);
    bar_->diagnostics([](sim::card::Diagnostics& d) {
        EXPECT_EQ(d.trace_left(), 0u);
        EXPECT_FALSE(d.trace_stale);
    });

    // A trace that cannot be read: the session is started again for the next reader, nothing read.
    bar_->diagnostics([](sim::card::Diagnostics& d) {
        d.trace_unreadable = true;
        d.add_trace({0x0001, {}});
    });
    printer_.position = 0;
    dump_microcode(card_, &printer_);  // the session start sees the trace unreadable
    printer_.position = 0;
    size_t writes = bar_->csr_writes(0x22E4).size();
    // After a session start finds the trace unreadable, the next dump_microcode prints only its
    // image line. It writes nothing to 0x22E4 and writes 3 to 0x209C.
    dump_microcode(card_, &printer_);
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(bar_->csr_writes(0x22E4).size(), writes);
    EXPECT_EQ(bar_->csr_writes(0x209C).back().value, 3u);
}

TEST_F(RegisterDumpTest, ASessionThatStaysBusyEndsTheTraceAtItsLimit) {
    // A session that never leaves busy ends with the time-limit line and is still closed with 2 at
    // 0x22E4.
    card_->microcode = {TRUE, 0x00010203, 1, 0};
    bar_->diagnostics([](sim::card::Diagnostics& d) { d.trace_busy_stuck = true; });
    dump_microcode(card_, &printer_);
    EXPECT_EQ(lines().back(), "pavinf dov0: nce trace: time limit reached\n");
    EXPECT_EQ(bar_->csr_writes(0x22E4).back().value, 2u);
}

// The crash path with every real section: at HIGH_LEVEL with the clock stopped, as the system
// stops. No section takes a lock or reads configuration space, and the trace readout and the FIFO
// drain end on their budgets though time does not move.
TEST_F(RegisterDumpTest, ACrashDumpRunsEverySectionAtHighLevelWithTimeStopped) {
    nand_dev channel;
    nand_dev_init(&channel, card_);
    channel.geometry.banks = 4;
    // The dump buffer is the same size that collect_secondary_dumps is given, so the whole dump
    // fits in one secondary dump.
    std::vector<char> buffer(614400);
    card_->dump = {card_, buffer.data(), 0, (ULONG)buffer.size()};
    // static constexpr, so card_->ops points at an object that outlives the test: the defaults
    // with the real dump sections.
    static constexpr card_ops sections = [] {
        card_ops ops = card_ops_defaults;
        ops.dump_sections = csr_dump_sections;
        return ops;
    }();
    card_->ops = &sections;
    card_->microcode = {TRUE, 0x00010203, 7, 0};
    bar_->diagnostics([](sim::card::Diagnostics& d) {
        d.trace_busy_stuck = true;
        d.add_fifo({1, 2, 3, 4});
        d.fifo_stuck = true;
    });
    kpav_bugcheck_record record{};
    kpav_register_bugcheck_callback(&record, card_);
    ASSERT_TRUE(record.registered);
    LONG bad_before = ReadNoFence(&kpav_assert_bad);
    sim::kernel::set_clock_rate(0);
    std::vector<sim::kernel::secondary_dump> dumps = sim::kernel::collect_secondary_dumps(614400);
    // Rate 1.0 is restored right after collection, so the remaining cleanup sees time move.
    sim::kernel::set_clock_rate(1.0);
    kpav_deregister_bugcheck_callback(&record);
    card_->ops = &card_ops_defaults;
    card_->nand = nullptr;
    // No assertion fired anywhere on the crash path.
    EXPECT_EQ(ReadNoFence(&kpav_assert_bad), bad_before);
    ASSERT_EQ(dumps.size(), 1u);
    std::string dumped(dumps[0].data.begin(), dumps[0].data.end());
    // The secondary dump holds exactly the bytes the printer put into card_->dump.
    EXPECT_EQ(dumped, std::string(buffer.data(), card_->dump.position));
    EXPECT_EQ(dumped.rfind("pavinf dov0: Corvane Zelt v ", 0), 0u);  // the banner is the reason line
    size_t at = 0;
    for (const char* part : {"pavinf dov0: Firmware version ", "pavinf dov0: cmd fifo bank3 status:",
                             "pavinf dov0: microcode image 1.2.3 rev 7", "pavinf dov0: nce trace: time limit reached\n",
                             "pavinf dov0: == software status 0x", "pavinf dov0: HCQ:\n", "pavinf PCI Status Counters\n",
                             "pavinf dov0: status FIFO never empty: stopped after 4096 entries\n"}) {
        // Each part is searched from the previous match, so the parts must appear in this order.
        size_t found = dumped.find(part, at);
        EXPECT_NE(found, std::string::npos) << part;
        at = found == std::string::npos ? at : found;
    }
    // Configuration space is never dumped on the crash path.
    EXPECT_EQ(dumped.find("Dumping PCIe configuration space"), std::string::npos);
    // Nothing is printed or compressed at a crash: the dump stays taken in its buffer.
    EXPECT_TRUE(InterlockedBitTestAndReset(&card_->dump_state, PAV_DUMP_TAKEN_BIT));
    // Clears the in-progress bit and empties card_->dump, so the card no longer points at the
    // local buffer.
    InterlockedBitTestAndReset(&card_->dump_state, PAV_DUMP_IN_PROGRESS_BIT);
    card_->dump = {};
}

}  // namespace
