// The receiver's parts without the connection manager: message layout,
// path confinement, the name table, the rate meter, the idle check, and
// on_rx_data fed chunk by chunk over a socket pair.
#include "recv/file_receiver.h"
#include "recv/name_table.h"
#include "recv/recv_msg.h"
#include "recv/recv_path.h"
#include "tests/recv/recv_harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

using namespace rt;

namespace {

// ---- messages --------------------------------------------------------------

TEST(recv_msg, RepliesByteExact) {
    uint8_t a[56];
    std::memset(a, 0xCC, sizeof a);
    // The ack is pre-filled with 0xCC, so any byte the builder leaves unwritten would show up as
    // 0xCC and fail the zero checks below. The id is 0x11223344 and the offset is -1.
    recv_msg_build_file_begin_ack(a, 0x11223344u, -1);
    const uint8_t head[12] = {0x44, 0x4D, 0x43, 0x43, 0, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(a, head, 12), 0);
    const uint8_t len56[4] = {0x38, 0, 0, 0};
    EXPECT_EQ(std::memcmp(a + 28, len56, 4), 0);
    // The file id sits at offset 40 in little-endian order: 0x11223344 is stored as 44 33 22 11.
    const uint8_t id[4] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(a + 40, id, 4), 0);
    // An offset of -1 in a 64-bit two's-complement field becomes eight 0xFF bytes at offsets 48 to
    // 55.
    for (int i = 48; i < 56; ++i)
        EXPECT_EQ(a[i], 0xFF) << i;
    for (int off : {12, 16, 20, 24, 32, 36, 44})
        EXPECT_EQ(get32(a + off), 0u) << off;
    // 0x180000000 needs more than 32 bits, so this checks that the whole 64-bit offset is kept and
    // not cut to 0x80000000.
    recv_msg_build_file_begin_ack(a, 1, 0x0000000180000000LL);
    EXPECT_EQ(get64(a + 48), 0x0000000180000000ull);

    // The data ack is 48 bytes with type 4. Its offset field at 44 is only 32 bits wide, so -1
    // reads back as 0xFFFFFFFF.
    uint8_t d[48];
    std::memset(d, 0xCC, sizeof d);
    recv_msg_build_file_data_ack(d, 9, -1);
    EXPECT_EQ(get32(d), 0x43434D44u);
    EXPECT_EQ(get32(d + 8), 4u);
    EXPECT_EQ(get32(d + 28), 48u);
    EXPECT_EQ(get32(d + 40), 9u);
    EXPECT_EQ(get32(d + 44), 0xFFFFFFFFu);
    for (int off : {4, 12, 16, 20, 24, 32, 36})
        EXPECT_EQ(get32(d + off), 0u) << off;
}

TEST(recv_msg, ParseFileBeginAndData) {
    bytes b = make_begin("name.bin", 0x123456789LL, 77, 2, 1);
    file_begin_msg fb;
    // A parse with the full message length succeeds and fills file_id, abs_path, a size above 32
    // bits and the name.
    ASSERT_EQ(recv_msg_parse_file_begin(b.data(), (pj_uint32_t)b.size(), &fb), PJ_SUCCESS);
    EXPECT_EQ(fb.file_id, 77u);
    EXPECT_EQ(fb.abs_path, 1);
    EXPECT_EQ(fb.file_size, 0x123456789LL);
    EXPECT_STREQ(fb.file_name, "name.bin");
    EXPECT_TRUE(recv_msg_name_terminated(&fb));
    // One byte short of the 324 bytes this message needs is refused with PJ_EINVAL.
    EXPECT_EQ(recv_msg_parse_file_begin(b.data(), 323, &fb), PJ_EINVAL);
    // A 260-character name fills its field with no terminator. Parsing still succeeds, so
    // recv_msg_name_terminated is the only check that reports this case.
    bytes full = make_begin(std::string(260, 'x'), 1);
    ASSERT_EQ(recv_msg_parse_file_begin(full.data(), 324, &fb), PJ_SUCCESS);
    EXPECT_FALSE(recv_msg_name_terminated(&fb));

    // fixed_len 48, two words, 100 bytes: 156 long, payload at 56.
    bytes payload = random_bytes(100, 1);
    // The length is 48 fixed bytes plus 2 words of 4 bytes plus 100 payload bytes: 48 + 8 + 100 =
    // 156. The payload starts at 48 + 8 = 56.
    bytes m = make_data(payload.data(), 100, 5, 48, 2);
    ASSERT_EQ(m.size(), 156u);
    msg_header h;
    msg_header_decode(m.data(), &h);
    file_data_msg d;
    recv_msg_parse_file_data(m.data(), &h, &d);
    EXPECT_EQ(d.payload, m.data() + 56);
    EXPECT_EQ(d.payload_len, 100u);
    EXPECT_EQ(d.file_id, 5u);
    // With a fixed length of 40 the body ends where the file id would begin (bytes 40 to 43), so
    // the parser leaves file_id at 0.
    bytes m40 = make_data(payload.data(), 4, 5, 40);
    msg_header_decode(m40.data(), &h);
    recv_msg_parse_file_data(m40.data(), &h, &d);
    EXPECT_EQ(d.file_id, 0u);  // no room for it in the fixed body
}

