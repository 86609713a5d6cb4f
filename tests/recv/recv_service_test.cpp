// The reception service driven over real loopback connections.
#include "tests/recv/recv_harness.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

using namespace rt;

namespace {

// 1048576 / 28000 is 37, so k_flush is 37 × 28000 = 1036000 bytes, and NAME.tmp is expected to
// grow in steps of that size during large transfers.
constexpr uint32_t k_chunk = 28000;
// Payloads of k_chunk bytes fill the 1 MiB write buffer with this many bytes.
constexpr long long k_flush = (1048576 / k_chunk) * k_chunk;

// Sends a file-begin for a file that must be complete by now: -1.
void expect_complete(client &c, const std::string &name, int64_t size) {
    // Tests read the file right after this reply, relying on the server handling one connection's
    // messages in order, so the end sent before it has been dealt with.
    EXPECT_EQ(c.begin(name, size, 99), -1) << name;
}

// An empty subclass gives these tests their own suite name with the service fixture.
class recv_service : public service {};

// ---- resume rules --------------------------------------------------------

struct resume_case {
    const char *label;
    // A NAME of exactly the announced size is the content itself; any other size is a slice of
    // unrelated bytes.
    long long name_size;  // NAME before: -1 none, else bytes (the content's prefix when equal)
    // Example "partial tmp": no NAME, the first 1000 content bytes in NAME.tmp, 3000 announced, so
    // the answer is 1000 and only the last 2000 bytes are sent.
    long long tmp_size;   // NAME.tmp before: -1 none; the content's prefix unless too long
    long long size;       // announced
    // -1 means the file counts as complete and is left untouched; 0 means start over; anything
    // else is the resume point.
    long long offset;     // expected answer
    // Null when no line is expected for the row.
    const char *line;     // expected line (prefix), "%s" = NAME
};

const resume_case k_resume[] = {
    {"new file", -1, -1, 3000, 0, nullptr},
    {"complete file", 3000, -1, 3000, -1, "the file exists, file:%s"},
    {"size mismatch", 100, 50, 3000, 0, "error, the size of file mismatch, file:%s, old_size:100, new_size"},
    {"partial tmp", -1, 1000, 3000, 1000, "the file exists, file:%s.tmp"},
    {"tmp already whole", -1, 3000, 3000, 3000, "the file exists, file:%s.tmp"},
    {"oversized tmp", -1, 5000, 3000, 0,
     "error, the size of file(temp) mismatch, file:%s.tmp, old_size:5000, new_size"},
    {"zero-size file", -1, -1, 0, 0, nullptr},
    {"zero-size, complete", 0, -1, 0, -1, "the file exists, file:%s"},
};

// Row i uses seeds 100 + i and 900 + i and file_id 40 + i, so rows never share a name, content or
// id.
TEST_F(recv_service, ResumeRulesTable) {
    int i = 0;
    for (const resume_case &rc : k_resume) {
        SCOPED_TRACE(rc.label);
        std::string name = "case_" + std::to_string(i) + ".bin";
        bytes content = random_bytes((size_t)rc.size, 100 + i);
        bytes other = random_bytes(6000, 900 + i);
        if (rc.name_size >= 0) {
            // Example "size mismatch": 100 differs from 3000, so NAME becomes the first 100 bytes
            // of other.
            bool same = rc.name_size == rc.size;
            write_file(path(name), same ? content : bytes(other.begin(), other.begin() + rc.name_size));
        }
        if (rc.tmp_size >= 0) {
            // A tmp longer than the announced size cannot be a prefix: "oversized tmp" takes 5000
            // bytes from the 6000-byte other.
            bool prefix = rc.tmp_size <= rc.size;
            const bytes &src = prefix ? content : other;
            write_file(path(name) + ".tmp", bytes(src.begin(), src.begin() + rc.tmp_size));
        }
        // Snapshot of NAME (empty when missing) to prove that an answer of -1 leaves it unchanged.
        bytes before = read_file(path(name));
        clear_lines();

        client c;
        ASSERT_TRUE(c.connect_to(port));
        int64_t off = c.begin(name, rc.size, 40 + i);
        EXPECT_EQ(off, rc.offset);
        if (rc.line != nullptr) {
            char want[512];
            // %s becomes the absolute path, so the expected prefix matches what the service logs.
            std::snprintf(want, sizeof want, rc.line, path(name).c_str());
            EXPECT_TRUE(wait_until([&] { return count_lines(want) == 1; }, 2000)) << want;
        }
        if (off >= 0) {
            // The rest is sent from the answered offset in 700-byte messages; for "partial tmp"
            // that is 700, 700 and 600 bytes from 1000.
            ASSERT_TRUE(c.send_file(content, (size_t)off, 700, true, 40 + i));
            expect_complete(c, name, rc.size);
            EXPECT_TRUE(read_file(path(name)) == content);
            EXPECT_FALSE(exists(path(name) + ".tmp"));
            EXPECT_TRUE(wait_until([&] { return count_events(RECV_EVT_FILE_BEGIN, path(name)) == 1; }, 2000));
        } else {
            EXPECT_TRUE(read_file(path(name)) == before);
            EXPECT_EQ(count_events(RECV_EVT_FILE_BEGIN, path(name)), 0);
        }
        ++i;
    }
}

TEST_F(recv_service, ResumeAfterInterruptedConnectionWithFlush) {
    bytes content = random_bytes(3 * 1048576, 7);
    // 1536 KiB is 1572864 bytes: one full buffer of 1036000 reaches NAME.tmp, the other 536864
    // bytes are still held when the client goes away at the end of the block.
    const size_t sent = 1536 * 1024;
    {
        client c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_EQ(c.begin("big.bin", (int64_t)content.size()), 0);
        bytes part(content.begin(), content.begin() + sent);
        ASSERT_TRUE(c.send_file(part, 0, k_chunk, false));
        // Waiting for the first flush before the block ends makes the on-disk size known before
        // the connection drops.
        ASSERT_TRUE(wait_until([&] { return file_size(path("big.bin.tmp")) == k_flush; }, 5000));
    }
    // The bytes still buffered at the drop never reached NAME.tmp.
    ASSERT_TRUE(wait_until([&] { return count_events(RECV_EVT_CLOSED, path("big.bin")) == 1; }, 5000));
    // The CLOSED event shows the server is done with the dropped connection, so NAME.tmp's size is
    // final.
    EXPECT_EQ(file_size(path("big.bin.tmp")), k_flush);

    client c;
    ASSERT_TRUE(c.connect_to(port));
    int64_t off = c.begin("big.bin", (int64_t)content.size(), 8);
    // The resume offset equals what reached disk, not what was sent.
    ASSERT_EQ(off, k_flush);
    ASSERT_TRUE(c.send_file(content, (size_t)off, k_chunk, true, 8));
    expect_complete(c, "big.bin", (int64_t)content.size());
    EXPECT_TRUE(read_file(path("big.bin")) == content);
    EXPECT_FALSE(exists(path("big.bin.tmp")));
    char want[512];
    std::snprintf(want, sizeof want, "rename file[%s.tmp] to [%s] ok.", path("big.bin").c_str(),
                  path("big.bin").c_str());
    EXPECT_EQ(count_lines(want, 4), 1);
}

TEST_F(recv_service, TwoFilesEachSentAsOneChunk) {
    client c;
    ASSERT_TRUE(c.connect_to(port));
    for (int f = 0; f < 2; ++f) {
        std::string name = f == 0 ? "one.txt" : "two.txt";
        bytes content = random_bytes(5000 + 333 * f, 50 + f);
        // Begin, four data messages and the end in a single send.
        bytes all = make_begin(name, (int64_t)content.size(), 60 + f);
        // The first file of 5000 bytes goes as 1300, 1300, 1300 and 1100; all messages leave in
        // one send, so the server must split several messages out of one read.
        for (size_t off = 0; off < content.size(); off += 1300)
            append(all, make_data(content.data() + off,
                                  (uint32_t)std::min<size_t>(1300, content.size() - off), 60 + f));
        append(all, make_end(60 + f));
        ASSERT_TRUE(c.send_all(all));
        // The begin ack is read only after everything was sent; it is the single reply on this
        // connection.
        EXPECT_EQ(c.read_begin_ack(60 + f), 0);
        ASSERT_TRUE(wait_until([&] { return read_file(path(name)) == content; }, 3000)) << name;
    }
    EXPECT_TRUE(c.silent_for(100));  // stored data messages are not answered
}

TEST_F(recv_service, MessagesSplitAcrossChunks) {
    bytes content = random_bytes(3000, 3);
    bytes all = make_begin("split.bin", 3000, 5);
    append(all, make_data(content.data(), 1000, 5, 48, 2));  // payload after two words
    // Layout: the 324-byte begin, a first data message of 48 + 8 + 1000 = 1056 bytes at 324–1379,
    // a second of 44 + 2000 bytes at 1380–3423, then the 44-byte end.
    append(all, make_data(content.data() + 1000, 2000, 5));
    append(all, make_end(5));
    // Cuts inside the first header, inside the file name, at a message
    // edge, inside a data header and inside a payload.
    const size_t cuts[] = {7, 39, 41, 200, 324, 330, 400, 2000, all.size()};
    client c;
    ASSERT_TRUE(c.connect_to(port));
    size_t at = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(c.send_all(all.data() + at, cut - at));
        at = cut;
        // Together with TCP_NODELAY the pauses make each piece likely to reach the server as its
        // own read.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_EQ(c.read_begin_ack(5), 0);
    ASSERT_TRUE(wait_until([&] { return read_file(path("split.bin")) == content; }, 3000));
}

TEST_F(recv_service, LargestDataMessageStoredOneMoreCloses) {
    // 131072 is the largest total message expected to be stored; minus the 44-byte fixed body
    // leaves the biggest payload.
    const uint32_t max_payload = 131072 - 44;
    bytes content = random_bytes(max_payload, 11);
    client c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_EQ(c.begin("max.bin", max_payload), 0);
    bytes m = make_data(content.data(), max_payload);
    ASSERT_EQ(m.size(), 131072u);
    ASSERT_TRUE(c.send_all(m));
    // Bytes right behind a message of the ring's full size would not fit
    // beside it (the ring-overflow rule): let the server take it alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(c.send_all(make_end()));
    expect_complete(c, "max.bin", max_payload);
    EXPECT_TRUE(read_file(path("max.bin")) == content);

    client d;
    ASSERT_TRUE(d.connect_to(port));
    ASSERT_EQ(d.begin("over.bin", 200000), 0);
    bytes big = random_bytes(max_payload + 1, 12);
    // One byte more gives 131073 bytes: the connection is expected to close with no reply and no
    // NAME.tmp.
    bytes m2 = make_data(big.data(), max_payload + 1);
    ASSERT_EQ(m2.size(), 131073u);
    d.send_all(m2);
    size_t extra = 0;
    // The send's result is ignored above because the server may close while it is still running.
    EXPECT_TRUE(d.wait_closed(6000, &extra));
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(count_lines("[on_failed]: on_receive failed, status:0", 1), 1);
    EXPECT_FALSE(exists(path("over.bin.tmp")));
}

TEST_F(recv_service, SubdirectoriesCreatedBelowAbsoluteRoot) {
    ASSERT_EQ(root[0], '/');
    // 2 MiB + 17 bytes span two full buffers and a short tail, and the file lands two directory
    // levels deep that must be created.
    bytes content = random_bytes(2 * 1048576 + 17, 13);
    client c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_EQ(c.begin("lvl1/lvl2/deep.bin", (int64_t)content.size()), 0);
    ASSERT_TRUE(c.send_file(content, 0));
    expect_complete(c, "lvl1/lvl2/deep.bin", (int64_t)content.size());
    EXPECT_TRUE(read_file(path("lvl1/lvl2/deep.bin")) == content);
    EXPECT_TRUE(wait_until([&] { return count_events(RECV_EVT_FILE_BEGIN, path("lvl1/lvl2/deep.bin")) == 1; }, 2000));
}

// ---- names: encodings and normalisation ----------------------------------

struct name_case {
    const char *label;
    std::string wire;     // bytes of file_name
    int32_t param;
    int32_t abs_path;     // 1: wire is prefixed with the save root
    const char *charset;  // device charset, null for the default
    std::string stored;   // path below the root
};

TEST_F(recv_service, NamesAcceptedTable) {
    // Root + '/' + name is 255 bytes at most: find the longest name allowed.
    size_t longest = 255 - root.size() - 1;
    // Example: a root like /tmp/qd_recv_ plus six characters is 19 bytes, so longest is 255 - 19 -
    // 1 = 235.
    std::string zh_long;  // 3-byte characters filling the limit exactly
    // Three-byte characters are added while four bytes are left for ".bin"; with longest 235 that
    // is 77 characters (231 bytes), no 'z' padding, and exactly 235 bytes in all.
    while (zh_long.size() + 3 <= longest - 4)
        zh_long += "\xE6\xB5\x8B";  // 测
    zh_long += std::string(longest - zh_long.size() - 4, 'z') + ".bin";
    const name_case cases[] = {
        {"UTF-8 Chinese", "\xE6\xB5\x8B\xE8\xAF\x95/\xE6\x96\x87\xE4\xBB\xB6.wav", 2, 0, nullptr,
         "\xE6\xB5\x8B\xE8\xAF\x95/\xE6\x96\x87\xE4\xBB\xB6.wav"},
        {"GBK with device charset", "\xD6\xD0\xCE\xC4.txt", 0, 0, "GBK", "\xE4\xB8\xAD\xE6\x96\x87.txt"},
        {"UTF-8 device default", "\xE4\xB8\xAD.txt", 1, 0, nullptr, "\xE4\xB8\xAD.txt"},
        {"backslashes", "win\\dir\\f.txt", 2, 0, nullptr, "win/dir/f.txt"},
        {"doubled separators", "a//b///c.txt", 2, 0, nullptr, "a/b/c.txt"},
        {"absolute inside root", "/inside/abs.txt", 2, 1, nullptr, "inside/abs.txt"},
        {"longest name in bytes", zh_long, 2, 0, nullptr, zh_long},
        {"tmp inside a name", "x.tmp.bin", 2, 0, nullptr, "x.tmp.bin"},
    };
    int i = 0;
    for (const name_case &nc : cases) {
        SCOPED_TRACE(nc.label);
        // Each row sets its own charset, null meaning the default, so a row never depends on the
        // one before.
        ASSERT_EQ(recv_file_set_device_charset(nc.charset), PJ_SUCCESS);
        bytes content = random_bytes(1000 + i, 200 + i);
        // abs_path rows send the root followed by the wire name, e.g. root + "/inside/abs.txt",
        // which must be stored as inside/abs.txt.
        std::string wire = nc.abs_path ? root + nc.wire : nc.wire;
        client c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_EQ(c.begin(wire, (int64_t)content.size(), 70 + i, nc.param, nc.abs_path), 0);
        ASSERT_TRUE(c.send_file(content, 0, 400, true, 70 + i));
        // The client leaves scope at the end of each row, so every row has its own connection.
        ASSERT_TRUE(wait_until([&] { return read_file(path(nc.stored)) == content; }, 3000));
        EXPECT_TRUE(wait_until([&] { return count_events(RECV_EVT_FILE_BEGIN, path(nc.stored)) == 1; }, 2000));
        ++i;
    }
}

// ---- refusals: the connection dies, nothing is written -------------------

struct refuse_case {
    const char *label;
    std::function<bytes(const std::string &root)> msg;
    std::function<void(const std::string &root)> setup;
    const char *line;  // expected line prefix
    int level;
};

TEST_F(recv_service, RefusedFileBeginsTable) {
    std::string outside = make_temp_dir();
    write_file(outside + "/target", bytes{1, 2, 3});
    // root + '/' + too_long bytes is 256 bytes, one over the 255 limit.
    size_t too_long = 255 - root.size();  // one byte over the limit
    // The two bad-header rows end the connection with level-1 lines; in the second, 4 × 0x40000000
    // is 2^32, which wraps to 0 in 32-bit arithmetic and would make the message look 52 bytes
    // long.
    const refuse_case cases[] = {
        {"dot-dot escape", [](auto &) { return make_begin("../escape.txt", 10); }, nullptr, "refuse the file", 2},
        {"dot-dot inside", [](auto &) { return make_begin("a/../../x.txt", 10); }, nullptr, "refuse the file", 2},
        {"dot component", [](auto &) { return make_begin("./x.txt", 10); }, nullptr, "refuse the file", 2},
        {"absolute, abs_path 0", [](auto &) { return make_begin("/etc/x.txt", 10); }, nullptr, "refuse the file", 2},
        {"absolute outside root", [&](auto &) { return make_begin(outside + "/abs.txt", 10, 7, 2, 1); }, nullptr, "refuse the file", 2},
        {"absolute root prefix only", [](auto &r) { return make_begin(r + "x/abs.txt", 10, 7, 2, 1); }, nullptr, "refuse the file", 2},
        {"absolute with dot-dot", [](auto &r) { return make_begin(r + "/../abs.txt", 10, 7, 2, 1); }, nullptr, "refuse the file", 2},
        {"ends in .tmp", [](auto &) { return make_begin("log.tmp", 10); }, nullptr, "refuse the file", 2},
        {"empty name", [](auto &) { return make_begin("", 10); }, nullptr, "refuse the file", 2},
        {"name not terminated", [](auto &) { return make_begin(std::string(260, 'n'), 10); }, nullptr, "refuse the file", 2},
        {"path one byte too long", [&](auto &) { return make_begin(std::string(too_long, 'L'), 10); }, nullptr, "refuse the file", 2},
        {"bad UTF-8, param 2", [](auto &) { return make_begin("bad\xff\xfe.txt", 10, 7, 2); }, nullptr, "Call ansi_utf8_to_unicode failed", 2},
        {"bad UTF-8, device default", [](auto &) { return make_begin("bad\xc3.txt", 10, 7, 0); }, nullptr, "the name is not valid in the device charset UTF-8", 2},
        {"short file-begin", [](auto &) { return make_begin("short.txt", 10, 7, 2, 0, 323); }, nullptr, "refuse the file (short file-begin)", 2},
        {"symlink at NAME", [](auto &) { return make_begin("lnk.bin", 3); },
         [&](auto &r) { symlink((outside + "/target").c_str(), (r + "/lnk.bin").c_str()); }, "refuse the file (not a regular file)", 2},
        {"symlink at NAME.tmp", [](auto &) { return make_begin("lt.bin", 10); },
         [&](auto &r) { symlink((outside + "/target").c_str(), (r + "/lt.bin.tmp").c_str()); }, "refuse the file (not a regular file)", 2},
        {"FIFO at NAME.tmp", [](auto &) { return make_begin("fifo.bin", 10); },
         [](auto &r) { mkfifo((r + "/fifo.bin.tmp").c_str(), 0600); }, "refuse the file (not a regular file)", 2},
        {"directory at NAME", [](auto &) { return make_begin("dir.bin", 10); },
         [](auto &r) { mkdir((r + "/dir.bin").c_str(), 0700); }, "refuse the file (not a regular file)", 2},
        {"directory at NAME.tmp", [](auto &) { return make_begin("dirt.bin", 10); },
         [](auto &r) { mkdir((r + "/dirt.bin.tmp").c_str(), 0700); }, "refuse the file (not a regular file)", 2},
        {"FIFO at NAME", [](auto &) { return make_begin("fifo2.bin", 10); },
         [](auto &r) { mkfifo((r + "/fifo2.bin").c_str(), 0600); }, "refuse the file (not a regular file)", 2},
        {"symlink at NAME.tmp, NAME of another size", [](auto &) { return make_begin("both.bin", 10); },
         [&](auto &r) {
             // NAME holds 4 bytes against 10 announced, yet the symlink at NAME.tmp is expected to
             // be reported rather than the size mismatch.
             write_file(r + "/both.bin", bytes(4, 0));
             symlink((outside + "/target").c_str(), (r + "/both.bin.tmp").c_str());
         }, "refuse the file (not a regular file)", 2},
        {"bad header: fixed_len 39", [](auto &) { bytes m(64, 0); put_header(m.data(), 1, 2, 39, 0, 25); return m; },
         nullptr, "[on_failed]: on_receive failed, status:70004", 1},
        {"bad header: length overflows", [](auto &) { bytes m(64, 0); put_header(m.data(), 3, 0, 44, 0x40000000u, 8); return m; },
         nullptr, "[on_failed]: on_receive failed, status:70004", 1},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    // Every setup runs and every connection is opened before any message goes out.
    std::vector<client> clients(n);
    for (size_t i = 0; i < n; ++i) {
        if (cases[i].setup)
            cases[i].setup(root);
        ASSERT_TRUE(clients[i].connect_to(port));
    }
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].label);
        clear_lines();
        bytes m = cases[i].msg(root);
        // A good file-begin right behind: a dead connection must not answer.
        append(m, make_begin("after_" + std::to_string(i) + ".txt", 0));
        // Each bad message is followed by a valid begin for after_i; if the server went on
        // reading, that file would appear and a reply would arrive.
        ASSERT_TRUE(clients[i].send_all(m));
        EXPECT_TRUE(wait_until([&] { return count_lines(cases[i].line, cases[i].level) == 1; }, 3000))
            << cases[i].line;
    }
    // Every one of them is closed by the server, with no byte answered.
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].label);
        size_t extra = 1;
        // wait_closed always sets extra, so zero proves no byte was answered before the close.
        EXPECT_TRUE(clients[i].wait_closed(6000, &extra));
        EXPECT_EQ(extra, 0u);
        EXPECT_FALSE(exists(path("after_" + std::to_string(i) + ".txt")));
    }
    // Nothing escaped the root, and the file reachable through the symlinks still holds its three
    // bytes.
    EXPECT_FALSE(exists(root + "/../escape.txt"));
    EXPECT_FALSE(exists(outside + "/abs.txt"));
    EXPECT_TRUE(read_file(outside + "/target") == (bytes{1, 2, 3}));
    EXPECT_FALSE(exists(path("log.tmp")));
    // No refused case may raise FILE_BEGIN, whatever name it carried.
    for (const event_rec &e : events())
        EXPECT_NE(e.event, RECV_EVT_FILE_BEGIN) << e.name;
    remove_tree(outside);
}

