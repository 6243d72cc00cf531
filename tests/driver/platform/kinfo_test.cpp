// The kinfo tree as the control interface reaches it: every node type read and written through
// kinfo_user_access with the record and a user data area, the refusals, listings, and the tree's
// own building and removal.

#include <sys/mman.h>

#include <string>
#include <vector>

#include "driver/platform/errno_table.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/version.h"
#include "tests/driver/platform/kinfo_query.h"
#include "tests/support/kernel_fixture.h"

using namespace sim::kernel;

namespace {

// A show that prints statistics and clears them as it reads them, as the devstats nodes do.
struct counters {
    // The statistic the show prints and then resets. A test seeds it with 1000 to tell a real read
    // from a query, since only a real read clears it.
    ULONG reads = 0;
    // Counts calls of the show, so a test can check that each read renders the text once.
    ULONG renders = 0;
};

// The counter is cleared only when kinfo_seq_measure_only says the buffer is being filled for
// real. A sizing pass therefore leaves it alone, which is why querying the node's size clears
// nothing. With reads 1000 the text is "reads 1000\nsecond line\n": 11 + 12 = 23 bytes.
int show_and_clear(void* priv, ULONG direction, kinfo_seq* seq) {
    EXPECT_EQ(direction, KINFO_READ);
    auto* c = (counters*)priv;
    c->renders++;
    kinfo_seq_printf(seq, "reads %u\n", c->reads);
    kinfo_seq_printf(seq, "%s\n", "second line");
    if (!kinfo_seq_measure_only(seq)) {
        c->reads = 0;
    }
    return 0;
}

// Prints as many lines as priv's int says. Each line is 50 bytes, with %05d always giving five
// digits. So 3000 lines make 150000 bytes, well past the first buffer the text is rendered into.
int show_long(void* priv, ULONG, kinfo_seq* seq) {
    for (int i = 0; i < *(int*)priv; i++) {
        kinfo_seq_printf(seq, "line %05d of a text longer than the first buffer\n", i);
    }
    return 0;
}

// A sequence of ints; a negative element makes its show fail.
struct int_sequence {
    // The elements, handed out by position. With an empty vector, start returns null at position 0
    // and the node's text is empty.
    std::vector<int> items;
    // Incremented once per pass by seq_stop. The tests use it to see that both a query and a read
    // ran the whole sequence.
    int stops = 0;
    // Starts as a non-null marker, so a later null shows that stop really stored the end of a full
    // pass.
    void* stopped_at = (void*)1;
};

// Returns the element at the caller's position, or null past the end. The position belongs to the
// caller, not to this struct.
void* seq_start(void* priv, ULONG64* position, kinfo_seq*) {
    auto* s = (int_sequence*)priv;
    return *position < s->items.size() ? &s->items[*position] : nullptr;
}

// Advances the caller's position before indexing. For three items, positions 1 and 2 give elements
// and 3 gives null, which ends the pass.
void* seq_next(void* priv, void*, ULONG64* position) {
    auto* s = (int_sequence*)priv;
    ++*position;
    return *position < s->items.size() ? &s->items[*position] : nullptr;
}

// Records where the pass ended: null after a full pass, or the element whose show failed.
void seq_stop(void* priv, void* element) {
    auto* s = (int_sequence*)priv;
    s->stops++;
    s->stopped_at = element;
}

// A negative element is returned as the error itself. Items {4, -5, 6} make a read fail with -5
// after "4;" was printed, and 6 is never shown.
int seq_show(void*, void* element, kinfo_seq* seq) {
    int v = *(int*)element;
    if (v < 0) {
        return v;
    }
    kinfo_seq_printf(seq, "%d;", v);
    return 0;
}

// Positional initialisation; the order must be start, next, stop, show.
const kinfo_seq_ops int_sequence_ops = {seq_start, seq_next, seq_stop, seq_show};

// Set by doubling_access on each call, so a test can see how many bytes the callback was handed.
ULONG size_seen_by_access = 0;

// Stands in for the plain copy of its variable. A write stores twice the given number and a read
// returns the variable plus one. So writing 21 leaves 42 and reading then gives 43, showing that
// the callback ran in both directions.
int doubling_access(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    auto* v = (ULONG*)variable;
    // The size comes from whichever descriptor carries this direction's data.
    size_seen_by_access = direction == KINFO_WRITE ? write->size : read->size;
    if (direction == KINFO_WRITE) {
        *v = *(ULONG*)write->buffer * 2;
    } else {
        *(ULONG*)read->buffer = *v + 1;
    }
    return 0;
}

// A sequence node made as a publisher makes one: allocated, filled in and linked under the
// tree mutex.
int create_seqfile(kinfo_node* parent, const char* name, const kinfo_seq_ops* ops, void* priv) {
    // Allocation also fails for a name longer than 64 characters (see BuildingAndRemovingTheTree);
    // that is reported here as out of memory too.
    kinfo_node* node = kinfo_node_alloc(KINFO_SEQFILE, name);
    if (node == nullptr) {
        return -KPAV_ENOMEM;
    }
    // Read-only, which is why the query table expects mode 0444 for the sequence node.
    node->mode = KINFO_MODE_RO;
    node->seq_ops = ops;
    node->priv = priv;
    // Linking changes the parent's children, so it happens under the tree lock; the hand-made leaf
    // in BuildingAndRemovingTheTree follows the same order.
    kinfo_lock();
    int rc = kinfo_node_link(parent, node);
    kinfo_unlock();
    // A failed link leaves the node owned by no one, so it is freed here.
    if (rc != 0) {
        kinfo_node_free(node);
    }
    return rc;
}

// Each test starts with the driver's tree initialised and a fresh "test" directory under the
// global root, held in dir_. TearDown removes the whole tree, so nodes a test creates need no
// removal of their own.
class KinfoTest : public KernelTest {
  protected:
    // Whether a request without a root finds the global one.
    bool global_root_exists() {
        // An empty name with zero size, type and mode is a plain query of the base. With a null
        // base, it succeeds only while a global root exists.
        kinfo_query q = make_query("", 0, 0, 0);
        return kinfo_user_access(nullptr, &q, nullptr) == 0;
    }
    void SetUp() override {
        KernelTest::SetUp();
        // Init must come first, because kinfo_create_dir with a null parent puts "test" under the
        // global root that init creates.
        ASSERT_EQ(pav_driver_kinfo_init(), 0);
        ASSERT_EQ(kinfo_create_dir(nullptr, "test", &dir_), 0);
    }
    void TearDown() override {
        // Exit takes down the driver's nodes. As the check after it shows, it also removes the
        // global root, together with "test" and everything the test added.
        pav_driver_kinfo_exit();
        EXPECT_FALSE(global_root_exists());
        // The page is unmapped only after the tree is gone, so it stays unreadable for the whole
        // test.
        if (bad_page_ != nullptr) {
            munmap(bad_page_, 4096);
        }
        KernelTest::TearDown();
    }