// ---- paths -------------------------------------------------------------------

struct path_case {
    const char *root;
    const char *name;
    int abs_path;
    int result;
    const char *path;
};

TEST(recv_path, BuildTable) {
    // The cases cover several rules. Repeated slashes and backslashes fold to single '/'. A "." or
    // ".." component is refused, but names merely containing dots, like "..x", are not. A final
    // component ending in .tmp is refused. Absolute names are taken only with abs_path, and only
    // strictly below the root: "/srv/inx" and the root itself are outside.
    const path_case cases[] = {
        {"/srv/in", "a.wav", 0, RECV_PATH_OK, "/srv/in/a.wav"},
        {"/srv/in/", "a.wav", 0, RECV_PATH_OK, "/srv/in/a.wav"},
        {"/srv/in///", "a.wav", 0, RECV_PATH_OK, "/srv/in/a.wav"},
        {"/", "a.wav", 0, RECV_PATH_OK, "/a.wav"},
        {"rel/dir/", "x/y.bin", 0, RECV_PATH_OK, "rel/dir/x/y.bin"},
        {"/srv/in", "d\\e\\f.txt", 0, RECV_PATH_OK, "/srv/in/d/e/f.txt"},
        {"/srv/in", "d//e/", 0, RECV_PATH_OK, "/srv/in/d/e"},
        {"/srv/in", "..x/y..", 0, RECV_PATH_OK, "/srv/in/..x/y.."},
        {"/srv/in", "a.tmp/b", 0, RECV_PATH_OK, "/srv/in/a.tmp/b"},
        {"/srv/in", "/srv/in/sub/f", 1, RECV_PATH_OK, "/srv/in/sub/f"},
        {"/srv/in/", "\\srv\\in\\f", 1, RECV_PATH_OK, "/srv/in/f"},
        {"/srv/in", "//srv//in//f", 1, RECV_PATH_OK, "/srv/in/f"},
        {"/", "/etc/f", 1, RECV_PATH_OK, "/etc/f"},
        {"", "a.wav", 0, RECV_PATH_NO_ROOT, ""},
        {"/srv/in", "", 0, RECV_PATH_EMPTY, ""},
        {"/srv/in", "/etc/passwd", 0, RECV_PATH_ABSOLUTE, ""},
        {"/srv/in", "\\etc", 0, RECV_PATH_ABSOLUTE, ""},
        {"/srv/in", "..", 0, RECV_PATH_DOT, ""},
        {"/srv/in", "a/../../b", 0, RECV_PATH_DOT, ""},
        {"/srv/in", "a\\..\\b", 0, RECV_PATH_DOT, ""},
        {"/srv/in", "./a", 0, RECV_PATH_DOT, ""},
        {"/srv/in", "a.tmp", 0, RECV_PATH_TMP, ""},
        {"/srv/in", "d/.tmp", 0, RECV_PATH_TMP, ""},
        {"/srv/in", "/srv/inx/f", 1, RECV_PATH_OUTSIDE, ""},
        {"/srv/in", "/srv/in", 1, RECV_PATH_OUTSIDE, ""},
        {"/srv/in", "/srv/in/../x", 1, RECV_PATH_DOT, ""},
        {"/srv/in", "/etc/f", 1, RECV_PATH_OUTSIDE, ""},
        {"/srv/in", "C:\\in\\f", 1, RECV_PATH_OUTSIDE, ""},
        {"/srv/in", "/srv/in/f.tmp", 1, RECV_PATH_TMP, ""},
    };
    for (const path_case &pc : cases) {
        SCOPED_TRACE(std::string(pc.root) + " + " + pc.name);
        char root[260], abs_root[260], out[260];
        // The root is normalised first and then made absolute; recv_path_build is given both
        // forms.
        recv_path_join_root(pc.root, root, sizeof root);
        recv_path_abs_root(root, abs_root, sizeof abs_root);
        // The second identical call only supplies the reason text when the expectation fails.
        EXPECT_EQ(recv_path_build(root, abs_root, pc.name, pc.abs_path, out, sizeof out), pc.result)
            << recv_path_reason(recv_path_build(root, abs_root, pc.name, pc.abs_path, out, sizeof out));
        EXPECT_STREQ(out, pc.path);
    }
}