TEST_F(recv_service, EmptySaveRootRefusesFileBegins) {
    // With an empty save root a begin would resolve against the working directory; it must be
    // refused instead.
    recv_file_set_save_root("");
    client c;
    ASSERT_TRUE(c.connect_to(port));
    c.send_all(make_begin("cwd.txt", 0));
    EXPECT_TRUE(wait_until([&] { return count_lines("refuse the file (no save root)", 2) == 1; }, 3000));
    EXPECT_TRUE(c.wait_closed(6000));
    // cwd.txt is checked relative to the test's own working directory.
    EXPECT_FALSE(exists("cwd.txt"));
    // The fixture's root is set again for whatever runs before TearDown stops the service.
    recv_file_set_save_root(root.c_str());
}

// ---- data without a current file ----------------------------------------

TEST_F(recv_service, DataWithoutCurrentFileAnsweredMinusOne) {
    // Each data message without a current file gets a reply with status -1 that echoes the
    // message's own file_id.
    bytes content = random_bytes(500, 21);
    write_file(path("have.bin"), content);
    client c;
    ASSERT_TRUE(c.connect_to(port));
    int32_t st;
    uint32_t id;
    // Before any file-begin.
    c.send_all(make_data(content.data(), 100, 31));
    // Data before any file-begin is answered, not silently dropped.
    ASSERT_TRUE(c.read_data_ack(&st, &id));
    EXPECT_EQ(st, -1);
    EXPECT_EQ(id, 31u);
    // After an answer of -1: nothing is created, NAME stays.
    ASSERT_EQ(c.begin("have.bin", 500, 32), -1);
    c.send_all(make_end(33));
    ASSERT_TRUE(c.read_data_ack(&st, &id));
    EXPECT_EQ(st, -1);
    EXPECT_EQ(id, 33u);
    EXPECT_FALSE(exists(path("have.bin.tmp")));
    // After a completed file: a repeated end does not replace NAME.
    ASSERT_EQ(c.begin("fresh.bin", 500, 34), 0);
    c.send_file(content, 0, 200, true, 34);
    c.send_all(make_end(35));
    ASSERT_TRUE(c.read_data_ack(&st, &id));
    EXPECT_EQ(st, -1);
    EXPECT_EQ(id, 35u);
    EXPECT_TRUE(read_file(path("fresh.bin")) == content);
    EXPECT_FALSE(exists(path("fresh.bin.tmp")));
    // A data message whose fixed body has no room for file_id: id 0.
    bytes m = make_data(content.data(), 10, 0, 40);
    // With fixed_len 40 the message has no file_id field, so the reply carries id 0.
    c.send_all(m);
    ASSERT_TRUE(c.read_data_ack(&st, &id));
    EXPECT_EQ(st, -1);
    EXPECT_EQ(id, 0u);
    // No "Iguore the cmd" line: data messages are handled as data even without a file.
    EXPECT_EQ(count_lines("Iguore the cmd", 4), 0);
}

