// pav-format and pav-card tell what the card says happened, as their users meet it: each a
// process of its own against velkor-sim. A blank card asks for a format at boot and at attach,
// and its first format is refused nothing; a refused format says why, before the detach of an
// attached card where the program can tell, else with the card left detached and how to bring
// its disks back; a sparse format says its sectors and, attached, its room; sectors the driver does
// not take are refused at attach in words; a card whose channel failed (heated past its limit)
// says so, and what its metadata save could not do, at the detach, and at the attach, and is
// never asked for a format; after a power cut --no-rescan says the saved metadata do not load;
// --offline attaches without disks and says how to bring them online; --read-only reads every
// sector and leaves the card's media as they were; an interrupted format goes on and says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/disk_client.h"
#include "sim/win32/win32.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_program.h"
#include "tests/support/pavformat_output.h"
#include "tools/common/device.h"
#include "tools/common/kinfo.h"
#include "tools/common/store.h"

namespace {

// A digest of a file's bytes (FNV-1a), 0 when it cannot be read.
uint64_t digest_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    uint64_t h = 14695981039346656037ull;
    std::vector<char> chunk(1 << 20);
    while (in.read(chunk.data(), (std::streamsize)chunk.size()) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); i++) {
            h = (h ^ (unsigned char)chunk[(size_t)i]) * 1099511628211ull;
        }
    }
    return h;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        n++;
    }
    return n;
}

class StoreReasonsTest : public ::testing::Test {
  protected:
    void TearDown() override { machine_.stop(); }

    void start() { ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "machine" + std::to_string(++starts_)), ""); }
    program_outcome card(const std::vector<std::string>& args) { return machine_.run(pavcard_program, args); }
    program_outcome format(const std::vector<std::string>& args) { return machine_.run(pavformat_program, args); }
    // The disks the machine lists.
    size_t disks() {
        sim::machine::DiskClient client;
        std::vector<sim::machine::listed_disk> listed;
        EXPECT_TRUE(client.connect(machine_.socket()) && client.list(&listed)) << client.error();
        return listed.size();
    }
    // Card 0's status as the tools read it, this process a client of the machine's socket.
    card_status status_now() {
        sim::win32::use_socket(machine_.socket());
        card_status s{};
        HANDLE h = open_node("\\\\.\\dov0", _O_RDWR);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(query_card_status(h, &s), 0);
            CloseHandle(h);
        }
        return s;
    }
    // Waits (a minute at most) until the machine's log holds `text`.
    bool logged_within(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (machine_.log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    machine_program machine_{"velkor-store-reasons"};
    int starts_ = 0;
};

}  // namespace

