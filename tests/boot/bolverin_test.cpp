// bolverin against control devices the test scripts (cards in any state, attaches that report
// any progress or fail), a scripted keyboard and a frozen machine clock that only the program's
// own waits move: a 15 s countdown takes no real time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "boot_check/bolverin.h"
#include "sim/kernel/registry_control.h"
#include "sim/native/control.h"
#include "tests/boot/boot_screen.h"
#include "tests/support/kernel_fixture.h"

namespace {

// The driver's Parameters key that holds the gate values. SetUp writes AUTO_ATTACH 1 here before
// each test, so the program goes on to look for cards unless a test closes the gate.
const std::string parameters = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\strovane\\Parameters";

// One scripted control device, which open finds under \DosDevices\dov followed by its number.
// add_card overrides the defaults, deriving bus, slot and serial from the number. The flags make
// single requests fail, so tests can see how the program leaves such a card out.
struct fake_card {
    ULONG number = 0;
    // The PCI location request returns bus and slot, and the device information request returns
    // serial. The program shows them as [bus-slot-serial-0]; for example bus 3, slot 0 and serial
    // SN0 show as [3-0-SN0-0].
    UCHAR bus = 3;
    UCHAR slot = 0;
    std::string serial = "SN";
    // The state GET_STATUS reports outside a scripted attach. The tests expect cards in state 1 to
    // be listed and cards in state 6 not to be. A successful attach sets 6, so an attached card is
    // not due again.
    ULONG state = 1;
    // Reported in byte 36 of the status reply; a card with it set is listed but never attached.
    bool minimal = false;
    // status_fails makes GET_STATUS fail, channels_fail makes GET_CHANNEL_COUNT fail after it has
    // written its count, and refuses_events makes every BOOT_CHECK_EVENT fail; all three fail with
    // the same error status.
    bool status_fails = false;
    bool channels_fail = false;
    bool refuses_events = false;
    // The attach: the status each query returns while it runs ({state, progress}); the attach
    // returns with `attach_status` once every one of them has been asked for.
    std::vector<std::pair<ULONG, LONG>> progress;
    // Returned by the ATTACH request once its wait ends; only a success status moves the card to
    // state 6.
    NTSTATUS attach_status = STATUS_SUCCESS;
};

// One event the device accepted: the number of the card that received it, which need not be the
// card the text is about, the level from byte 0 of the request, and the text from byte 8.
struct sent_event {
    ULONG card;
    int level;
    std::string text;
    uint64_t time;  // machine time
};

// Serves the program's device opens and control requests once SetUp installs it with use_devices.
// One mutex guards the public counters and the attach bookkeeping. An ATTACH request waits on
// changed_ with that mutex released, so GET_STATUS requests arriving meanwhile can walk the card's
// progress script and wake the attach.
class FakeDevices : public sim::native::Devices {
  public:
    // SetUp reserves room for 512 cards, so the references add_card returns and the card pointers
    // open hands out stay valid while tests add up to 256 cards.
    std::vector<fake_card> cards;
    std::vector<sent_event> events;
    // Every name in request order, found or not. The gate test clears it before each run and reads
    // an empty list as the program never having looked for cards.
    std::vector<std::string> opened;  // every name asked for
    // Counts ATTACH requests, failed ones included.
    int attaches = 0;
    // Opens minus closes; TearDown expects it back at zero.
    int open_now = 0;