TEST_F(recv_service, OtherCommandsIgnored) {
    client c;
    ASSERT_TRUE(c.connect_to(port));
    bytes m(52, 0);
    // Command 9 with a 48-byte fixed body and one word: 52 bytes, logged at level 4, and the
    // connection keeps working afterwards.
    put_header(m.data(), 9, 0, 48, 1, 0);
    c.send_all(m);
    EXPECT_TRUE(wait_until([&] { return count_lines("Iguore the cmd:9.", 4) == 1; }, 2000));
    EXPECT_EQ(c.begin("after.bin", 0), 0);
}

// ---- failed writes ----------------------------------------------------------

std::atomic<int> g_fault_writes{0};
// The counters are atomics so the hook and the test can use them without a lock; g_fault_path is
// set before the hook is installed.
std::atomic<int> g_fault_fail_at{0};
std::string g_fault_path;

// Only writes to g_fault_path are counted; the n-th of them reports ENOSPC, every other write
// succeeds.
pj_status_t fail_nth_write(const char *path, pj_ssize_t) {
    if (g_fault_path != path)
        return PJ_SUCCESS;
    int n = ++g_fault_writes;
    return n == g_fault_fail_at.load() ? PJ_STATUS_FROM_OS(ENOSPC) : PJ_SUCCESS;
}