TEST_F(StoreReasonsTest, ABlankCardAsksForAFormatAndARefusedFormatSaysWhy) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(machine_.log().find("18436 Unable to attach. Please run pav-format.\n"), std::string::npos)
        << "the boot's attach of a blank card";
    EXPECT_EQ(machine_.log().find("explicitly disabled"), std::string::npos);
    program_outcome attach = card({"attach", "dov0"});
    EXPECT_EQ(attach.status, 1);
    EXPECT_EQ(attach.err,
              "pav-card: /dev/dov0 does not attach: it holds no store: it was never formatted (pav-format formats it)\n");

    // The card's own reason for each refusal, as its log gives it too.
    struct row {
        std::vector<std::string> args;
        std::string says;
        std::string logged;
    };
    const row rows[] = {
        {{"--fast-rescan", "0", "--persistent-trim", "dov0"},
         "persistent trim needs a fast rescan level of 1 or 2 (--fast-rescan)",
         "Persistent trim is not supported at requested fast rescan support level."},
        {{"--fast-rescan", "0", "--atomic-writes", "dov0"},
         "atomic writes need a fast rescan level of 1 or 2 (--fast-rescan)",
         "Atomic writes are not supported at requested fast rescan support level."},
        {{"--size", "2T", "dov0"},
         "the size asked, 2199023255552 bytes, is more than the card takes (at most 1600000000000 bytes)",
         "Unsupported physical capacity (2199023255552), OS max 1600000000000 bytes"},
        {{"--require-nv-data", "dov0"}, "the card has no NV data record of its own, and --require-nv-data asks for one",
         "Missing NV data."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.says);
        program_outcome o = format(r.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "pav-format: /dev/dov0 refused the format: " + r.says + "\n");
        EXPECT_NE(machine_.log().find(r.logged), std::string::npos);
    }

    // The first format asks the card for its map before it asks for the format: no refusal.
    const size_t refusals = count_of(machine_.log(), "Format operation failed");
    EXPECT_EQ(refusals, std::size(rows));
    program_outcome first = format({"--attach", "dov0"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(count_of(machine_.log(), "Format operation failed"), refusals) << machine_.log();
    EXPECT_EQ(disks(), 1u);

    // An attached card whose format would be refused is not detached for it: what the program can
    // tell beforehand it says, and the disk stays.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } foreseen[] = {
        {{"--detach", "--fast-rescan", "0", "--persistent-trim", "dov0"}, rows[0].says},
        {{"--detach", "--fast-rescan", "0", "--atomic-writes", "dov0"}, rows[1].says},
        {{"--detach", "-n", "1000T", "dov0"},
         "the size asked, 1099511627776000 bytes, is more than the card takes (at most 1600000000000 bytes)"},
    };
    for (const auto& f : foreseen) {
        SCOPED_TRACE(f.says);
        program_outcome o = format(f.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "pav-format: /dev/dov0 would refuse the format: " + f.says + "; it is left attached\n");
        EXPECT_EQ(disks(), 1u);
    }
    EXPECT_EQ(count_of(machine_.log(), "Format operation failed"), refusals) << "nothing was asked of the card";
    // What only the card can tell leaves it detached, and says how its disks come back.
    program_outcome refused = format({"--detach", "--require-nv-data", "dov0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "pav-format: /dev/dov0 refused the format: " + rows[3].says +
                               "\npav-format: the card is left detached; `pav-card attach /dev/dov0` brings its disks "
                               "back\n");
    EXPECT_EQ(disks(), 0u);
    ASSERT_EQ(card({"attach", "/dev/dov0"}).status, 0);
    EXPECT_EQ(disks(), 1u) << "the store as it was";

    // A sparse format: the disk's sectors, and once attached the physical ones it may map (the
    // room its store shows in kinfo, where its writes of new sectors stop).
    const struct {
        const char* option;
        std::string line;
        uint64_t bytes;
    } sparse[] = {
        {"--sparse=1000000", "1000000 sectors of 512 bytes, sparse", 1000000ull * 512},
        {"--sparse=0", "281474976710656 (2^48) sectors of 512 bytes, sparse", 512ull << 48},
    };
    for (const auto& f : sparse) {
        SCOPED_TRACE(f.option);
        program_outcome o = format({"--detach", "--attach", f.option, "dov0"});
        ASSERT_EQ(o.status, 0) << o.err;
        sim::machine::listed_disk disk;
        ASSERT_EQ(machine_.wait_for_disk(&disk), "");
        EXPECT_EQ(disk.bytes, f.bytes);
        sim::win32::use_socket(machine_.socket());
        HANDLE h = open_node("\\\\.\\dov0", _O_RDWR);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        uint64_t room = 0;
        uint64_t margin = 0;
        EXPECT_EQ(kinfo_read_number(h, "block.room", &room), 0);
        EXPECT_EQ(kinfo_read_number(h, "block.room_margin", &margin), 0);
        CloseHandle(h);
        EXPECT_GT(room, 0u);
        EXPECT_GT(margin, 0u);
        EXPECT_EQ(without_progress(o.out), "pav-format: formatting /dev/dov0: " + f.line +
                                               "\npav-format: /dev/dov0 formatted\npav-format: /dev/dov0 attached\n" +
                                               sparse_room_line("/dev/dov0", room, margin))
            << o.out;
        EXPECT_EQ(o.err, "");
    }
}

// Sectors of a size the store does not take: the card formats them (pav-format asks only for the
// sizes the driver attaches, so this process asks as it would), the driver does not attach them.
TEST_F(StoreReasonsTest, SectorsTheDriverDoesNotTakeAreSaidInWordsAtAttach) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(format({"-q", "dov0"}).status, 0) << "the map written, the card formatted";
    sim::win32::use_socket(machine_.socket());
    HANDLE h = open_node("\\\\.\\dov0", _O_RDWR);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    unsigned char capacity[48] = {};
    ASSERT_EQ(node_ioctl(h, PAV_IOCTL_GET_CAPACITY, capacity), 0);
    uint64_t rated = 0;
    std::memcpy(&rated, capacity + 32, sizeof rated);
    unsigned char request[56] = {};
    const uint32_t sector = 520, type = 1;
    const uint64_t sectors = rated / sector;
    std::memcpy(request, &sector, 4);
    std::memcpy(request + 4, &type, 4);
    std::memcpy(request + 8, &sectors, 8);
    request[33] = 1;  // fast rescan
    ASSERT_EQ(node_ioctl(h, PAV_IOCTL_FORMAT, request), 0);
    uint32_t id = 0;
    std::memcpy(&id, request + 52, 4);
    card_status status{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(status.state == state_detached && status.words[1] == id)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the format did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(query_card_status(h, &status), 0);
    }
    CloseHandle(h);
    ASSERT_EQ(status.words[2], 0u) << "the format was done";
    program_outcome attach = card({"attach", "dov0"});
    EXPECT_EQ(attach.status, 1);
    EXPECT_EQ(attach.err,
              "pav-card: /dev/dov0 does not attach: it was formatted with a sector size this driver cannot attach\n");
    EXPECT_EQ(disks(), 0u);
}