// The limit is on the built path's length in bytes, below the 260-byte buffer: 3 + 252 = 255 fits,
// while 3 + 253 = 256 is refused.
TEST(recv_path, LengthInBytes) {
    char out[260];
    std::string root = "/r";  // 2 bytes + '/' = 3
    std::string ok(252, 'a'), over(253, 'a');
    EXPECT_EQ(recv_path_build(root.c_str(), "/r", ok.c_str(), 0, out, sizeof out), RECV_PATH_OK);
    EXPECT_EQ(std::strlen(out), 255u);
    EXPECT_EQ(recv_path_build(root.c_str(), "/r", over.c_str(), 0, out, sizeof out),
              RECV_PATH_TOO_LONG);
    // 84 Chinese characters are 252 bytes: fits; one ASCII byte more does not.
    std::string zh;
    // Each character here is 3 UTF-8 bytes, so 84 × 3 = 252 bytes reach exactly the 255-byte
    // limit. Bytes are counted, not characters.
    for (int i = 0; i < 84; ++i)
        zh += "\xE4\xB8\xAD";
    EXPECT_EQ(recv_path_build(root.c_str(), "/r", zh.c_str(), 0, out, sizeof out), RECV_PATH_OK);
    EXPECT_EQ(recv_path_build(root.c_str(), "/r", (zh + "x").c_str(), 0, out, sizeof out),
              RECV_PATH_TOO_LONG);
}

// A relative root is resolved against the working directory. When that directory is "/", the
// prefix is empty so the result is "/received" rather than "//received".
TEST(recv_path, AbsoluteRootOfRelativeRoot) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char out[4096];
    recv_path_abs_root("./received/", out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(cwd == std::string("/") ? "" : cwd) + "/received");
    // "." is dropped, ".." removes the previous component, and doubled and trailing slashes go. In
    // "/a/./b/../c//", b is cancelled and "/a/c" remains.
    recv_path_abs_root("/a/./b/../c//", out, sizeof out);
    EXPECT_STREQ(out, "/a/c");
    // ".." above the top stays at "/".
    recv_path_abs_root("/..", out, sizeof out);
    EXPECT_STREQ(out, "/");
}

// ---- name table ----------------------------------------------------------