TEST_F(recv_service, FailedWriteBreaksFileWithoutHolesOrDuplicates) {
    bytes content = random_bytes(4 * 1048576, 31);
    g_fault_path = path("fail.bin.tmp");
    g_fault_writes = 0;
    // Set before the hook is installed, so no write is counted against a stale target.
    g_fault_fail_at = 2;  // the second flush fails
    pj_file_set_write_fault(fail_nth_write);

    client c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_EQ(c.begin("fail.bin", (int64_t)content.size()), 0);
    // Messages numbered by file_id; 100 of them, then the end.
    const int msgs = 100;
    // Message i carries bytes i × 28000 onward with file_id 1000 + i, so each reply names its
    // message.
    for (int i = 0; i < msgs; ++i)
        ASSERT_TRUE(c.send_all(make_data(content.data() + (size_t)i * k_chunk, k_chunk, 1000 + i)));
    ASSERT_TRUE(c.send_all(make_end(5000)));
    // The message that needed the second flush, every later one and the end
    // are answered with -1.
    const int first_bad = (int)(2 * k_flush / k_chunk);
    for (int i = first_bad; i < msgs; ++i) {
        int32_t st;
        uint32_t id;
        ASSERT_TRUE(c.read_data_ack(&st, &id)) << i;
        EXPECT_EQ(st, -1);
        EXPECT_EQ(id, (uint32_t)(1000 + i));
    }
    int32_t st;
    uint32_t id;
    ASSERT_TRUE(c.read_data_ack(&st, &id));
    EXPECT_EQ(st, -1);
    EXPECT_EQ(id, 5000u);
    // After the end's reply nothing else may arrive.
    EXPECT_TRUE(c.silent_for(50));
    pj_file_set_write_fault(nullptr);
    EXPECT_EQ(count_lines("write_data_to_file failed, data len:28000", 2), 1);
    EXPECT_EQ(count_lines("write data [" + std::to_string(k_flush) + "] to file failed, status:120028", 2), 1);

    // No rename; NAME.tmp holds exactly the bytes before the lost message.
    EXPECT_FALSE(exists(path("fail.bin")));
    bytes tmp = read_file(path("fail.bin.tmp"));
    // NAME.tmp must be exactly 2 × 1036000 = 2072000 bytes, all equal to the start of content.
    ASSERT_EQ((long long)tmp.size(), 2 * k_flush);
    EXPECT_TRUE(std::equal(tmp.begin(), tmp.end(), content.begin()));

    // A resume completes the file.
    int64_t off = c.begin("fail.bin", (int64_t)content.size(), 9);
    // A new begin on the same connection resumes at the bytes that reached disk.
    ASSERT_EQ(off, 2 * k_flush);
    ASSERT_TRUE(c.send_file(content, (size_t)off, k_chunk, true, 9));
    expect_complete(c, "fail.bin", (int64_t)content.size());
    EXPECT_TRUE(read_file(path("fail.bin")) == content);
}