TEST_F(StoreReasonsTest, AFailedCardSaysSoAndNeverAsksForAFormat) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(format({"-q", "--attach", "dov0"}).status, 0);
    // A NAND sensor past the card's limit: its channel fails under the attached store.
    program_outcome heat = machine_.run(
        velkor_sim_program, {"--state", machine_.state(), "--fault", "0 heat node=[1,1] set=a index=2 to=850 rate=1000"});
    ASSERT_EQ(heat.status, 0) << heat.err;
    ASSERT_TRUE(logged_within("Failing channel (65536)")) << machine_.log();

    const std::string failure = "the card is in a hardware failure state (a NAND temperature past its limit)";
    program_outcome detach = card({"detach", "dov0"});
    EXPECT_EQ(detach.status, 1) << "the metadata were not saved";
    EXPECT_EQ(detach.out, "");
    // What the save could not do, not the error a failed card's refusal carries (no memory ran
    // out).
    EXPECT_EQ(detach.err, "pav-card: /dev/dov0 detached, but its metadata were not saved: the card had failed, so "
                          "they could not be written to it: " + failure +
                              ". Its next attach rebuilds them from the log (a rescan)\n");

    program_outcome attach = card({"attach", "dov0"});
    EXPECT_EQ(attach.status, 1);
    EXPECT_EQ(attach.err, "pav-card: /dev/dov0 does not attach: " + failure + "\n");
    EXPECT_EQ(attach.err.find("pav-format"), std::string::npos) << "a format would lose the card's data";
    program_outcome again = card({"detach", "dov0"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "pav-card: /dev/dov0 does not detach: " + failure + "\n");

    // A format asked of the failed card is not sent: it would be taken and fail at once.
    const size_t formats = count_of(machine_.log(), "Format thread starting");
    program_outcome formatted = format({"dov0"});
    EXPECT_EQ(formatted.status, 1);
    EXPECT_EQ(formatted.out, "");
    EXPECT_EQ(formatted.err, "pav-format: /dev/dov0 cannot be formatted: " + failure + ", from before this request\n");
    EXPECT_EQ(count_of(machine_.log(), "Format thread starting"), formats);
}