    // A user address that cannot be read or written.
    void* bad_user_pointer() {
        if (bad_page_ == nullptr) {
            // A PROT_NONE anonymous page, so any copy to or from it fails. A test can thus tell
            // whether a path touches the data area at all. It is mapped on first use and reused
            // within the test.
            bad_page_ = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        return bad_page_;
    }

    // Reads a text-like node completely: query, then read with the size the query gave.
    std::string read_all(const std::string& name, ULONG type) {
        // The query sets q.size to the current length of the data, so the read then asks for
        // exactly that many bytes.
        kinfo_query q = make_query(name, 0, 0, 0);
        EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
        // Prefilled with a marker byte, so unwritten bytes would show up in a comparison.
        std::string data(q.size, '\xAA');
        q = make_query(name, (ULONG)data.size(), type, KINFO_READ);
        EXPECT_EQ(kinfo_user_access(nullptr, &q, data.data()), 0);
        // The read reports in q.size how many bytes it copied. Trimming to that keeps only what
        // was rendered this time, which can differ from the earlier query for texts that change as
        // they are read.
        data.resize(q.size);
        return data;
    }

    kinfo_node* dir_ = nullptr;
    void* bad_page_ = nullptr;
};

}  // namespace

TEST_F(KinfoTest, DriverRootHasTheVersionText) {
    std::string version = read_all("zelt4.version", KINFO_TEXT);
    EXPECT_EQ(version, std::string(pav_version_string) + "\n");
    const std::string release = "4.2.2.1144 Harnock@";
    // The version line is the release text, twelve hex digits and a newline, so it is 13 bytes
    // longer than the release text.
    ASSERT_EQ(version.size(), release.size() + 13) << version;
    EXPECT_EQ(version.substr(0, release.size()), release);
    EXPECT_EQ(version.substr(release.size()).find_first_not_of("0123456789abcdef"), 12u) << "12 hex digits";
    // The driver's root hangs under the global root, which itself has no parent.
    kinfo_node* root = pav_driver_kinfo_root()->parent;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(std::string(root->name), "tavrin");
    EXPECT_TRUE(global_root_exists());
}

TEST_F(KinfoTest, DriverRootFailuresAreReported) {
    // The tree is taken down so init can run again under planned failures. fail_nth fails the
    // given pool allocation with the "mal4" tag. As the logged lines show, the 1st, 2nd and 3rd
    // such allocations are the global root, the driver's root and the version node.
    pav_driver_kinfo_exit();
    clear_debug_lines();
    fail_nth(fault_site::pool, 1, "mal4");
    EXPECT_EQ(pav_driver_kinfo_init(), -12);
    EXPECT_EQ(log(), std::vector<std::string>{"Unable to initialize kinfo subsystem.\n"});
    EXPECT_FALSE(global_root_exists());

    clear_debug_lines();
    fail_nth(fault_site::pool, 2, "mal4");
    EXPECT_EQ(pav_driver_kinfo_init(), -12);
    EXPECT_EQ(log(), std::vector<std::string>{"Unable to create kinfo driverroot node (zelt4).\n"});
    EXPECT_FALSE(global_root_exists()) << "the root is freed again";

    fail_nth(fault_site::pool, 3, "mal4");  // "version": its loss is not fatal
    EXPECT_EQ(pav_driver_kinfo_init(), 0);
    EXPECT_EQ(kinfo_find_child(pav_driver_kinfo_root(), "version"), nullptr);
    // The exit at the top removed dir_ with the tree, so the directory is made again under the new
    // root for TearDown.
    ASSERT_EQ(kinfo_create_dir(nullptr, "test", &dir_), 0);
}

TEST_F(KinfoTest, QueriesGiveSizeTypeAndModeOfEveryNodeType) {
    LONG i32 = -5;
    ULONG u32 = 7;
    ULONG64 u64 = 1ull << 40;
    char text[32] = "hello";
    counters c;
    // Three elements whose listing "1;22;333;" is 9 bytes, matching the size in the table below.
    int_sequence s{{1, 22, 333}};
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_INT32, "i32", KINFO_MODE_RW, &i32, 4, nullptr), 0);
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT32, "u32", KINFO_MODE_RO, &u32, 4, nullptr), 0);
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT64, "u64", KINFO_MODE_RW, &u64, 8, nullptr), 0);
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_STRING, "str", KINFO_MODE_RW, text, sizeof text, nullptr), 0);
    ASSERT_EQ(kinfo_create_text(dir_, "text", nullptr, show_and_clear, &c), 0);
    ASSERT_EQ(create_seqfile(dir_, "seq", &int_sequence_ops, &s), 0);

    struct row {
        const char* name;
        ULONG size, type, mode;
    } rows[] = {
        {"test", 25, KINFO_DIR, 0444},  // "i32 u32 u64 str text seq" with their NULs
        {"test.i32", 4, KINFO_INT32, 0644},
        {"test.u32", 4, KINFO_UINT32, 0444},
        {"test.u64", 8, KINFO_UINT64, 0644},
        {"test.str", 32, KINFO_STRING, 0644},
        {"test.text", 20, KINFO_TEXT, 0444},  // "reads 0\nsecond line\n"
        {"test.seq", 9, KINFO_SEQFILE, 0444},
        {"", 0, KINFO_DIR, 0444},  // the root: "zelt4.version", then the six above under "test."
    };
    // Every query is given the unreadable page. A query copies no data, so each one must still
    // succeed.
    for (const row& r : rows) {
        // Zero size, type and mode make this a query, which returns the node's size, type and
        // mode.
        kinfo_query q = make_query(r.name, 0, 0, 0);
        ASSERT_EQ(kinfo_user_access(nullptr, &q, bad_user_pointer()), 0) << r.name;
        if (r.name[0] != 0) {
            EXPECT_EQ(q.size, r.size) << r.name;
        } else {
            // The root listing is 69 bytes. "zelt4.version" and its NUL take 14. The test
            // directory's 25 bytes are repeated, and each of its six entries gains the 5-byte
            // prefix "test.", adding 30.
            EXPECT_EQ(q.size, 14u + 25u + 6u * 5u) << "root listing";
        }
        EXPECT_EQ(q.type, r.type) << r.name;
        EXPECT_EQ(q.mode, r.mode) << r.name;
    }
    // Sizing the text node rendered it in measure-only mode, so the statistic was not cleared.
    EXPECT_EQ(c.reads, 0u);
}