TEST_F(recv_service, PartialWriteCutBack) {
    // A file-size limit makes the second flush stop half-way.
    bytes content = random_bytes(3 * 1048576, 32);
    // SIGXFSZ is ignored so going past the size limit makes the write come back short instead of
    // killing the test process.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lim = saved;
    // The limit is 1036000 + 518000 = 1554000 bytes, so the second flush of 1036000 bytes can only
    // be partly written.
    lim.rlim_cur = (rlim_t)(k_flush + k_flush / 2);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);

    client c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_EQ(c.begin("part.bin", (int64_t)content.size()), 0);
    // msgs = 74 + 1 = 75; only the last needs the second flush.
    const int msgs = (int)(2 * k_flush / k_chunk) + 1;  // the last one needs the second flush
    for (int i = 0; i < msgs; ++i)
        ASSERT_TRUE(c.send_all(make_data(content.data() + (size_t)i * k_chunk, k_chunk, 2000 + i)));
    int32_t st;
    uint32_t id;
    // Stored messages are not answered, so the single reply is the failure for message 74.
    ASSERT_TRUE(c.read_data_ack(&st, &id));
    EXPECT_EQ(st, -1);
    EXPECT_EQ(id, (uint32_t)(2000 + msgs - 1));
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    // After the partial write NAME.tmp is expected back at exactly one buffer's worth.
    EXPECT_EQ(file_size(path("part.bin.tmp")), k_flush);
    // The end flushes the bytes held before the failure (they are
    // contiguous) and renames nothing.
    ASSERT_TRUE(c.send_all(make_end(77)));
    ASSERT_TRUE(c.read_data_ack(&st, &id));
    EXPECT_EQ(st, -1);
    EXPECT_EQ(id, 77u);
    EXPECT_FALSE(exists(path("part.bin")));
    // The end brings NAME.tmp to 2072000 bytes, still a prefix of content.
    bytes tmp = read_file(path("part.bin.tmp"));
    ASSERT_EQ((long long)tmp.size(), 2 * k_flush);
    EXPECT_TRUE(std::equal(tmp.begin(), tmp.end(), content.begin()));
}