TEST(name_table, ClaimReleaseTakeover) {
    // The name table is shared by all connections, so each test resets it before and after use.
    name_table_reset();
    int e1 = -1, e2 = -1, e3 = -1;
    pj_int32_t from = 0;
    // Claims are keyed by the full path and made for a connection slot and a second number. A
    // first claim reports from = -1: nobody held the name.
    ASSERT_EQ(name_table_claim("/r/a", 3, 10, &e1, &from), PJ_SUCCESS);
    EXPECT_EQ(from, -1);
    // begin_io succeeds only for the current holder, and each successful begin_io is paired with
    // end_io.
    EXPECT_TRUE(name_table_begin_io(e1, 3, 10));
    name_table_end_io(e1);
    // Another name is another entry.
    ASSERT_EQ(name_table_claim("/r/b", 4, 11, &e2, &from), PJ_SUCCESS);
    EXPECT_NE(e1, e2);
    // A newer connection takes /r/a over; the old one loses it and is marked.
    EXPECT_FALSE(name_table_evicted(3, 10));
    // A claim of a held name hands over the same entry and reports the previous holder's slot in
    // from.
    ASSERT_EQ(name_table_claim("/r/a", 5, 12, &e3, &from), PJ_SUCCESS);
    EXPECT_EQ(e3, e1);
    EXPECT_EQ(from, 3);
    EXPECT_TRUE(name_table_evicted(3, 10));
    // Eviction is marked for slot 3 with number 10 only, so a later connection reusing slot 3 with
    // another number is not affected.
    EXPECT_FALSE(name_table_evicted(3, 13));  // a later connection in slot 3
    // Once evicted, the old connection can no longer start a write on that entry.
    EXPECT_FALSE(name_table_begin_io(e1, 3, 10));
    EXPECT_TRUE(name_table_begin_io(e3, 5, 12));
    name_table_end_io(e3);
    // The loser's release does nothing; the owner's frees the entry.
    name_table_release(e1, 3, 10);
    EXPECT_TRUE(name_table_begin_io(e3, 5, 12));
    name_table_end_io(e3);
    name_table_release(e3, 5, 12);
    EXPECT_FALSE(name_table_begin_io(e3, 5, 12));
    name_table_reset();
    // The reset also clears eviction marks.
    EXPECT_FALSE(name_table_evicted(3, 10));
}