TEST_F(KinfoTest, NumbersTravelInTheRecord) {
    LONG i32 = -5;
    ULONG u32 = 7;
    ULONG64 u64 = 1ull << 40;
    ULONG doubled = 10;
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_INT32, "i32", KINFO_MODE_RW, &i32, 4, nullptr), 0);
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT32, "u32", KINFO_MODE_RO, &u32, 4, nullptr), 0);
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT64, "u64", KINFO_MODE_RW, &u64, 8, nullptr), 0);
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT32, "doubled", KINFO_MODE_RW, &doubled, 4, doubling_access), 0);

    kinfo_query q = make_query("test.i32", 4, KINFO_INT32, KINFO_READ);
    // All ones beforehand, so the test can see the read clear the upper four bytes. The int32 -5
    // comes back as 0xFFFFFFFB.
    q.value.uint64 = ~0ull;
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(q.value.uint64, 0xFFFFFFFBull) << "four bytes, the rest cleared";
    q = make_query("test.i32", 4, KINFO_INT32, KINFO_WRITE);
    q.value.int32 = 123;
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(i32, 123);

    q = make_query("test.u64", 8, KINFO_UINT64, KINFO_WRITE);
    q.value.uint64 = 0x123456789ABCull;
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(u64, 0x123456789ABCull);
    q = make_query("test.u64", 8, KINFO_UINT64, KINFO_READ);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(q.value.uint64, 0x123456789ABCull);

    // Sizes: a read needs room for the value, a write may not be wider than it.
    q = make_query("test.u32", 2, KINFO_UINT32, KINFO_READ);
    // Two bytes cannot hold the 4-byte value, so the read is refused.
    EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), -12);
    q = make_query("test.u32", 8, KINFO_UINT32, KINFO_READ);
    // More room than the value needs is accepted; only the 4 bytes of the value are returned.
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(q.value.uint64, 7u);
    q = make_query("test.u64", 16, KINFO_UINT64, KINFO_WRITE);
    // A 16-byte write is wider than the 8-byte variable and is refused.
    EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), -12);

    // An access callback sees the request instead of the variable being copied.
    q = make_query("test.doubled", 4, KINFO_UINT32, KINFO_WRITE);
    q.value.uint32 = 21;
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(doubled, 42u);
    q = make_query("test.doubled", 4, KINFO_UINT32, KINFO_READ);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(q.value.uint32, 43u);
    // A larger request still hands the callback only the record's value: the number's size.
    q = make_query("test.doubled", 4096, KINFO_UINT32, KINFO_READ);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(size_seen_by_access, 4u);
}