TEST_F(recv_service, FailedRenameAnsweredMinusOne) {
    bytes content = random_bytes(1000, 33);
    client c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_EQ(c.begin("blocked.bin", 1000, 3), 0);
    // Something that a rename cannot replace appears at NAME.
    ASSERT_EQ(mkdir(path("blocked.bin").c_str(), 0700), 0);
    write_file(path("blocked.bin/keep"), bytes{1});
    // rename cannot put a regular file in place of a directory, so the end gets status -1 and
    // NAME.tmp keeps the full content.
    ASSERT_TRUE(c.send_file(content, 0, 1000, true, 3));
    int32_t st;
    uint32_t id;
    ASSERT_TRUE(c.read_data_ack(&st, &id));
    EXPECT_EQ(st, -1);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(count_lines("cannot rename the file:" + path("blocked.bin.tmp") + " to file" + path("blocked.bin"), 2), 1);
    EXPECT_TRUE(read_file(path("blocked.bin.tmp")) == content);
}

// ---- over-long messages --------------------------------------------------

TEST_F(recv_service, OverlongNonDataMessagesSkippedAsTheyArrive) {
    client c;
    ASSERT_TRUE(c.connect_to(port));
    // Both messages exceed the 131072-byte size stored earlier: the begin claims 200000 bytes, the
    // other is 40 + 4 × 10 + 149920 = 150000; both are expected to be skipped without closing the
    // connection.
    bytes fb = make_begin("huge.bin", 10, 7, 2, 0, 200000);  // fixed_len 200000
    bytes other(150000, 0x5A);
    // Command 42 is logged as ignored, and only the following begin gets a reply.
    put_header(other.data(), 42, 0, 40, 10, 150000 - 80);
    bytes all = fb;
    append(all, other);
    append(all, make_begin("next.bin", 0, 8));
    ASSERT_TRUE(c.send_all(all));
    EXPECT_EQ(c.read_begin_ack(8), 0);  // the only answer
    EXPECT_TRUE(c.silent_for(50));
    EXPECT_EQ(count_lines("Iguore the cmd:42.", 4), 1);
    EXPECT_FALSE(exists(path("huge.bin.tmp")));
    ASSERT_TRUE(c.send_all(make_end(8)));
    expect_complete(c, "next.bin", 0);
}