TEST_F(StoreReasonsTest, NoRescanAfterAPowerCutSaysTheSavedMetadataDoNotLoad) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(format({"-q", "--attach", "dov0"}).status, 0);
    // The driver's own automatic attach (1): after a cut it refuses a rescan, and the card waits.
    ASSERT_EQ(machine_.stop(), 0);
    const std::string registry = machine_.state() + "/registry.txt";
    std::string text = read_file(registry);
    const std::string line = "\"AUTO_ATTACH\"=dword:00000002\n";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    text.replace(text.find(line), line.size(), "\"AUTO_ATTACH\"=dword:00000001\n");
    std::ofstream(registry, std::ios::binary) << text;
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(machine_.wait_for_disk(), "");
    {
        // Writes the log takes past the saved metadata, flushed: only a rescan finds them.
        sim::machine::DiskClient client;
        uint64_t disk = 0, bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client.connect(machine_.socket()) && client.open("dov0", &disk, &bytes, &sector)) << client.error();
        std::vector<unsigned char> data(1 << 20, 0x5A);
        ASSERT_TRUE(client.write(disk, 0, data.data(), (uint32_t)data.size())) << client.error();
        ASSERT_TRUE(client.flush(disk)) << client.error();
        client.close(disk);
    }
    machine_.cut_power();
    start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(disks(), 0u) << "the automatic attach refused to rescan";

    program_outcome refused = card({"--no-rescan", "attach", "dov0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "pav-card: /dev/dov0 does not attach: the saved metadata do not load (the card did not stop cleanly), and "
              "--no-rescan refused to rebuild them from the log\n");

    // Offline: the store attaches, its disk does not appear until the next attach.
    program_outcome offline = card({"--offline", "attach", "dov0"});
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(offline.out, "pav-card: /dev/dov0 attached, its disks offline (`pav-card detach /dev/dov0` and `pav-card "
                           "attach /dev/dov0` bring them online)\n");
    EXPECT_EQ(disks(), 0u) << "attached offline";
    EXPECT_EQ(card({"attach", "dov0"}).err, "pav-card: /dev/dov0 is attached already\n");
    program_outcome detach = card({"detach", "dov0"});
    EXPECT_EQ(detach.status, 0) << detach.err;
    EXPECT_EQ(detach.out, "pav-card: /dev/dov0 detached\n");
    EXPECT_EQ(card({"attach", "dov0"}).status, 0);
    EXPECT_EQ(disks(), 1u);
}

TEST_F(StoreReasonsTest, AReadOnlyAttachReadsEverythingAndWritesNothing) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(format({"-q", "--attach", "dov0"}).status, 0);
    ASSERT_EQ(machine_.wait_for_disk(), "");
    constexpr uint32_t length = 4 << 20;
    std::vector<unsigned char> data(length);
    for (uint32_t i = 0; i < length; i++) data[i] = (unsigned char)(i * 7 + i / 4096);
    sim::machine::DiskClient client;
    uint64_t disk = 0, bytes = 0;
    uint32_t sector = 0;
    ASSERT_TRUE(client.connect(machine_.socket()) && client.open("dov0", &disk, &bytes, &sector)) << client.error();
    ASSERT_TRUE(client.write(disk, 1 << 20, data.data(), length)) << client.error();
    ASSERT_TRUE(client.flush(disk)) << client.error();
    client.close(disk);
    ASSERT_EQ(card({"detach", "dov0"}).status, 0);

    const std::string media = machine_.state() + "/card0.media";
    const uint64_t before = digest_of(media);
    ASSERT_NE(before, 0u);
    program_outcome attach = card({"--read-only", "attach", "dov0"});
    ASSERT_EQ(attach.status, 0) << attach.err;
    EXPECT_EQ(attach.out, "pav-card: /dev/dov0 attached read-only\n");
    ASSERT_EQ(machine_.wait_for_disk(), "");
    sim::machine::DiskClient reader;
    ASSERT_TRUE(reader.connect(machine_.socket()) && reader.open("dov0", &disk, &bytes, &sector)) << reader.error();
    std::vector<unsigned char> back(length);
    ASSERT_TRUE(reader.read(disk, 1 << 20, back.data(), length)) << reader.error();
    EXPECT_TRUE(back == data) << "every sector as written";
    // Sectors never written read zeros, to the disk's last.
    const uint32_t edge = 1 << 20;
    ASSERT_GT(bytes, (uint64_t)edge + (1 << 20) + length);
    for (uint64_t at : {(uint64_t)0, bytes - edge}) {
        std::vector<unsigned char> unwritten(edge, 0xA5);
        ASSERT_TRUE(reader.read(disk, at, unwritten.data(), edge)) << reader.error() << " at " << at;
        EXPECT_EQ(std::count(unwritten.begin(), unwritten.end(), 0), (long)edge) << "at " << at;
    }
    EXPECT_FALSE(reader.write(disk, 0, data.data(), 4096)) << "a write is refused";
    EXPECT_TRUE(reader.flush(disk)) << reader.error();
    reader.close(disk);
    program_outcome detach = card({"detach", "dov0"});
    EXPECT_EQ(detach.status, 0) << detach.err;
    EXPECT_EQ(digest_of(media), before) << "the card's media as they were";

    // Nothing was lost either: the next attach loads the metadata the last clean detach saved.
    const size_t loads = count_of(machine_.log(), "Found metadata in EBs");
    ASSERT_EQ(card({"attach", "dov0"}).status, 0);
    EXPECT_EQ(count_of(machine_.log(), "Found metadata in EBs"), loads + 1);
    EXPECT_EQ(card({"--read-only", "attach", "dov0"}).err, "pav-card: /dev/dov0 is attached already\n");
}