TEST_F(KinfoTest, StringWritesTakeOnlyWhatWasGivenAndStayTerminated) {
    char text[8];
    // Seven characters and the terminator fill the 8-byte variable completely.
    std::memcpy(text, "abcdefg", 8);
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_STRING, "str", KINFO_MODE_RW, text, sizeof text, nullptr), 0);

    char data[16] = "XY";
    // A size of 3 carries "XY" and its NUL. The expectation shows that the rest of the variable is
    // cleared too, not left holding "defg".
    kinfo_query q = make_query("test.str", 3, KINFO_STRING, KINFO_WRITE);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, data), 0);
    EXPECT_EQ(std::string(text, sizeof text), std::string("XY\0\0\0\0\0\0", 8));

    std::memcpy(data, "12345678", 8);  // as long as the buffer, without NUL
    q = make_query("test.str", 8, KINFO_STRING, KINFO_WRITE);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, data), 0);
    // Eight bytes without a NUL: the last byte of the variable is forced to NUL, so only seven
    // characters are kept.
    EXPECT_EQ(std::string(text, sizeof text), std::string("1234567\0", 8));

    q = make_query("test.str", 9, KINFO_STRING, KINFO_WRITE);
    // Nine bytes exceed the 8-byte variable, so the write is refused and the previous value stays.
    EXPECT_EQ(kinfo_user_access(nullptr, &q, data), -12);
    EXPECT_EQ(std::string(text), "1234567");

    char out[16];
    std::memset(out, '#', sizeof out);
    q = make_query("test.str", sizeof out, KINFO_STRING, KINFO_READ);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, out), 0);
    // The read copies exactly the node's 8 bytes into the larger area; the marker bytes after them
    // stay.
    EXPECT_EQ(std::string(out, 9), std::string("1234567\0#", 9)) << "the node's 8 bytes";
    q = make_query("test.str", 4, KINFO_STRING, KINFO_READ);
    // A 4-byte area is smaller than the string variable, so the read is refused rather than cut,
    // unlike a text node.
    EXPECT_EQ(kinfo_user_access(nullptr, &q, out), -12);
}