TEST(name_table, TakeoverWaitsForWriteInProgress) {
    name_table_reset();
    int e = -1;
    ASSERT_EQ(name_table_claim("/r/w", 1, 1, &e, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(name_table_begin_io(e, 1, 1));
    std::atomic<bool> claimed{false};
    // The second claim runs on its own thread because it is expected to block while the first
    // holder is inside begin_io and end_io.
    std::thread t([&] {
        int e2 = -1;
        name_table_claim("/r/w", 2, 2, &e2, nullptr);
        claimed = true;
    });
    // During this 100 ms window the claim must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(claimed.load());
    name_table_end_io(e);
    t.join();
    EXPECT_TRUE(claimed.load());
    // After end_io the takeover completes and the first holder is marked evicted.
    EXPECT_TRUE(name_table_evicted(1, 1));
    name_table_reset();
}

TEST(name_table, FullTableRefuses) {
    name_table_reset();
    int e;
    for (int i = 0; i < NAME_TABLE_SIZE; ++i)
        ASSERT_EQ(name_table_claim(("/n" + std::to_string(i)).c_str(), i, 1, &e, nullptr), PJ_SUCCESS);
    // With NAME_TABLE_SIZE distinct names held, a new name is refused with PJ_ETOOMANY rather than
    // evicting one.
    EXPECT_EQ(name_table_claim("/one-more", 0, 2, &e, nullptr), PJ_ETOOMANY);
    name_table_reset();
}

// ---- a context over a socket pair ------------------------------------------

// One connection's receiver with a socket pair standing in for the TCP
// connection: replies are read from the other end.
struct ctx_fixture : public ::testing::Test {
    // Log lines and events are captured, and level 5 keeps the detailed lines that count_lines
    // looks for. sv[0] acts as the connection's socket, so replies written to it are read from
    // sv[1].
    void SetUp() override {
        install_capture();
        pj_log_set_level(5);
        clear_events();
        clear_lines();
        name_table_reset();
        root = make_temp_dir();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        conn.in_use = 1;
        conn.id = 7;
        conn.generation = 1;
        conn.sock = sv[0];
        pool = pj_pool_create(factory(), "t", 8000, 8000, nullptr);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(recv_file_ctx_create(pool, &conn, root.c_str(), nullptr, &ctx), PJ_SUCCESS);
    }
    void TearDown() override {
        // The name entry is given back before the pool goes, so the global table keeps nothing for
        // this connection into the next test.
        recv_file_release_name(ctx);
        pj_pool_release(pool);
        close(sv[0]);
        close(sv[1]);
        remove_tree(root);
    }
    int feed(const bytes &b, size_t from, size_t to) {
        // Hands bytes [from, to) to on_rx_data as one receive. The tests expect 0 while the
        // connection lives and -1 once it has failed.
        return on_rx_data(nullptr, ctx, b.data() + from, (pj_ssize_t)(to - from));
    }
    // Replies waiting at the device's end.
    bytes replies() {
        bytes out;
        uint8_t buf[4096];
        for (;;) {
            // A zero timeout drains only what is already queued. This works because replies are
            // sent during the feed call itself.
            pollfd p{sv[1], POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                break;
            ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    std::string path(const std::string &n) const { return root + "/" + n; }

    int sv[2] = {-1, -1};
    conn_module conn{};
    pj_pool_t *pool = nullptr;
    recv_file_ctx *ctx = nullptr;
    std::string root;
};

// A conversation of two files, cut into two chunks at every position of its
// first part: the same replies and files whatever the cut.
TEST_F(ctx_fixture, EveryCutGivesTheSameOutcome) {
    bytes a = random_bytes(900, 1), b = random_bytes(300, 2);
    bytes s = make_begin("a.bin", 900, 1);
    append(s, make_data(a.data(), 500, 1, 48, 3));
    append(s, make_data(a.data() + 500, 400, 1));
    append(s, make_end(1));
    append(s, make_begin("b.bin", 300, 2));
    append(s, make_data(b.data(), 300, 2));
    append(s, make_end(2));
    // Only the two begin acks with offset 0 are expected: in this conversation the data and end
    // messages send no reply.
    bytes want_replies;
    {
        uint8_t r[56];
        recv_msg_build_file_begin_ack(r, 1, 0);
        want_replies.insert(want_replies.end(), r, r + 56);
        recv_msg_build_file_begin_ack(r, 2, 0);
        want_replies.insert(want_replies.end(), r, r + 56);
    }
    pj_log_set_level(3);
    // Every cut is tried up to byte 700, and every 37th byte after that.
    for (size_t cut = 0; cut <= s.size(); cut += (cut < 700 ? 1 : 37)) {
        SCOPED_TRACE(cut);
        // The files are removed so each cut must write them afresh.
        remove_tree(path("a.bin"));
        remove_tree(path("b.bin"));
        if (cut > 0) {
            ASSERT_EQ(feed(s, 0, cut), 0);
        }
        if (cut < s.size()) {
            ASSERT_EQ(feed(s, cut, s.size()), 0);
        }
        ASSERT_TRUE(replies() == want_replies);
        ASSERT_TRUE(read_file(path("a.bin")) == a);
        ASSERT_TRUE(read_file(path("b.bin")) == b);
        // An empty ring shows that no partial bytes are carried into the next run.
        ASSERT_EQ(ctx->rx_ring->used, 0u);
    }
    // Byte by byte as well.
    remove_tree(path("a.bin"));
    remove_tree(path("b.bin"));
    for (size_t i = 0; i < s.size(); ++i)
        ASSERT_EQ(feed(s, i, i + 1), 0);
    EXPECT_TRUE(replies() == want_replies);
    EXPECT_TRUE(read_file(path("b.bin")) == b);
    pj_log_set_level(5);
}

// Data messages cut by receives of any size reach NAME.tmp at the same
// flush points as whole ones: whenever the next payload does not fit the
// 1 MiB write buffer.
TEST_F(ctx_fixture, CutDataMessagesFlushAtTheSamePoints) {
    const uint32_t payload = 28000, fixed = 48, words = 2;  // payload at offset 56
    const uint32_t msg_len = fixed + 4 * words + payload;
    const int msgs = 110;
    // 1048576 / 28000 = 37 whole payloads fit the buffer, so per_flush = 37 × 28000 = 1036000
    // bytes.
    const long long per_flush = (1048576 / payload) * payload;
    bytes content = random_bytes((size_t)payload * msgs, 11);
    bytes s = make_begin("big.bin", (int64_t)content.size(), 3);
    const size_t begin_len = s.size();
    for (int i = 0; i < msgs; ++i)
        append(s, make_data(content.data() + (size_t)i * payload, payload, 3, fixed, words));
    const size_t data_end = s.size();
    append(s, make_end(3));
    bytes want;
    {
        uint8_t r[56];
        recv_msg_build_file_begin_ack(r, 3, 0);
        want.assign(r, r + 56);
    }
    // The chunk sizes are 100 KiB, two messages plus 17 bytes, an odd 4099, and a tiny 41, so
    // messages are cut at many different places.
    for (size_t chunk : {(size_t)102400, (size_t)msg_len * 2 + 17, (size_t)4099, (size_t)41}) {
        SCOPED_TRACE(chunk);
        remove_tree(path("big.bin"));
        for (size_t at = 0; at < data_end;) {
            size_t to = std::min(at + chunk, data_end);
            ASSERT_EQ(feed(s, at, to), 0);
            at = to;
            // handled counts the data messages fully received. flushed follows from it: with 37
            // handled nothing is written yet; the 38th does not fit beside them (1036000 + 28000 >
            // 1048576), so after 38 the file holds 1036000 bytes; after 110 it holds 2 × 1036000.
            long long handled = at < begin_len ? 0 : (long long)((at - begin_len) / msg_len);
            long long flushed = handled == 0 ? 0 : per_flush * ((handled - 1) / (per_flush / payload));
            // file_size is negative for a missing file, hence the clamp to 0 before any flush.
            ASSERT_EQ(std::max(file_size(path("big.bin.tmp")), 0LL), flushed) << "after byte " << at;
        }
        ASSERT_EQ(feed(s, data_end, s.size()), 0);
        ASSERT_TRUE(replies() == want);
        ASSERT_TRUE(read_file(path("big.bin")) == content);
        // The end message moves NAME.tmp to NAME, leaving no .tmp behind.
        ASSERT_FALSE(exists(path("big.bin.tmp")));
        ASSERT_EQ(ctx->rx_ring->used, 0u);
    }
}

TEST_F(ctx_fixture, BadCallsAndOverflow) {
    uint8_t x = 0;
    // A zero-length receive and a context without a ring are both refused with PJ_EBUG. The ring
    // is put back afterwards for the rest of the test.
    EXPECT_EQ(on_rx_data(nullptr, ctx, &x, 0), PJ_EBUG);
    kq_circ_buf *ring = ctx->rx_ring;
    ctx->rx_ring = nullptr;
    EXPECT_EQ(on_rx_data(nullptr, ctx, &x, 1), PJ_EBUG);
    ctx->rx_ring = ring;

    // 100000 bytes of a 131072-byte message wait in the ring; 40000 more do
    // not fit beside them.
    bytes big = make_data(random_bytes(131028, 3).data(), 131028);
    ASSERT_EQ(feed(big, 0, 100000), 0);
    EXPECT_EQ(ring->used, 100000u);
    // Exactly the free room fits and completes the message; with no current
    // file it is answered -1.
    EXPECT_EQ(feed(big, 100000, 131072), 0);
    EXPECT_EQ(ring->used, 0u);
    bytes r = replies();
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(get32(r.data() + 44), 0xFFFFFFFFu);
    EXPECT_EQ(count_lines("failed: cicr buf overflow", 2), 0);
}

TEST_F(ctx_fixture, LargestDataMessageStoredOneMoreCloses) {
    bytes content = random_bytes(131028, 4);
    bytes s = make_begin("max.bin", 131028, 1);
    append(s, make_data(content.data(), 131028, 1));
    // The 324-byte begin plus a 131072-byte data message, the largest that fits the ring.
    ASSERT_EQ(s.size(), 324u + 131072u);
    // As the connection hands them over: at most 102400 bytes at a time.
    ASSERT_EQ(feed(s, 0, 102400), 0);
    ASSERT_EQ(feed(s, 102400, s.size()), 0);
    bytes e = make_end(1);
    ASSERT_EQ(feed(e, 0, e.size()), 0);
    EXPECT_TRUE(read_file(path("max.bin")) == content);

    bytes fb = make_begin("over.bin", 200000, 2);
    ASSERT_EQ(feed(fb, 0, fb.size()), 0);
    bytes big = random_bytes(131029, 5);
    bytes over = make_data(big.data(), 131029, 2);
    ASSERT_EQ(over.size(), 131073u);
    // Known to be too long from its header on: the connection ends at once.
    EXPECT_EQ(feed(over, 0, 40), -1);
    EXPECT_EQ(count_lines("[on_failed]: on_receive failed, status:0", 1), 1);
    EXPECT_EQ(conn.close_requested.load(), 1);
    EXPECT_FALSE(exists(path("over.bin.tmp")));
}

TEST_F(ctx_fixture, ChunkLargerThanFreeRoomCloses) {
    bytes big = make_data(random_bytes(131028, 3).data(), 131028);
    ASSERT_EQ(feed(big, 0, 100000), 0);
    bytes more(40000, 0);
    EXPECT_EQ(on_rx_data(nullptr, ctx, more.data(), (pj_ssize_t)more.size()), -1);
    // The log shows the sizes from this case: 40000 received against 131072 - 100000 = 31072 free.
    EXPECT_EQ(count_lines("failed: cicr buf overflow, recv_len:40000, free_len:31072", 2), 1);
    EXPECT_EQ(count_lines("[on_failed]: on_receive failed, status:0", 1), 1);
    EXPECT_EQ(conn.close_requested.load(), 1);
    // Dead: everything after is dropped, no reply.
    bytes fb = make_begin("late.bin", 0);
    // After a failure every later receive returns -1 and nothing is sent back.
    EXPECT_EQ(feed(fb, 0, fb.size()), -1);
    EXPECT_TRUE(replies().empty());
}

// ---- rate meter and idle check ---------------------------------------------

TEST_F(ctx_fixture, RateSaturatesAndFirstSampleIsImmediate) {
    // Put the tick count just above 0, where a "last sample at tick 0" rule
    // would wait two seconds for the first sample.
    pj_uint32_t now = GetTickCount();
    // Shifting by 2^32 - now + 100 makes the tick count wrap to about 100 ms.
    pj_tick_test_shift((pj_int64_t)(4294967296ull - now) + 100);
    ASSERT_LT(GetTickCount(), 1000u);
    // The first sample comes at once: 1000 bytes over 2 s gives 500 B/s.
    recv_file_rate_update(ctx, 2, 1000);
    EXPECT_EQ(ctx->rate, 500u);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, RECV_EVT_RATE);
    EXPECT_EQ(events()[0].rate, 500u);
    // Within the interval: counted, not sampled.
    for (int i = 0; i < 3; ++i)
        recv_file_rate_update(ctx, 2, UINT32_MAX);
    EXPECT_EQ(events().size(), 1u);
    pj_tick_test_shift(2000);
    // After 2000 ms the three counts are sampled: 3 × (2^32 - 1) / 2 exceeds 32 bits, so the rate
    // is capped at UINT32_MAX.
    recv_file_rate_update(ctx, 2, 0);
    EXPECT_EQ(ctx->rate, UINT32_MAX);  // 3 * 4 GB / 2 s saturates
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[1].rate, UINT32_MAX);
    // 64-bit count below saturation: exact.
    pj_tick_test_shift(2000);
    recv_file_rate_update(ctx, 2, UINT32_MAX);
    recv_file_rate_update(ctx, 2, 0);
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(ctx->rate, UINT32_MAX / 2);
    // 1 + (2^32 - 1) bytes in one interval: a 32-bit count would wrap to 0.
    pj_tick_test_shift(2000);
    recv_file_rate_update(ctx, 2, 0);  // a sample opens the interval
    recv_file_rate_update(ctx, 2, 1);
    recv_file_rate_update(ctx, 2, UINT32_MAX);
    pj_tick_test_shift(2000);
    recv_file_rate_update(ctx, 2, 0);
    // 1 + (2^32 - 1) = 2^32 bytes over 2 s gives 2147483648.
    EXPECT_EQ(ctx->rate, 2147483648u);
    EXPECT_EQ(count_lines("recv data speed rate:2147483648 B/S", 4), 1);
    EXPECT_EQ(count_lines("recv data speed rate:4294967295 B/S", 4), 1);
    // Intervals of 0 or less do nothing.
    size_t before = events().size();
    // An interval of 0 and a null context both leave the events unchanged.
    recv_file_rate_update(ctx, 0, 5);
    recv_file_rate_update(nullptr, 2, 5);
    EXPECT_EQ(events().size(), before);
}

TEST_F(ctx_fixture, IdleCheckClosesAfterLongSilenceOnly) {
    // Eleven checks (22 s) take idle_tick; then the close needs more than
    // 20 checks and more than 60 s since idle_tick.
    for (int i = 0; i <= 20; ++i) {
        recv_file_on_idle(nullptr, ctx);
        pj_tick_test_shift(2000);
    }
    EXPECT_EQ(conn.close_requested.load(), 0);
    EXPECT_EQ(ctx->idle_count, 21);
    recv_file_on_idle(nullptr, ctx);  // 21 checks, 20 s since idle_tick
    EXPECT_EQ(conn.close_requested.load(), 0);
    pj_tick_test_shift(40001);
    // Data arriving resets the count: no close yet.
    bytes part = make_begin("x", 0);
    // Even 10 bytes of an unfinished message reset idle_count, so the earlier checks and the 40 s
    // shift no longer lead to a close.
    ASSERT_EQ(feed(part, 0, 10), 0);
    EXPECT_EQ(ctx->idle_count, 0);
    recv_file_on_idle(nullptr, ctx);
    EXPECT_EQ(conn.close_requested.load(), 0);
    for (int i = 0; i < 21; ++i)
        recv_file_on_idle(nullptr, ctx);
    pj_tick_test_shift(60001);
    EXPECT_EQ(conn.close_requested.load(), 0);
    // Enough checks have now passed and more than 60 s have gone by since idle_tick, so this check
    // closes the connection.
    recv_file_on_idle(nullptr, ctx);
    EXPECT_EQ(conn.close_requested.load(), 1);
    EXPECT_EQ(count_lines("check timeout: the client is disconnected!", 2), 1);
    // Rate events with rate 0 went out on the way.
    int rate_events = 0;
    for (const event_rec &e : events())
        rate_events += e.event == RECV_EVT_RATE;
    // Each idle check while silent sends out rate events along the way, at least 10 over this run.
    EXPECT_GE(rate_events, 10);
}

TEST_F(ctx_fixture, CloseRaisesEventAndReleasesName) {
    bytes fb = make_begin("held.bin", 100, 3);
    ASSERT_EQ(feed(fb, 0, fb.size()), 0);
    EXPECT_GE(ctx->name_entry, 0);
    // Closing raises a closed event carrying the open file's path, frees the name entry
    // (name_entry becomes -1) and requests the close. A null context returns -1.
    EXPECT_EQ(recv_file_on_close(nullptr, ctx), 0);
    EXPECT_EQ(count_events(RECV_EVT_CLOSED, path("held.bin")), 1);
    EXPECT_EQ(ctx->name_entry, -1);
    EXPECT_EQ(conn.close_requested.load(), 1);
    EXPECT_EQ(recv_file_on_close(nullptr, nullptr), -1);
    // The name is free for another connection, with nothing to take over.
    int e = -1;
    pj_int32_t from = 0;
    ASSERT_EQ(name_table_claim(path("held.bin").c_str(), 8, 1, &e, &from), PJ_SUCCESS);
    // from = -1 shows the closed connection no longer held the name.
    EXPECT_EQ(from, -1);
    name_table_release(e, 8, 1);
}

TEST_F(ctx_fixture, WriteDataToFileLiteralBehaviour) {
    // A null context or a null data pointer is refused with PJ_EINVAL; a null context in
    // send_file_begin_ack is refused with PJ_EBUG.
    EXPECT_EQ(write_data_to_file(nullptr, "x", 1), PJ_EINVAL);
    EXPECT_EQ(write_data_to_file(ctx, nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(send_file_begin_ack(nullptr, 1, 0), PJ_EBUG);
}

}  // namespace