// A blank card of the default size takes seconds to format (every block filled and erased first):
// time for the interruptions to come while it runs.
TEST_F(StoreReasonsTest, AnInterruptedFormatGoesOnAndSaysSo) {
    const std::string socket = machine_.socket();
    for (int interruptions : {1, 2}) {
        SCOPED_TRACE(interruptions);
        const std::string out = machine_.base() + "/interrupted" + std::to_string(interruptions) + ".out";
        const std::string err = machine_.base() + "/interrupted" + std::to_string(interruptions) + ".err";
        machine_.stop();
        std::remove((machine_.state() + "/card0.media").c_str());  // a blank card again
        ASSERT_EQ(machine_.start({"--cards", "1"}, "machine" + std::to_string(++starts_)), "");
        const size_t formats_ended = count_of(machine_.log(), "Format thread exiting");
        pid_t pid = spawn_program(pavformat_program, {"--attach", "dov0"}, out, err,
                                  [&] { ::setenv("VELKOR_SIM_SOCKET", socket.c_str(), 1); });
        // Once the format runs (its first progress line), Ctrl+C.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (read_file(out).find("formatting /dev/dov0") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(err);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The second Ctrl+C once the first was answered, as a user presses it again: two sent
        // together may reach the process as one (a signal pending is not queued twice).
        for (int i = 0; i < interruptions; i++) {
            ::kill(pid, SIGINT);
            if (i + 1 < interruptions) {
                while (read_file(err).find("cannot be interrupted") == std::string::npos) {
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(err);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (interruptions == 1) {
            // A format moves the card through the attach states without attaching it: busy, not
            // "attached already".
            program_outcome busy = card({"attach", "dov0"});
            EXPECT_EQ(busy.status, 1);
            EXPECT_EQ(busy.err, "pav-card: /dev/dov0 does not attach: it is busy: a format, another attach or raw access "
                                "holds it\n");
        }
        int status = wait_status_or_kill(pid, machine_program::boot_seconds);
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "ended by a signal";
        const std::string said = read_file(err);
        EXPECT_NE(said.find("pav-format: the format of /dev/dov0 cannot be interrupted; it goes on to its end"),
                  std::string::npos)
            << said << "\nstatus " << status << "\nout:\n" << read_file(out) << "\nlog:\n" << machine_.log();
        if (interruptions == 1) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << said;
            EXPECT_NE(read_file(out).find("pav-format: /dev/dov0 attached\n"), std::string::npos);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(said.find("pav-format: not waiting: the format of /dev/dov0 goes on in the card, and the card is "
                            "not attached after it\n"),
                  std::string::npos)
            << said;
        // The format goes on to its end, and gives the card back.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (count_of(machine_.log(), "Format thread exiting") == formats_ended || status_now().state != state_detached) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the format did not go on to its end";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(machine_.log().find("Format operation failed"), std::string::npos);
        program_outcome attach = card({"attach", "dov0"});
        EXPECT_EQ(attach.status, 0) << attach.err;
    }
}

// A size whose bytes do not fit 64 bits is a mistake of the command line, not a size the card
// refuses with a byte count that wrapped, nor a text that is no number: it is too large, whether
// its digits, its suffix or its sectors take it to 2^64 bytes or past.
TEST_F(StoreReasonsTest, ASizeWhoseBytesOverflowIsRefusedAsTooLarge) {
    auto too_large = [](const std::string& size, const std::string& unit) {
        return "pav-format: the size \"" + size + "\" is too large: " + unit + "2^64 bytes or more\n";
    };
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const row rows[] = {
        {{"-n", "36028797018963968", "dov0"}, too_large("36028797018963968", "in sectors of 512 bytes, ")},  // 2^64
        {{"-n", "36028797018964968", "dov0"}, too_large("36028797018964968", "in sectors of 512 bytes, ")},
        {{"-n", "4503599627370496", "-s", "4096", "dov0"}, too_large("4503599627370496", "in sectors of 4096 bytes, ")},
        {{"-n", "18446744073709551615", "dov0"}, too_large("18446744073709551615", "in sectors of 512 bytes, ")},
        {{"-n", "18446744073709551616", "dov0"}, too_large("18446744073709551616", "in sectors of 512 bytes, ")},
        {{"-n", "16777216T", "dov0"}, too_large("16777216T", "")},  // 2^64
        {{"-n", "17000000T", "dov0"}, too_large("17000000T", "")},
        {{"-n", "99999999999999999999K", "dov0"}, too_large("99999999999999999999K", "")},
    };
    for (const row& r : rows) {
        program_outcome o = format(r.args);
        EXPECT_EQ(o.status, 2) << r.args[1];
        EXPECT_EQ(o.err, r.err);
    }
    // The largest sizes that fit are no mistake of the command line: the card is asked (no
    // machine runs here, so the open fails).
    for (const char* size : {"36028797018963967", "16777215T"}) {
        program_outcome largest = format({"-n", size, "dov0"});
        EXPECT_EQ(largest.status, 1) << largest.err;
        EXPECT_NE(largest.err.find("pav-format: cannot open /dev/dov0"), std::string::npos) << largest.err;
    }
}

// A detach asked while another request holds the card says so in words, from pav-card and from
// pav-format alike; the detach under way is slowed by the card's flush reports.
TEST_F(StoreReasonsTest, ADetachWhileAnotherHoldsTheCardSaysSo) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(format({"-q", "--attach", "dov0"}).status, 0);
    program_outcome slow = machine_.run(
        velkor_sim_program, {"--state", machine_.state(), "--fault", "0 delay_report kind=flush ms=400 times=always"});
    ASSERT_EQ(slow.status, 0) << slow.err;

    const std::string out = machine_.base() + "/first.out";
    const std::string err = machine_.base() + "/first.err";
    const std::string socket = machine_.socket();
    pid_t first = spawn_program(pavcard_program, {"detach", "dov0"}, out, err,
                                [&socket] { ::setenv("VELKOR_SIM_SOCKET", socket.c_str(), 1); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status_now().state != state_detaching && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string held = "another request holds the card: a detach of it is under way\n";
    program_outcome second = card({"detach", "dov0"});
    program_outcome formatted = format({"--detach", "dov0"});
    EXPECT_EQ(wait_exit_code(first, 120), 0) << read_file(err);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "pav-card: /dev/dov0 does not detach: " + held);
    EXPECT_EQ(formatted.status, 1);
    EXPECT_EQ(formatted.err, "pav-format: /dev/dov0 cannot be formatted now: " + held);
    EXPECT_EQ(disks(), 0u) << "the first detach took the disk down";
}