TEST_F(KinfoTest, TextsAreReadWholeAndRenderedOncePerRead) {
    counters c;
    c.reads = 1000;
    ASSERT_EQ(kinfo_create_text(dir_, "io", nullptr, show_and_clear, &c), 0);

    kinfo_query q = make_query("test.io", 0, 0, 0);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, bad_user_pointer()), 0) << "a query copies nothing";
    // "reads 1000\nsecond line\n" is 23 bytes, measured without clearing the statistic.
    EXPECT_EQ(q.size, 23u);
    EXPECT_EQ(c.reads, 1000u) << "a query clears nothing";

    char data[64];
    q = make_query("test.io", sizeof data, KINFO_TEXT, KINFO_READ);
    // Reset so the count covers this read alone.
    c.renders = 0;
    ASSERT_EQ(kinfo_user_access(nullptr, &q, data), 0);
    EXPECT_EQ(std::string(data, q.size), "reads 1000\nsecond line\n") << "the last character is kept";
    EXPECT_EQ(c.renders, 1u);
    EXPECT_EQ(c.reads, 0u);
    // The repeated read renders again and sees the statistic that the first read cleared.
    ASSERT_EQ(kinfo_user_access(nullptr, &q, data), 0);
    EXPECT_EQ(std::string(data, q.size), "reads 0\nsecond line\n");

    // A short data area gets the start of the text.
    q = make_query("test.io", 5, KINFO_TEXT, KINFO_READ);
    // A text read is cut to the request: 5 bytes give "reads", and q.size reports 5.
    ASSERT_EQ(kinfo_user_access(nullptr, &q, data), 0);
    EXPECT_EQ(q.size, 5u);
    EXPECT_EQ(std::string(data, 5), "reads");

    // Many lines, far beyond the first buffer.
    int lines = 3000;
    // 3000 lines of 50 bytes, so 150000 bytes are checked at the start and at the end.
    ASSERT_EQ(kinfo_create_text(dir_, "long", nullptr, show_long, &lines), 0);
    std::string all = read_all("test.long", KINFO_TEXT);
    ASSERT_EQ(all.size(), 3000u * 50u);
    EXPECT_EQ(all.substr(0, 50), "line 00000 of a text longer than the first buffer\n");
    EXPECT_EQ(all.substr(all.size() - 50), "line 02999 of a text longer than the first buffer\n");
}