// ---- previous file's bytes and takeover ----------------------------------

TEST_F(recv_service, PreviousFilesBytesNeverReachTheNewFile) {
    bytes a = random_bytes(100000, 41), b = random_bytes(7000, 42);
    client c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_EQ(c.begin("prev.bin", (int64_t)a.size(), 1), 0);
    bytes half(a.begin(), a.begin() + 5000);
    // Two 2500-byte messages stay buffered with no end; the next begin has to send them to
    // prev.bin.tmp, never into new.bin.
    ASSERT_TRUE(c.send_file(half, 0, 2500, false, 1));  // buffered, never ended
    ASSERT_EQ(c.begin("new.bin", (int64_t)b.size(), 2), 0);
    ASSERT_TRUE(c.send_file(b, 0, 3000, true, 2));
    expect_complete(c, "new.bin", (int64_t)b.size());
    EXPECT_TRUE(read_file(path("new.bin")) == b);
    // They went to their own NAME.tmp instead; a resume continues there.
    EXPECT_TRUE(read_file(path("prev.bin.tmp")) == half);
    // The resume offset 5000 shows the buffered bytes were written out.
    EXPECT_EQ(c.begin("prev.bin", (int64_t)a.size(), 3), 5000);
}

TEST_F(recv_service, ReconnectTakesOverNameFromOpenConnection) {
    bytes content = random_bytes(3 * 1048576, 51);
    client old;
    ASSERT_TRUE(old.connect_to(port));
    ASSERT_EQ(old.begin("take.bin", (int64_t)content.size()), 0);
    bytes part(content.begin(), content.begin() + 1536 * 1024);
    ASSERT_TRUE(old.send_file(part, 0, k_chunk, false));
    ASSERT_TRUE(wait_until([&] { return file_size(path("take.bin.tmp")) == k_flush; }, 5000));

    client now;
    ASSERT_TRUE(now.connect_to(port));
    auto t0 = std::chrono::steady_clock::now();
    int64_t off = now.begin("take.bin", (int64_t)content.size(), 2);
    // The new begin has to be answered within a second while the old connection is still open.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    ASSERT_EQ(off, k_flush);
    // The old connection keeps sending; nothing of it is stored, and it is closed.
    bytes junk = random_bytes(1048576, 52);
    // Its result is ignored: the server may close the old connection during the send.
    old.send_file(junk, 0, k_chunk, true);
    ASSERT_TRUE(now.send_file(content, (size_t)off, k_chunk, true, 2));
    expect_complete(now, "take.bin", (int64_t)content.size());
    EXPECT_TRUE(read_file(path("take.bin")) == content);
    EXPECT_TRUE(old.wait_closed(6000));
    EXPECT_EQ(count_lines("the file is taken over by another connection", 3), 1);
}