    // Returns the matching card itself as the device, which control receives back and casts. A
    // name matching no card fails with STATUS_OBJECT_NAME_NOT_FOUND but is still recorded in
    // opened.
    NTSTATUS open(const std::string& name, void** device) override {
        std::lock_guard<std::mutex> g(mutex_);
        opened.push_back(name);
        for (fake_card& c : cards) {
            if (name == "\\DosDevices\\dov" + std::to_string(c.number)) {
                *device = &c;
                open_now++;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }

    // Only balances the count; which device is closed is not checked.
    void close(void*) override {
        std::lock_guard<std::mutex> g(mutex_);
        open_now--;
    }

    // A request counts as one of the known ones only when its code and both buffer lengths equal
    // what ctl_code_of gives for that request number. A right code with a wrong size therefore
    // ends at ADD_FAILURE. Input and output share the one buffer, so each reply overwrites the
    // request in place.
    NTSTATUS control(void* device, ULONG code, void* buffer, ULONG input_length, ULONG output_length,
                     ULONG_PTR*) override {
        auto* c = (fake_card*)device;
        auto* bytes = (UCHAR*)buffer;
        auto is = [&](uint32_t number) {
            uint32_t size = 0;
            return bolverin::ctl_code_of(number, &size) == code && size == input_length && size == output_length;
        };
        // A unique_lock rather than a lock_guard, because the ATTACH branch hands it to the
        // condition variable's wait.
        std::unique_lock<std::mutex> g(mutex_);
        if (is(bolverin::PAV_IOCTL_GET_CHANNEL_COUNT)) {
            // The count of 1 is written even when channels_fail makes the request fail.
            ULONG one = 1;
            std::memcpy(bytes, &one, 4);
            return c->channels_fail ? (NTSTATUS)0xC0000184 : STATUS_SUCCESS;
        }
        if (is(bolverin::PAV_IOCTL_GET_DEVICE_INFO)) {
            // The request's first ULONG must be zero. The reply is then filled with fixed bytes,
            // and with the identity and the card's serial at fixed offsets, each copy bounded to
            // 129 bytes.
            EXPECT_EQ(*(ULONG*)bytes, 0u);
            bytes[295] = 3;
            std::strncpy((char*)bytes + 37, "IDENTITY", 129);
            std::strncpy((char*)bytes + 166, c->serial.c_str(), 129);
            bytes[897] = 0;
            bytes[898] = 1;
            return STATUS_SUCCESS;
        }
        if (is(bolverin::PAV_IOCTL_GET_PCI_LOCATION)) {
            // The bus goes in byte 0 and the slot in byte 3 of the reply.
            bytes[0] = c->bus;
            bytes[3] = c->slot;
            return STATUS_SUCCESS;
        }
        if (is(bolverin::PAV_IOCTL_GET_FORMAT_INFO)) {
            // Format version 1 in the first two bytes.
            USHORT version = 1;
            std::memcpy(bytes, &version, 2);
            return STATUS_SUCCESS;
        }
        if (is(bolverin::PAV_IOCTL_GET_STATUS)) {
            if (c->status_fails) {
                return (NTSTATUS)0xC0000184;
            }
            // Outside a scripted attach, the reply carries the card's state and a progress of -1.
            ULONG state = c->state;
            LONG progress = -1;
            // While this card's ATTACH waits, each query takes the next scripted step and advances
            // asked_ up to the script's length; after that the last step repeats. For {{2, 50},
            // {5, 50}} the queries answer (2, 50), then (5, 50), then (5, 50) again. asked_ stops
            // at 2, which releases the attach.
            if (attaching_.count(c) != 0 && !c->progress.empty()) {
                size_t& at = asked_[c];
                auto step = c->progress[std::min(at, c->progress.size() - 1)];
                if (at < c->progress.size()) {
                    at++;
                }
                state = step.first;
                progress = step.second;
                // Wakes the waiting attach so it can check whether every step has been asked for.
                changed_.notify_all();
            }
            // The reply holds the state at byte 4, the progress at byte 12 and the minimal flag at
            // byte 36.
            std::memcpy(bytes + 4, &state, 4);
            std::memcpy(bytes + 12, &progress, 4);
            bytes[36] = c->minimal ? 1 : 0;
            return STATUS_SUCCESS;
        }
        if (is(bolverin::PAV_IOCTL_ATTACH)) {
            // Marks the card as attaching, then waits up to 20 s of real time until every scripted
            // step has been queried. With no script the length is 0 and the wait ends at once.
            // asked_ is never reset, so a card's script is walked only once per test.
            EXPECT_EQ(*(ULONG*)bytes, 0u);
            attaches++;
            attaching_.insert(c);
            changed_.wait_for(g, std::chrono::seconds(20), [&] { return asked_[c] >= c->progress.size(); });
            attaching_.erase(c);
            // Only a success moves the card to state 6; a failed attach leaves its state as it
            // was.
            if (NT_SUCCESS(c->attach_status)) {
                c->state = 6;
            }
            return c->attach_status;
        }
        if (is(bolverin::PAV_IOCTL_BOOT_CHECK_EVENT)) {
            // A refused event fails with the same status as the other failures. The program then
            // tries another open device, as AnEventGoesToTheNextDeviceWhenOneRefusesIt expects.
            if (c->refuses_events) {
                return (NTSTATUS)0xC0000010;
            }
            // Byte 255 must be zero, so the text read from byte 8 is terminated within the buffer.
            // The recorded time is machine time, which the frozen clock moves only through the
            // program's waits.
            EXPECT_EQ(bytes[255], 0);
            events.push_back({c->number, bytes[0], std::string((char*)bytes + 8), sim::kernel::machine_time()});
            return STATUS_SUCCESS;
        }
        // Any other request fails the test and is refused.
        ADD_FAILURE() << "unexpected request 0x" << std::hex << code;
        return (NTSTATUS)0xC0000010;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<fake_card*> attaching_;
    std::map<fake_card*, size_t> asked_;
};

// Runs the program against FakeDevices on a frozen machine clock. Each test scripts cards and keys
// and runs the program once or more. It then checks the screen, the events, the recorded native
// calls and the device counters.
class Bolverin : public KernelTest {
  protected:
    sim::kernel::machine_config machine() const override {
        sim::kernel::machine_config c;
        c.clock_rate = 0;  // frozen: the program's waits move it
        return c;
    }
    // Native state is reset before the devices are installed. AUTO_ATTACH 1 opens the gate that
    // the program checks before it looks for cards.
    void SetUp() override {
        KernelTest::SetUp();
        sim::native::reset();
        devices_.cards.reserve(512);
        sim::native::use_devices(&devices_);
        sim::kernel::registry_set_dword(parameters, "AUTO_ATTACH", 1);
    }
    // Detaches the devices, then fails the test if the program left any of them open.
    void TearDown() override {
        sim::native::use_devices(nullptr);
        EXPECT_EQ(devices_.open_now, 0) << "control devices left open";
        KernelTest::TearDown();
    }

    // The bus is 3 plus the number, stored in a UCHAR, so card 255 gets bus 2. The slot is the
    // number, and the serial is SN followed by it. The returned reference points into cards and
    // stays valid because SetUp reserved room for 512.
    fake_card& add_card(ULONG number, ULONG state = 1) {
        fake_card c;
        c.number = number;
        c.bus = (UCHAR)(3 + number);
        c.slot = (UCHAR)number;
        c.serial = "SN" + std::to_string(number);
        c.state = state;
        devices_.cards.push_back(c);
        return devices_.cards.back();
    }

    // Runs the program; its exit status.
    NTSTATUS run() {
        // Machine time at the start, used by seconds_taken and by the event time checks.
        started_at_ = sim::kernel::machine_time();
        return sim::native::run_program([] { bolverin::NtProcessStartup(nullptr); });
    }
    // Dividing by 1e7 reads machine time as 100 ns ticks, giving the seconds the countdown checks
    // use.
    double seconds_taken() const { return (double)(sim::kernel::machine_time() - started_at_) / 1e7; }

    // The texts of all accepted events, in the order they arrived.
    std::vector<std::string> event_texts() const {
        std::vector<std::string> texts;
        for (const sent_event& e : devices_.events) {
            texts.push_back(e.text);
        }
        return texts;
    }
    // Exact matches only: an event with extra text, such as a trailing newline, does not count.
    size_t count_events(const std::string& text) const {
        size_t n = 0;
        for (const sent_event& e : devices_.events) {
            n += e.text == text;
        }
        return n;
    }
    // Whether any recorded native call equals the string exactly.
    static bool called(const std::string& call) {
        for (const std::string& c : sim::native::calls()) {
            if (c == call) {
                return true;
            }
        }
        return false;
    }

    FakeDevices devices_;
    uint64_t started_at_ = 0;
};

// Each case restores AUTO_ATTACH 1 and clears the other two values before applying its own change,
// so only that change decides the outcome. Whether any device was opened shows whether the program
// passed the gate. Card 0 is in state 6, so an open gate yields just the three events of a run
// that finds nothing due. A closed gate yields no event and an empty screen.
TEST_F(Bolverin, TheGateEndsTheProgramBeforeItLooksForCards) {
    struct gate_case {
        const char* what;
        std::function<void()> set;
        bool runs;
    };
    const gate_case cases[] = {
        {"AUTO_ATTACH 1", [] {}, true},
        {"nothing set", [] { sim::kernel::registry_delete_value(parameters, "AUTO_ATTACH"); }, true},
        {"AUTO_ATTACH 0", [] { sim::kernel::registry_set_dword(parameters, "AUTO_ATTACH", 0); }, false},
        {"AUTO_ATTACH 2", [] { sim::kernel::registry_set_dword(parameters, "AUTO_ATTACH", 2); }, false},
        {"WIN_ENABLE_CHECK_DRIVE 0", [] { sim::kernel::registry_set_dword(parameters, "WIN_ENABLE_CHECK_DRIVE", 0); },
         false},
        {"WIN_ENABLE_CHECK_DRIVE 1", [] { sim::kernel::registry_set_dword(parameters, "WIN_ENABLE_CHECK_DRIVE", 1); },
         true},
        {"BYPASS_ECC 1", [] { sim::kernel::registry_set_dword(parameters, "BYPASS_ECC", 1); }, false},
        {"BYPASS_ECC 0", [] { sim::kernel::registry_set_dword(parameters, "BYPASS_ECC", 0); }, true},
        // Values that cannot be read as a REG_DWORD of 4 bytes leave the gate open.
        {"AUTO_ATTACH \"2\" as text", [] { sim::kernel::registry_set_string(parameters, "AUTO_ATTACH", "2"); }, true},
        {"AUTO_ATTACH 2 in 8 bytes",
         [] { sim::kernel::registry_set(parameters, "AUTO_ATTACH", REG_DWORD, {2, 0, 0, 0, 0, 0, 0, 0}); }, true},
        {"AUTO_ATTACH 2 in 2 bytes", [] { sim::kernel::registry_set(parameters, "AUTO_ATTACH", REG_DWORD, {2, 0}); },
         true},
    };
    add_card(0, 6);
    for (const gate_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::kernel::registry_set_dword(parameters, "AUTO_ATTACH", 1);
        sim::kernel::registry_delete_value(parameters, "WIN_ENABLE_CHECK_DRIVE");
        sim::kernel::registry_delete_value(parameters, "BYPASS_ECC");
        c.set();
        // Resets the native record, so the screen and the calls hold only this case's run.
        sim::native::reset();
        devices_.opened.clear();
        devices_.events.clear();
        EXPECT_EQ(run(), STATUS_SUCCESS);
        EXPECT_EQ(!devices_.opened.empty(), c.runs);
        if (c.runs) {
            EXPECT_EQ(event_texts(), (std::vector<std::string>{"bolverin: starting", "bolverin: no unattached drives found",
                                                               "bolverin: stopping"}));
        } else {
            EXPECT_TRUE(devices_.events.empty());
            EXPECT_EQ(sim::native::screen(), "");
        }
    }
}

// Cards 0, 2 and 3 are due and listed two to a line; card 1, in state 6, is not. Space at 5500 ms
// ends the countdown at 14 seconds. Card 0's steps show 5% and then 60% (20 + 80 x 50 / 100), and
// card 2's step shows 10%. Card 3 has no script, so its attach returns at once.
TEST_F(Bolverin, ListsTwoCardsALineCountsDownAttachesAndRestarts) {
    add_card(0).progress = {{2, 50}, {5, 50}};
    add_card(1, 6);  // stopped cleanly: not listed
    add_card(2).progress = {{4, 0}};
    add_card(3);
    sim::native::set_keyboards(1);
    sim::native::press_key(0x39, 5500);  // Space 2.5 s into the countdown (after the 3 s wait)
    EXPECT_EQ(run(), STATUS_SUCCESS);
    std::string screen = sim::native::screen();
    EXPECT_NE(screen.find("The following Velkors were improperly shut down [bus-slot-serial#-controller#]:\n\n"
                          "[3-0-SN0-0], [5-2-SN2-0]\n[6-3-SN3-0]\n\n"
                          "The Tavrin Corvane Check Drive Utility must perform a consistency check\non the devices. "
                          "This is required for proper operation and may take\nseveral minutes to complete.\n\n"
                          "\rStarting check in 15 seconds - press ESC to skip. "
                          "\rStarting check in 15 seconds - press ESC to skip. "
                          "\rStarting check in 14 seconds - press ESC to skip. \r"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("5%-[3-0-SN0-0] "), std::string::npos) << screen;
    EXPECT_NE(screen.find("60%-[3-0-SN0-0] "), std::string::npos) << screen;
    EXPECT_NE(screen.find("10%-[5-2-SN2-0] "), std::string::npos) << screen;
    EXPECT_NE(screen.find("100%-[3-0-SN0-0] 100%-[5-2-SN2-0] 100%-[6-3-SN3-0] "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n\nConsistency check finished.\n\nThe system is now restarting...\n"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("Failed to send event"), std::string::npos) << screen;
    EXPECT_EQ(devices_.attaches, 3);

    std::vector<std::string> expected = {
        "bolverin: starting",
        "bolverin: The following Velkors were improperly shut down [bus-slot-serial#-controller#]:\n\n",
        "bolverin: [3-0-SN0-0]",
        "bolverin: [5-2-SN2-0]",
        "bolverin: [6-3-SN3-0]",
        "bolverin: starting attach for [3-0-SN0-0] ",
        "bolverin: starting attach for [5-2-SN2-0] ",
        "bolverin: starting attach for [6-3-SN3-0] ",
    };
    std::vector<std::string> texts = event_texts();
    // After the eight opening events come at least the three 100% lines, rebooting and stopping.
    ASSERT_GE(texts.size(), expected.size() + 5);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + (long)expected.size()), expected);
    // Each card's end is told to the log once, however many passes show it; the last event goes
    // before the devices close for the restart.
    for (const char* card : {"[3-0-SN0-0] ", "[5-2-SN2-0] ", "[6-3-SN3-0] "}) {
        EXPECT_EQ(count_events(std::string("bolverin: 100%-") + card), 1u) << card;
    }
    EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
              (std::vector<std::string>{"bolverin: rebooting", "bolverin: stopping"}));
    // Level 1 only for the listing's heading and its per-card lines; every other event is level 0.
    for (const sent_event& e : devices_.events) {
        EXPECT_EQ(e.level, e.text.find("The following") != std::string::npos || e.text.find("bolverin: [") == 0 ? 1 : 0)
            << e.text;
    }

    std::vector<std::string> calls = sim::native::calls();
    // The index of a call's first occurrence, or the list's size when the call is absent. The last
    // check therefore also proves the shutdown call was made.
    auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("boot-good 1"), at("privilege 19 on"));
    EXPECT_LT(at("privilege 19 on"), at("shutdown reboot"));
    EXPECT_LT(at("shutdown reboot"), (long)calls.size());
    EXPECT_TRUE(called("execution-state 0x80000003"));
}

// One due card and no keyboard: the wording is singular and the countdown runs to its end.
TEST_F(Bolverin, OneCardIsListedAloneAndTheCountdownRunsOutWithoutAKeyboard) {
    add_card(0);
    EXPECT_EQ(run(), STATUS_SUCCESS);
    std::string screen = sim::native::screen();
    EXPECT_NE(screen.find("The following Velkor was improperly shut down [bus-slot-serial#-controller#]:\n\n"
                          "[3-0-SN0-0]\n\nThe Tavrin Corvane Check Drive Utility must perform a consistency check\n"
                          "on the device. "),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\rStarting check in 2 seconds - press ESC to skip. "
                          "\rStarting check in 1 second - press ESC to skip. \r"),
              std::string::npos)
        << screen;
    EXPECT_EQ(count_events("bolverin: The following Velkor was improperly shut down [bus-slot-serial#-controller#]:\n\n"),
              1u);
    // 3 s after the listing, then the countdown of about 15 s.
    uint64_t attach_time = 0;
    // Keeps the time of the last event that starts an attach.
    for (const sent_event& e : devices_.events) {
        if (e.text.rfind("bolverin: starting attach", 0) == 0) {
            attach_time = e.time;
        }
    }
    double attach_at = (double)(attach_time - started_at_) / 1e7;
    EXPECT_GE(attach_at, 18.0);
    EXPECT_LT(attach_at, 21.0);  // each second counted after more than 1000 ms of 100 ms waits
    EXPECT_TRUE(sim::native::reboot_requested());
}

// Escape is pressed at 4000 ms on the second of two keyboards. The check is skipped, nothing is
// attached and no restart is asked for. The run ends within 8 s of machine time, well short of the
// 18 s or more a full countdown takes.
TEST_F(Bolverin, EscapeSkipsTheCheckAndTheBootGoesOn) {
    add_card(0);
    sim::native::set_keyboards(2);
    sim::native::press_key(0x01, 4000, 1);  // on the second keyboard
    EXPECT_EQ(run(), STATUS_SUCCESS);
    std::string screen = sim::native::screen();
    EXPECT_NE(screen.find("\rSkipping Velkor consistency check...                     \n"), std::string::npos)
        << screen;
    EXPECT_EQ(devices_.attaches, 0);
    EXPECT_FALSE(sim::native::reboot_requested());
    EXPECT_EQ(count_events("bolverin: skipping Velkor consistency check...                     \n"), 1u);
    EXPECT_EQ(event_texts().back(), "bolverin: stopping");
    EXPECT_LT(seconds_taken(), 8.0);
    // A keyboard's read is issued again only after the last one completed.
    EXPECT_LE(sim::native::keyboard_reads(), 2u);
}

TEST_F(Bolverin, AFailedAttachStopsTheRestartAndTheOtherCardsFinish) {
    // Card 0's attach fails after its one step, while card 1 walks two steps and succeeds. The
    // screen shows the error before card 1's 100%. That single failure keeps the program from
    // asking for a restart.
    fake_card& failing = add_card(0);
    failing.progress = {{2, 10}};
    failing.attach_status = (NTSTATUS)0xC0000184;  // -5
    add_card(1).progress = {{5, 10}, {5, 90}};
    sim::native::press_key(0x39);
    sim::native::set_keyboards(1);
    EXPECT_EQ(run(), STATUS_SUCCESS);
    std::string screen = sim::native::screen();
    EXPECT_NE(screen.find("ERROR(-5)-[3-0-SN0-0] 100%-[4-1-SN1-0] "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n\nConsistency check finished.\n\nAn error occurred. Please use the Quenley or pav-attach "
                          "utility to recover\nthe Velkor.\nContinuing with OS boot up...\n"),
              std::string::npos)
        << screen;
    EXPECT_FALSE(sim::native::reboot_requested());
    EXPECT_EQ(count_events("bolverin: ERROR(-5)-[3-0-SN0-0] "), 1u);
    // Events carrying ERROR must be level 2; every other event is compared with itself, so its
    // level is unchecked.
    for (const sent_event& e : devices_.events) {
        EXPECT_EQ(e.level, e.text.find("ERROR") != std::string::npos ? 2 : e.level) << e.text;
    }
    EXPECT_EQ(event_texts().back(), "bolverin: stopping");
}

TEST_F(Bolverin, TheShownPercentageNeverGoesBack) {
    // 5 %, 15 %, then 12 % (shown as 15 %), a state without a percentage, 20 + 80 x 90 / 100 = 92 %.
    add_card(0).progress = {{2, 50}, {4, 50}, {4, 20}, {6, 0}, {5, 90}};
    sim::native::press_key(0x39);
    sim::native::set_keyboards(1);
    EXPECT_EQ(run(), STATUS_SUCCESS);
    std::string screen = sim::native::screen();
    // The percentages shown for card 0, in screen order. The first four come from the five steps,
    // since the step without a percentage adds no new one, and the run ends at 100.
    std::vector<int> shown = percentages_for(screen, "3-0-SN0-0]");
    ASSERT_GE(shown.size(), 5u) << screen;
    EXPECT_EQ(std::vector<int>(shown.begin(), shown.begin() + 4), (std::vector<int>{5, 15, 15, 92}));
    EXPECT_EQ(shown.back(), 100);
}

TEST_F(Bolverin, ACardInMinimalModeIsListedButNotAttached) {
    // The minimal card is listed, yet it gets no attach; with nothing attached there is no restart
    // and no error message. Its event text is the screen line without the newline.
    add_card(0).minimal = true;
    sim::native::press_key(0x39);
    sim::native::set_keyboards(1);
    EXPECT_EQ(run(), STATUS_SUCCESS);
    std::string screen = sim::native::screen();
    EXPECT_NE(screen.find("[3-0-SN0-0] is in minimal mode and cannot be attached.\n"), std::string::npos) << screen;
    EXPECT_EQ(count_events("[3-0-SN0-0] is in minimal mode and cannot be attached."), 1u);
    EXPECT_EQ(devices_.attaches, 0);
    EXPECT_FALSE(sim::native::reboot_requested());
    EXPECT_EQ(screen.find("An error occurred"), std::string::npos) << screen;
}

// Of the four cards, only card 1 is in a due state, and its status fails. The run is therefore the
// same three-event run as with nothing due, and no attach is made.
TEST_F(Bolverin, CardsThatDoNotAnswerAreLeftOut) {
    add_card(0).channels_fail = true;   // dropped: the next card takes its place in the table
    add_card(1).status_fails = true;    // stays in state 10: neither listed nor attached
    add_card(2, 6).refuses_events = true;
    add_card(3, 6);
    EXPECT_EQ(run(), STATUS_SUCCESS);
    std::string screen = sim::native::screen();
    EXPECT_NE(screen.find("Failed to obtain num of channels for dov0\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Failed to query current Velkor (1) status.\n"), std::string::npos) << screen;
    // The table holds dov1, dov2 and dov3; dov1 takes the events (only its status fails).
    EXPECT_EQ(devices_.events.front().card, 1u);
    EXPECT_EQ(event_texts(), (std::vector<std::string>{"bolverin: starting", "bolverin: no unattached drives found",
                                                       "bolverin: stopping"}));
    EXPECT_EQ(devices_.attaches, 0);
}

// dov0 refuses each of the three events. Each refusal is told on the screen, and each event then
// reaches dov1.
TEST_F(Bolverin, AnEventGoesToTheNextDeviceWhenOneRefusesIt) {
    add_card(0, 6).refuses_events = true;
    add_card(1, 6);
    EXPECT_EQ(run(), STATUS_SUCCESS);
    EXPECT_EQ(sim::native::screen(), "Failed to send event for dov0\nFailed to send event for dov0\n"
                                     "Failed to send event for dov0\n");
    ASSERT_EQ(devices_.events.size(), 3u);
    EXPECT_EQ(devices_.events[0].card, 1u);
}

TEST_F(Bolverin, NoCardsAndAFullTable) {
    // With no card, the program asks for 256 names, dov0 to dov255, and shows nothing.
    EXPECT_EQ(run(), STATUS_SUCCESS);
    EXPECT_EQ(sim::native::screen(), "");
    EXPECT_EQ(devices_.opened.size(), 256u);
    EXPECT_EQ(devices_.opened.back(), "\\DosDevices\\dov255");

    // Every name taken, every card due: all listed and attached, one restart.
    for (ULONG n = 0; n < 256; n++) {
        add_card(n);
    }
    // Resets the native record between runs. The device counters are kept, but the first run
    // attached nothing, so attaches counts only this run.
    sim::native::reset();
    sim::native::press_key(0x39);
    sim::native::set_keyboards(1);
    EXPECT_EQ(run(), STATUS_SUCCESS);
    EXPECT_EQ(devices_.attaches, 256);
    EXPECT_EQ(count_events("bolverin: 100%-[2-255-SN255-0] "), 1u);  // bus 3 + 255 in a byte
    EXPECT_TRUE(sim::native::reboot_requested());
}

// Each case makes one step of the restart fail: the token, the privilege or the shutdown call. The
// program shows the matching message, asks for no reboot and still exits with success.
TEST_F(Bolverin, RestartFailuresAreToldAndTheProgramEnds) {
    struct failure_case {
        const char* what;
        sim::native::failures f;
        const char* message;
    };
    const failure_case cases[] = {
        {"token", {.token = true},
         "Failed to obtain system shutdown privilege.\nAfter system startup, please shutdown and restart.\n"},
        {"privilege", {.privilege = true},
         "Call to NtAdjustPrivilegesToken failed.\nAfter system startup, please shutdown and restart.\n"},
        {"shutdown", {.shutdown = true},
         "Call to NtShutdownSystem failed.\nAfter system startup, please shutdown and restart.\n"},
    };
    fake_card& card = add_card(0);
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's successful attach left the card in state 6; setting 1 makes it due
        // again. Its empty script lets each attach return at once.
        card.state = 1;
        sim::native::reset();
        sim::native::set_failures(c.f);
        sim::native::press_key(0x39);
        sim::native::set_keyboards(1);
        EXPECT_EQ(run(), STATUS_SUCCESS);
        std::string screen = sim::native::screen();
        EXPECT_NE(screen.find(c.message), std::string::npos) << screen;
        EXPECT_FALSE(sim::native::reboot_requested());
    }
}

}  // namespace