TEST_F(KinfoTest, SequencesRunStartShowNextStop) {
    int_sequence s{{1, 22, 333}};
    ASSERT_EQ(create_seqfile(dir_, "seq", &int_sequence_ops, &s), 0);
    EXPECT_EQ(read_all("test.seq", KINFO_SEQFILE), "1;22;333;");
    // The query in read_all and its read each run a full pass. Each pass ends with stop receiving
    // null.
    EXPECT_EQ(s.stops, 2) << "query and read";
    EXPECT_EQ(s.stopped_at, nullptr);

    s.items = {4, -5, 6};
    char data[32];
    kinfo_query q = make_query("test.seq", sizeof data, KINFO_SEQFILE, KINFO_READ);
    // The pass stops at the first failing show, and stop receives that element.
    EXPECT_EQ(kinfo_user_access(nullptr, &q, data), -5) << "the first show error";
    EXPECT_EQ(*(int*)s.stopped_at, -5);

    // With no items, start returns null at once, so the query reports size 0.
    s.items = {};
    q = make_query("test.seq", 0, 0, 0);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(q.size, 0u);
}

TEST_F(KinfoTest, RequestsThatAreRefused) {
    ULONG u32 = 7;
    ULONG tunable = 1;
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT32, "u32", KINFO_MODE_RO, &u32, 4, nullptr), 0);
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT32, "tunable", KINFO_MODE_RW, &tunable, 4, nullptr), 0);
    counters c;
    ASSERT_EQ(kinfo_create_text(dir_, "text", nullptr, show_and_clear, &c), 0);

    struct refusal {
        const char* name;
        ULONG size, type, mode;
        int result;
        const char* why;
    } cases[] = {
        {"test.nothing", 4, KINFO_UINT32, KINFO_READ, -2, "unknown key"},
        {"test.u32.deeper", 4, KINFO_UINT32, KINFO_READ, -2, "below a value"},
        {"test.u3", 4, KINFO_UINT32, KINFO_READ, -2, "a prefix of a name"},
        {"tes.u32", 4, KINFO_UINT32, KINFO_READ, -2, "a prefix of a directory's name"},
        {"test.u32x", 4, KINFO_UINT32, KINFO_READ, -2, "a name the node's name is a prefix of"},
        {"test.u32", 0x1000001, KINFO_UINT32, KINFO_READ, -7, "above 16 MiB"},
        {"test.u32", 4, 0, KINFO_READ, -22, "no type"},
        {"test.u32", 4, KINFO_UINT32, 0, -22, "no mode"},
        {"test.u32", 4, KINFO_UINT32, KINFO_WRITE, -13, "writing a 0444 node"},
        {"test.u32", 4, KINFO_UINT32, KINFO_READ | KINFO_WRITE, -13, "both bits on a 0444 node"},
        {"test.u32", 4, KINFO_UINT64, KINFO_READ, -22, "another type"},
        {"test.tunable", 4, KINFO_UINT32, KINFO_READ | KINFO_WRITE, -22, "both directions at once"},
        {"test.tunable", 4, KINFO_UINT32, 0x20, -22, "a mode bit that is no direction"},
        {"test.text", 64, KINFO_TEXT, KINFO_WRITE, -13, "writing a text"},
        {"test", 64, KINFO_DIR, KINFO_WRITE, -13, "writing a directory"},
    };
    // Each case puts 99 in the record; the checks after the loop confirm that no refused write
    // reached a variable.
    for (const refusal& r : cases) {
        kinfo_query q = make_query(r.name, r.size, r.type, r.mode);
        q.value.uint32 = 99;
        EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), r.result) << r.why;
    }
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(tunable, 1u);
    EXPECT_EQ(c.reads, 0u);

    kinfo_query q = make_query("zelt4", 0, 0, 0);
    q.selector = 1;
    EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), -2) << "a card's nodes need the card's directory";
    // Filling the whole name field leaves no terminator in it, and the request is refused.
    std::memset(q.name, 'x', sizeof q.name);
    q.selector = 0;
    EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), -22) << "a name without terminator";
}