// ---- events ------------------------------------------------------------------

TEST_F(recv_service, EventsInOrder) {
    // The client's scope ends right after the file exists, and that close raises CLOSED.
    bytes content = random_bytes(4000, 61);
    {
        client c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_EQ(c.begin("ev.bin", 4000), 0);
        ASSERT_TRUE(c.send_file(content, 0, 1000));
        ASSERT_TRUE(wait_until([&] { return exists(path("ev.bin")); }, 3000));
    }
    ASSERT_TRUE(wait_until([&] { return count_events(RECV_EVT_CLOSED, path("ev.bin")) == 1; }, 5000));
    std::vector<event_rec> ev = events();
    ASSERT_GE(ev.size(), 3u);
    // The first chunk is metered before its file-begin is handled.
    EXPECT_EQ(ev[0].event, RECV_EVT_RATE);
    EXPECT_EQ(ev[0].name, "");
    // The 324-byte begin gives a first sample of 162, matching the "162 B/S" line checked below.
    EXPECT_EQ(ev[0].rate, 324u / 2);
    EXPECT_EQ(ev[1].event, RECV_EVT_FILE_BEGIN);
    EXPECT_EQ(ev[1].name, path("ev.bin"));
    EXPECT_EQ(ev[1].rate, ev[0].rate);  // the last sample
    EXPECT_EQ(ev.back().event, RECV_EVT_CLOSED);
    EXPECT_EQ(ev.back().name, path("ev.bin"));
    EXPECT_EQ(count_events(RECV_EVT_CLOSED, path("ev.bin")), 1);
    EXPECT_EQ(count_lines("recv data speed rate:162 B/S", 4), 1);
}

TEST_F(recv_service, StopRaisesClosedForEveryOpenConnection) {
    client c[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c[i].connect_to(port));
        ASSERT_EQ(c[i].begin("open" + std::to_string(i), 100, i), 0);
    }
    // The CLOSED counts are read right after stop without waiting, so stop has to raise them
    // before returning; a second stop also succeeds.
    EXPECT_EQ(recv_file_stop(), PJ_SUCCESS);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(count_events(RECV_EVT_CLOSED, path("open" + std::to_string(i))), 1);
    EXPECT_EQ(recv_file_stop(), PJ_SUCCESS);
}

TEST_F(recv_service, StartWhileRunningAndUnknownCharsetRefused) {
    // The service from SetUp is still running, so a second start is refused with PJ_EBUG.
    EXPECT_EQ(recv_file_start_ports(factory(), root.c_str(), free_port(), 0), PJ_EBUG);
    EXPECT_EQ(recv_file_set_device_charset("NO-SUCH-CHARSET-X"), PJ_EINVAL);
    EXPECT_EQ(recv_file_set_device_charset("GBK"), PJ_SUCCESS);
    // An empty charset is accepted like the default.
    EXPECT_EQ(recv_file_set_device_charset(""), PJ_SUCCESS);
}

TEST_F(recv_service, NameInvalidInDeviceCharsetRefused) {
    ASSERT_EQ(recv_file_set_device_charset("GBK"), PJ_SUCCESS);
    client c;
    ASSERT_TRUE(c.connect_to(port));
    // param 0 makes the name be read in the device charset set above.
    c.send_all(make_begin("bad\x81\x20.txt", 10, 7, 0));
    EXPECT_TRUE(wait_until([&] { return count_lines("the name is not valid in the device charset GBK", 2) == 1; }, 3000));
    EXPECT_TRUE(c.wait_closed(6000));
}

// ---- many connections ------------------------------------------------------

TEST_F(recv_service, TwentyParallelConnectionsByteIdentical) {
    // Level 3 keeps the capture small while forty files of over 1 MiB each are sent.
    pj_log_set_level(3);
    const int n = 20;
    std::vector<bytes> files;
    // All forty files exist before any thread starts, and threads only read them; file i is 1 MiB
    // plus 4099 × i bytes.
    for (int i = 0; i < 2 * n; ++i)
        files.push_back(random_bytes(1048576 + 4099 * (size_t)i, 300 + i));
    // Threads cannot use ASSERT on the test's behalf, so they count failures for the main thread
    // to check.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            client c;
            if (!c.connect_to(port)) {
                ++failures;
                return;
            }
            for (int f = 0; f < 2; ++f) {
                const bytes &data = files[(size_t)(2 * t + f)];
                std::string name = "par/c" + std::to_string(t) + "_" + std::to_string(f) + ".bin";
                int64_t off = c.begin(name, (int64_t)data.size(), (uint32_t)(t * 10 + f));
                // Message sizes differ per thread, 1000 + 977 × t (1000 up to 19563); the repeated
                // begin answered -1 proves each file was completed.
                if (off != 0 || !c.send_file(data, 0, 1000 + 977 * (size_t)t, true, (uint32_t)(t * 10 + f)) ||
                    c.begin(name, (int64_t)data.size(), 1) != -1)
                    ++failures;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // Restores the level set in SetUp.
    pj_log_set_level(5);
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < n; ++t)
        for (int f = 0; f < 2; ++f)
            EXPECT_TRUE(read_file(path("par/c" + std::to_string(t) + "_" + std::to_string(f) + ".bin")) ==
                        files[(size_t)(2 * t + f)])
                << t << "/" << f;
}

}  // namespace
