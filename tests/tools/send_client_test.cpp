// The upload client against a scripted in-process server: message layout,
// chunking, resume, skipped files, refused data, dropped connections and
// the retry bound.
#include "tools/send_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads little-endian whatever the host order is; put32 writes the same layout.
uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

// One parsed message. conn is the count of accepted connections at the time, so 1 on the first
// connection, and total is the whole message length.
struct seen_msg {
    int conn;
    int32_t cmd;
    int32_t param;
    uint32_t fixed_len, word_count, payload_len, total;
    uint32_t file_id;
    int32_t abs_path;
    int64_t size;
    std::string name;
    bool magic_ok;
};

struct held_file {
    std::string bytes;
    bool complete = false;
};

// A single-connection-at-a-time server that keeps files in memory and
// follows a script of faults.
class fake_server {
public:
    // The server thread starts at once, so a test sets its script fields under lock() rather than
    // before the server exists.
    fake_server() {
        lsock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lsock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lsock_, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(lsock_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        listen(lsock_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~fake_server() {
        // run and serve poll with 100 ms timeouts, so the thread sees stop_ within about that time
        // and join returns.
        stop_ = true;
        thread_.join();
        close(lsock_);
    }
    uint16_t port() const { return port_; }
    // Everything below is shared with the server thread: touch it only
    // while holding this.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }

    // Script (set before the client runs).
    std::map<std::string, held_file> files;
    // One-shot: once it fires it is reset to -1 and the current file is marked broken.
    int64_t fail_data_at = -1;   // answer -1 once when a file would pass this size
    int64_t drop_at = -1;        // close the connection once a file reaches this size...
    // The truncation stands for bytes a real server had not flushed when the connection died.
    int64_t drop_keep = -1;      // ...keeping only this many bytes of it
    int fail_ends = 0;           // answer -1 to this many empty data messages
    int64_t bad_offset = 0;      // nonzero: answer every begin with this offset

    // Every message parsed, in order, across all connections.
    std::vector<seen_msg> msgs;
    int connections = 0;

private:
    // Builds a 56-byte buffer: magic at 0, cmd at 8, length at 28, id at 40, and either a 64-bit
    // offset at 48..55 (cmd 2) or a 32-bit status at 44. Only len bytes go out, 56 for a begin ack
    // and 48 for a data ack. MSG_NOSIGNAL keeps a closed client from raising SIGPIPE in the test
    // process.
    void reply(int s, int32_t cmd, uint32_t len, uint32_t id, int64_t value) {
        uint8_t b[56] = {};
        memcpy(b, "DMCC", 4);
        put32(b + 8, (uint32_t)cmd);
        put32(b + 28, len);
        put32(b + 40, id);
        if (cmd == 2) {
            put32(b + 48, (uint32_t)(uint64_t)value);
            put32(b + 52, (uint32_t)((uint64_t)value >> 32));
        } else {
            put32(b + 44, (uint32_t)value);
        }
        send(s, b, len, MSG_NOSIGNAL);
    }

    // Handles one message; false closes the connection.
    bool handle(int s, const std::vector<uint8_t> &m, std::string *cur, bool *broken) {
        // Field offsets: cmd 8, param 16, fixed length 28, word count 32, payload length 36, file
        // id at 40 when there are at least 44 bytes. For a begin: abs_path at 48, size as two
        // halves at 56 and 60, and a name at 64 of up to 260 bytes, so a begin must reach 324
        // bytes; strnlen bounds a name with no NUL.
        seen_msg sm{};
        sm.conn = connections;
        sm.magic_ok = memcmp(m.data(), "DMCC", 4) == 0;
        sm.cmd = (int32_t)le32(&m[8]);
        sm.param = (int32_t)le32(&m[16]);
        sm.fixed_len = le32(&m[28]);
        sm.word_count = le32(&m[32]);
        sm.payload_len = le32(&m[36]);
        sm.total = (uint32_t)m.size();
        sm.file_id = m.size() >= 44 ? le32(&m[40]) : 0;
        if (sm.cmd == 1) {
            sm.abs_path = (int32_t)le32(&m[48]);
            sm.size = (int64_t)((uint64_t)le32(&m[56]) | ((uint64_t)le32(&m[60]) << 32));
            sm.name = std::string((const char *)&m[64], strnlen((const char *)&m[64], 260));
        }
        msgs.push_back(sm);
        if (sm.cmd == 1) {
            *cur = sm.name;
            *broken = false;
            held_file &f = files[sm.name];
            // -1 (skip) only when the file is complete and its held length equals the announced
            // size; otherwise the held length is offered, for example 30001 for a preloaded
            // partial file. files[] creates an empty entry for an unknown name, so that name is
            // offered 0.
            int64_t off = f.complete && (int64_t)f.bytes.size() == sm.size ? -1
                                                                              : (int64_t)f.bytes.size();
            if (bad_offset != 0)
                off = bad_offset;
            reply(s, 2, 56, sm.file_id, off);
            if (off == -1)
                cur->clear();
            return true;
        }
        // Other commands are recorded but not answered.
        if (sm.cmd != 3)
            return true;
        // After an injected refusal, every data message is refused until the next begin clears
        // broken.
        if (cur->empty() || *broken) {
            reply(s, 4, 48, sm.file_id, -1);
            return true;
        }
        held_file &f = files[*cur];
        // The payload follows the fixed part and the word area: 44 + 4 * 0 = 44 for the client's
        // data messages.
        size_t start = sm.fixed_len + 4 * sm.word_count;
        // An empty data message ends the file. Success sends no reply, so only refusals answer
        // data messages. A refusal from fail_ends leaves the file incomplete and still current.
        if (sm.payload_len == 0) {
            if (fail_ends > 0) {
                --fail_ends;
                reply(s, 4, 48, sm.file_id, -1);
                return true;
            }
            f.complete = true;
            cur->clear();
            return true;
        }
        // Fires on the message that would carry the file past the limit, and nothing of that
        // message is kept. With 28629-byte payloads and a limit of 100000, the fourth message
        // (85887 + 28629 = 114516) is refused.
        if (fail_data_at >= 0 && (int64_t)(f.bytes.size() + sm.payload_len) > fail_data_at) {
            fail_data_at = -1;
            *broken = true;
            reply(s, 4, 48, sm.file_id, -1);
            return true;
        }
        f.bytes.append((const char *)&m[start], sm.payload_len);
        // Returning false makes serve return, and run then closes the socket; the next begin
        // offers the truncated length.
        if (drop_at >= 0 && (int64_t)f.bytes.size() >= drop_at) {
            drop_at = -1;
            if (drop_keep >= 0 && (int64_t)f.bytes.size() > drop_keep)
                f.bytes.resize((size_t)drop_keep);
            return false;
        }
        return true;
    }

    // Reassembles messages from the byte stream and handles each one under mu_, so the test sees
    // whole messages only. EOF, a receive error or a length outside 40..1000000 ends the
    // connection.
    void serve(int s) {
        std::vector<uint8_t> buf;
        std::string cur;
        bool broken = false;
        uint8_t tmp[65536];
        for (;;) {
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                if (stop_)
                    return;
                continue;
            }
            ssize_t n = recv(s, tmp, sizeof tmp, 0);
            if (n <= 0)
                return;
            buf.insert(buf.end(), tmp, tmp + n);
            for (;;) {
                if (buf.size() < 40)
                    break;
                // Summed in 64 bits so large fields cannot wrap: a begin is 324 + 0 + 0, a full
                // data message 44 + 28629 = 28673.
                uint64_t total = (uint64_t)le32(&buf[28]) + 4ull * le32(&buf[32]) + le32(&buf[36]);
                if (total < 40 || total > 1000000)
                    return;
                if (buf.size() < total)
                    break;
                std::vector<uint8_t> m(buf.begin(), buf.begin() + (long)total);
                buf.erase(buf.begin(), buf.begin() + (long)total);
                std::lock_guard<std::mutex> lk(mu_);
                if (!handle(s, m, &cur, &broken))
                    return;
            }
        }
    }

    // Serves one connection at a time: the next accept waits until serve returns, so a client
    // reconnecting sits in the backlog meanwhile.
    void run() {
        while (!stop_) {
            pollfd p = {lsock_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int s = accept4(lsock_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0)
                continue;
            {
                std::lock_guard<std::mutex> lk(mu_);
                ++connections;
            }
            serve(s);
            close(s);
        }
    }

    int lsock_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
};

// The file's own generator: each byte is the low 8 bits of one mt19937 output, the same for the
// same seed.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)rng();
    return s;
}

class SendClient : public ::testing::Test {
protected:
    // Each test gets a fresh fake_server (a member, built before SetUp), its own directory and
    // short timeouts, so a hang fails quickly.
    void SetUp() override {
        char tmpl[] = "/tmp/qd_send_client_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        send_client_opts_init(&opts_);
        opts_.port = server_.port();
        opts_.timeout_ms = 5000;
        opts_.confirm_timeout_ms = 2000;
    }
    void TearDown() override {
        for (const std::string &p : made_)
            unlink(p.c_str());
        // rmdir removes the directory only when it is empty; only files made through make_file are
        // unlinked first.
        rmdir(dir_.c_str());
    }
    std::string make_file(const std::string &leaf, const std::string &bytes) {
        std::string p = dir_ + "/" + leaf;
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        made_.push_back(p);
        return p;
    }
    // Data messages the server saw for one file id.
    std::vector<seen_msg> data_msgs() {
        // Collects every data message from all files and connections; callers hold the server
        // lock.
        std::vector<seen_msg> out;
        for (const seen_msg &m : server_.msgs)
            if (m.cmd == 3)
                out.push_back(m);
        return out;
    }

    fake_server server_;
    send_client_opts opts_;
    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(SendClient, MessagesFollowTheProtocolLayout) {
    std::string data = random_bytes(100000, 1);
    std::string path = make_file("a.bin", data);
    send_client_file f{};
    f.path = path.c_str();
    f.name = "dir/名字.bin";
    // send_client_run returns how many files failed, as every test here expects.
    ASSERT_EQ(send_client_run(&opts_, &f, 1), 0u);
    auto lk = server_.lock();
    EXPECT_EQ(f.result, SEND_CLIENT_SENT);
    EXPECT_EQ(server_.files["dir/名字.bin"].bytes, data);
    EXPECT_TRUE(server_.files["dir/名字.bin"].complete);

    ASSERT_GE(server_.msgs.size(), 3u);
    const seen_msg &b = server_.msgs[0];
    EXPECT_EQ(b.cmd, 1);
    EXPECT_TRUE(b.magic_ok);
    // All 324 bytes are fixed part: the name field ends at 64 + 260.
    EXPECT_EQ(b.total, 324u);
    EXPECT_EQ(b.fixed_len, 324u);
    EXPECT_EQ(b.word_count, 0u);
    EXPECT_EQ(b.payload_len, 0u);
    EXPECT_EQ(b.param, 2);
    EXPECT_EQ(b.abs_path, 0);
    EXPECT_EQ(b.size, 100000);
    EXPECT_EQ(b.name, "dir/名字.bin");

    std::vector<seen_msg> d = data_msgs();
    // 100000 bytes at 28629 per message: three full ones (85887), the rest, then the empty end.
    ASSERT_EQ(d.size(), 5u);  // 3 full messages, the rest, the empty end
    for (size_t i = 0; i < d.size(); ++i) {
        EXPECT_TRUE(d[i].magic_ok);
        EXPECT_EQ(d[i].fixed_len, 44u);
        EXPECT_EQ(d[i].word_count, 0u);
        EXPECT_EQ(d[i].file_id, b.file_id);
        EXPECT_LE(d[i].total, 28673u);
    }
    EXPECT_EQ(d[0].total, 28673u);
    // 100000 - 3 * 28629 = 14113.
    EXPECT_EQ(d[3].payload_len, 100000u - 3 * (28673u - 44u));
    EXPECT_EQ(d[4].payload_len, 0u);
}

TEST_F(SendClient, ChunkOptionBoundsEveryMessage) {
    std::string data = random_bytes(10001, 2);
    std::string path = make_file("c.bin", data);
    send_client_file f{};
    f.path = path.c_str();
    f.name = "c.bin";
    opts_.chunk = 1000;
    ASSERT_EQ(send_client_run(&opts_, &f, 1), 0u);
    auto lk = server_.lock();
    std::vector<seen_msg> d = data_msgs();
    // 10001 bytes at 1000: ten full messages, one of 1 byte, the empty end; the loop checks
    // indexes 0 to 9.
    ASSERT_EQ(d.size(), 12u);
    for (size_t i = 0; i + 2 < d.size(); ++i)
        EXPECT_EQ(d[i].payload_len, 1000u);
    EXPECT_EQ(d[10].payload_len, 1u);
    EXPECT_EQ(server_.files["c.bin"].bytes, data);
}

TEST_F(SendClient, ResumesFromTheOfferedOffsetAndSkipsCompleteFiles) {
    std::string a = random_bytes(70000, 3), b = random_bytes(5000, 4), e;
    std::string pa = make_file("a", a), pb = make_file("b", b), pe = make_file("e", e);
    {
        auto lk = server_.lock();
        // "a" is offered 30001, "b" is complete at its full size and offered -1 (skipped), and the
        // unknown "empty" is offered 0 and gets only the end message, so 39999 payload bytes go
        // out.
        server_.files["a"].bytes = a.substr(0, 30001);
        server_.files["b"].bytes = b;
        server_.files["b"].complete = true;
    }
    send_client_file f[3] = {};
    f[0].path = pa.c_str();
    f[0].name = "a";
    f[1].path = pb.c_str();
    f[1].name = "b";
    f[2].path = pe.c_str();
    f[2].name = "empty";
    ASSERT_EQ(send_client_run(&opts_, f, 3), 0u);
    auto lk = server_.lock();
    EXPECT_EQ(f[0].result, SEND_CLIENT_SENT);
    EXPECT_EQ(f[0].offset, 30001);
    EXPECT_EQ(f[1].result, SEND_CLIENT_SKIPPED);
    EXPECT_EQ(f[2].result, SEND_CLIENT_SENT);
    EXPECT_EQ(server_.files["a"].bytes, a);
    EXPECT_TRUE(server_.files["empty"].complete);
    EXPECT_EQ(server_.connections, 1);
    // Only the missing part of "a" went out, nothing of "b".
    uint64_t payload = 0;
    for (const seen_msg &m : data_msgs())
        payload += m.payload_len;
    EXPECT_EQ(payload, 70000u - 30001u);
}

TEST_F(SendClient, RefusedDataIsSentAgainFromWhatTheServerHolds) {
    std::string a = random_bytes(200000, 5);
    std::string pa = make_file("a", a);
    {
        auto lk = server_.lock();
        // The fourth data message is refused, the server keeps 85887 bytes, and a fresh begin
        // offers that offset.
        server_.fail_data_at = 100000;
    }
    send_client_file f{};
    f.path = pa.c_str();
    f.name = "a";
    ASSERT_EQ(send_client_run(&opts_, &f, 1), 0u);
    auto lk = server_.lock();
    EXPECT_EQ(f.result, SEND_CLIENT_SENT);
    EXPECT_EQ(f.attempts, 1);
    EXPECT_EQ(server_.files["a"].bytes, a);
    // Seen mid-stream the file is announced again on the same connection,
    // seen only after the end on a new one; either way exactly once more.
    int begins = 0;
    for (const seen_msg &m : server_.msgs)
        begins += m.cmd == 1;
    EXPECT_EQ(begins, 2);
}

TEST_F(SendClient, DroppedConnectionResumesOnANewOne) {
    std::string a = random_bytes(3 * 1024 * 1024, 6);
    std::string pa = make_file("a", a);
    {
        auto lk = server_.lock();
        // The drop comes on the message that takes the held size past 2 MiB + 5; after truncation,
        // the new connection's begin offers 1048576.
        server_.drop_at = 2 * 1024 * 1024 + 5;
        server_.drop_keep = 1024 * 1024;  // what a real server had flushed
    }
    send_client_file f{};
    f.path = pa.c_str();
    f.name = "a";
    ASSERT_EQ(send_client_run(&opts_, &f, 1), 0u);
    auto lk = server_.lock();
    EXPECT_EQ(f.result, SEND_CLIENT_SENT);
    EXPECT_EQ(f.attempts, 1);
    EXPECT_EQ(f.offset, 1024 * 1024);
    EXPECT_EQ(server_.connections, 2);
    EXPECT_EQ(server_.files["a"].bytes, a);
}

TEST_F(SendClient, DropWithoutRetriesFailsTheFile) {
    std::string a = random_bytes(300000, 7), b = random_bytes(10, 8);
    std::string pa = make_file("a", a), pb = make_file("b", b);
    {
        auto lk = server_.lock();
        // drop_keep stays -1, so no bytes are cut, but the connection still closes; with no
        // retries "a" fails.
        server_.drop_at = 100000;
    }
    opts_.retries = 0;
    send_client_file f[2] = {};
    f[0].path = pa.c_str();
    f[0].name = "a";
    f[1].path = pb.c_str();
    f[1].name = "b";
    EXPECT_EQ(send_client_run(&opts_, f, 2), 1u);
    auto lk = server_.lock();
    EXPECT_EQ(f[0].result, SEND_CLIENT_FAILED);
    EXPECT_NE(f[0].error[0], '\0');
    // The next file goes on a new connection.
    EXPECT_EQ(f[1].result, SEND_CLIENT_SENT);
    EXPECT_EQ(server_.files["b"].bytes, b);
}

TEST_F(SendClient, FailedEndOfTheLastFileIsNoticedAndRetried) {
    std::string a = random_bytes(1000, 9);
    std::string pa = make_file("a", a);
    {
        auto lk = server_.lock();
        // The refused end leaves "a" held at 1000 bytes but not complete, so the retry's begin
        // offers 1000 and only the end is sent again.
        server_.fail_ends = 1;
    }
    send_client_file f{};
    f.path = pa.c_str();
    f.name = "a";
    ASSERT_EQ(send_client_run(&opts_, &f, 1), 0u);
    auto lk = server_.lock();
    EXPECT_EQ(f.result, SEND_CLIENT_SENT);
    EXPECT_EQ(f.attempts, 1);
    EXPECT_TRUE(server_.files["a"].complete);
}

TEST_F(SendClient, FailedEndIsNoticedAtTheNextFileBegin) {
    std::string a = random_bytes(1000, 10), b = random_bytes(2000, 11);
    std::string pa = make_file("a", a), pb = make_file("b", b);
    {
        auto lk = server_.lock();
        server_.fail_ends = 1;
    }
    send_client_file f[2] = {};
    f[0].path = pa.c_str();
    f[0].name = "a";
    f[1].path = pb.c_str();
    f[1].name = "b";
    ASSERT_EQ(send_client_run(&opts_, f, 2), 0u);
    auto lk = server_.lock();
    EXPECT_EQ(f[0].attempts, 1);
    EXPECT_EQ(f[1].attempts, 0);
    EXPECT_TRUE(server_.files["a"].complete);
    EXPECT_TRUE(server_.files["b"].complete);
    EXPECT_EQ(server_.files["b"].bytes, b);
    // a, b (announced before a's failure was known), a again, b again.
    std::vector<std::string> order;
    for (const seen_msg &m : server_.msgs)
        if (m.cmd == 1)
            order.push_back(m.name);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST_F(SendClient, PersistentFailureIsBoundedByRetries) {
    std::string a = random_bytes(1000, 12);
    std::string pa = make_file("a", a);
    {
        auto lk = server_.lock();
        // Every end is refused; 96 left means four end messages were sent.
        server_.fail_ends = 100;
    }
    opts_.retries = 2;
    send_client_file f{};
    f.path = pa.c_str();
    f.name = "a";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send_client_run(&opts_, &f, 1), 1u);
    auto lk = server_.lock();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(f.result, SEND_CLIENT_FAILED);
    // The second begin finds the whole file held (progress), which restarts
    // the count once: 1 + 3 tries without progress.
    EXPECT_EQ(f.attempts, 4);
    // Finishes within the 10 s bound given the 2 s confirm timeout.
    EXPECT_EQ(server_.fail_ends, 96);
}

TEST_F(SendClient, BadOffsetFailsTheFile) {
    std::string a = random_bytes(1000, 13);
    std::string pa = make_file("a", a);
    {
        auto lk = server_.lock();
        // Every begin is offered 5000, past the end of the 1000-byte file, and the client sends no
        // data.
        server_.bad_offset = 5000;
    }
    send_client_file f{};
    f.path = pa.c_str();
    f.name = "a";
    EXPECT_EQ(send_client_run(&opts_, &f, 1), 1u);
    auto lk = server_.lock();
    EXPECT_EQ(f.result, SEND_CLIENT_FAILED);
    EXPECT_TRUE(data_msgs().empty());
}

TEST_F(SendClient, NamesAndMissingFilesFailWithoutSending) {
    std::string a = random_bytes(10, 14);
    std::string pa = make_file("a", a);
    // 259 bytes plus the NUL fit the 260-byte name field. The 260-byte name, the missing path and
    // the empty name fail before sending, so 3 is expected.
    std::string n259(259, 'x'), n260(260, 'y');
    std::string missing = dir_ + "/missing";
    send_client_file f[4] = {};
    f[0].path = pa.c_str();
    f[0].name = n260.c_str();
    f[1].path = missing.c_str();
    f[1].name = "m";
    f[2].path = pa.c_str();
    f[2].name = "";
    f[3].path = pa.c_str();
    f[3].name = n259.c_str();
    EXPECT_EQ(send_client_run(&opts_, f, 4), 3u);
    auto lk = server_.lock();
    EXPECT_EQ(f[0].result, SEND_CLIENT_FAILED);
    EXPECT_EQ(f[1].result, SEND_CLIENT_FAILED);
    EXPECT_EQ(f[2].result, SEND_CLIENT_FAILED);
    EXPECT_EQ(f[3].result, SEND_CLIENT_SENT);
    EXPECT_EQ(server_.files[n259].bytes, a);
    EXPECT_EQ(server_.files.count(n260), 0u);
}

TEST(SendClientNoServer, EveryFileFailsInBoundedTime) {
    // A port nobody listens on.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    close(s);

    send_client_opts o;
    send_client_opts_init(&o);
    o.port = ntohs(a.sin_port);
    o.retries = 2;
    send_client_file f[2] = {};
    // Both files read /etc/hostname; only the connection is meant to fail.
    f[0].path = "/etc/hostname";
    f[0].name = "h1";
    f[1].path = "/etc/hostname";
    f[1].name = "h2";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send_client_run(&o, f, 2), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(f[0].result, SEND_CLIENT_FAILED);
    EXPECT_EQ(f[1].result, SEND_CLIENT_FAILED);
    EXPECT_NE(strstr(f[0].error, "cannot connect"), nullptr) << f[0].error;
}

}  // namespace