TEST_F(KinfoTest, UnreachableDataAreasGiveMinus14) {
    char text[16] = "value";
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_STRING, "str", KINFO_MODE_RW, text, sizeof text, nullptr), 0);
    struct access_case {
        const char* name;
        ULONG type, mode;
    } cases[] = {
        {"test.str", KINFO_STRING, KINFO_WRITE},
        {"test.str", KINFO_STRING, KINFO_READ},
        {"zelt4.version", KINFO_TEXT, KINFO_READ},
        {"zelt4", KINFO_DIR, KINFO_READ},
    };
    // Both the PROT_NONE page and a null area fail the same way, for string, text and directory
    // nodes and for both directions.
    for (const access_case& c : cases) {
        kinfo_query q = make_query(c.name, 16, c.type, c.mode);
        EXPECT_EQ(kinfo_user_access(nullptr, &q, bad_user_pointer()), -14) << c.name;
        q = make_query(c.name, 16, c.type, c.mode);
        EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), -14) << c.name;
    }
    // The refused write left the string as it was.
    EXPECT_EQ(std::string(text), "value");
}

TEST_F(KinfoTest, DirectoriesListTheirValuesAsRelativePaths) {
    ULONG a = 1, b = 2, c = 3;
    kinfo_node* sub;
    kinfo_node* empty;
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT32, "a", KINFO_MODE_RO, &a, 4, nullptr), 0);
    ASSERT_EQ(kinfo_create_dir(dir_, "sub", &sub), 0);
    ASSERT_EQ(kinfo_create_dir(sub, "empty", &empty), 0);
    ASSERT_EQ(kinfo_create_value(sub, KINFO_UINT32, "b", KINFO_MODE_RO, &b, 4, nullptr), 0);
    ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT32, "c", KINFO_MODE_RO, &c, 4, nullptr), 0);

    // Only value nodes appear, as dot-joined paths relative to the listed directory, each ending
    // in NUL. Directories, including the empty one, add no entry.
    const std::string listing("a\0sub.b\0c\0", 10);
    EXPECT_EQ(read_all("test", KINFO_DIR), listing);

    char data[16];
    std::memset(data, '#', sizeof data);
    kinfo_query q = make_query("test", 6, KINFO_DIR, KINFO_READ);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, data), 0);
    EXPECT_EQ(q.size, 6u);
    EXPECT_EQ(std::string(data, 7), std::string("a\0sub.#", 7)) << "cut at the request's size";

    // Lookups: runs of dots separate like one; a base directory makes names relative.
    q = make_query("test..sub...b", 4, KINFO_UINT32, KINFO_READ);
    ASSERT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
    EXPECT_EQ(q.value.uint32, 2u);
    q = make_query("sub.b", 4, KINFO_UINT32, KINFO_READ);
    q.selector = 1;
    // With selector 1, the name is looked up from dir_ instead of the global root.
    ASSERT_EQ(kinfo_user_access(dir_, &q, nullptr), 0);
    EXPECT_EQ(q.value.uint32, 2u);
    q = make_query("", 16, KINFO_UINT32, KINFO_WRITE);  // the base itself, always as a read
    ASSERT_EQ(kinfo_user_access(sub, &q, data), 0);
    // The listing of sub holds its one value, "b", with its NUL.
    EXPECT_EQ(std::string(data, q.size), std::string("b\0", 2));
}

TEST_F(KinfoTest, PathsThatWouldReach256CharactersAreSkipped) {
    std::string name64(64, 'n');
    kinfo_node* d = dir_;
    std::string path;
    for (int i = 0; i < 3; i++) {  // "nnn.nnn.nnn." = 195 characters
        // Each call moves d into the directory just made, so the three levels nest.
        ASSERT_EQ(kinfo_create_dir(d, name64.c_str(), &d), 0);
        path += name64 + ".";
    }
    ULONG v = 0;
    std::string fits(60, 'f');      // 195 + 60 = 255
    std::string too_long(61, 't');  // 256
    ASSERT_EQ(kinfo_create_value(d, KINFO_UINT32, fits.c_str(), KINFO_MODE_RO, &v, 4, nullptr), 0);
    ASSERT_EQ(kinfo_create_value(d, KINFO_UINT32, too_long.c_str(), KINFO_MODE_RO, &v, 4, nullptr), 0);
    // Cleared so the check below sees only what this listing logged.
    clear_debug_lines();
    // Only the entry whose full path stays under 256 characters is listed. The other is logged
    // with its length and left out.
    EXPECT_EQ(read_all("test", KINFO_DIR), path + fits + std::string(1, '\0'));
    EXPECT_TRUE(logged("Skipping entry with long path '" + path + too_long + "' (len 256)\n"));
}

TEST_F(KinfoTest, BuildingAndRemovingTheTree) {
    // 64 characters is the longest name accepted. 65 makes allocation return null, which the
    // create calls below report as -12.
    EXPECT_EQ(kinfo_node_alloc(KINFO_DIR, std::string(65, 'x').c_str()), nullptr);
    kinfo_node* node = kinfo_node_alloc(KINFO_DIR, std::string(64, 'x').c_str());
    ASSERT_NE(node, nullptr);
    kinfo_node_free(node);
    EXPECT_EQ(kinfo_create_dir(dir_, std::string(65, 'x').c_str(), &node), -12);
    EXPECT_EQ(kinfo_create_text(dir_, std::string(65, 'x').c_str(), nullptr, show_long, nullptr), -12);

    kinfo_node* once;
    ASSERT_EQ(kinfo_create_dir(dir_, "once", &once), 0);
    kinfo_node* twice = nullptr;
    // A second node with the same name in one directory is refused, and the out-parameter is not
    // written.
    EXPECT_EQ(kinfo_create_dir(dir_, "once", &twice), -17);
    EXPECT_EQ(twice, nullptr);
    // A text needs a parent. Unlike kinfo_create_dir, a null parent does not mean the global root
    // here.
    EXPECT_EQ(kinfo_create_text(nullptr, "orphan", nullptr, show_long, nullptr), -22);

    // A deep and wide subtree goes in one call, without recursion, and leaves no pool behind
    // (the fixture checks).
    kinfo_node* deep = once;
    ULONG v = 0;
    // 3000 levels, each holding a leaf and the next directory, all removed by one call below.
    for (int i = 0; i < 3000; i++) {
        ASSERT_EQ(kinfo_create_value(deep, KINFO_UINT32, "leaf", KINFO_MODE_RO, &v, 4, nullptr), 0);
        ASSERT_EQ(kinfo_create_dir(deep, "d", &deep), 0);
    }
    // kinfo_remove unlinks the node from its parent and sets the caller's pointer to null.
    kinfo_remove(&once);
    EXPECT_EQ(once, nullptr);
    EXPECT_EQ(kinfo_find_child(dir_, "once"), nullptr);

    // A node linked by hand, with its size and variable set directly, is removed the same way as a
    // created one.
    kinfo_node* leaf = kinfo_node_alloc(KINFO_UINT32, "leaf");
    leaf->size = 4;
    leaf->priv = &v;
    kinfo_lock();
    ASSERT_EQ(kinfo_node_link(dir_, leaf), 0);
    kinfo_unlock();
    kinfo_remove(&leaf);
    EXPECT_EQ(kinfo_find_child(dir_, "leaf"), nullptr);
}
