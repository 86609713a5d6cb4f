// Helpers for the reliability and load tests: the real quaydropd as a child
// process (with resource limits set from outside), a raw protocol client
// that can stop anywhere in a message, file checks and the figures the
// tests report.
#pragma once

#include "tests/support/test_support.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rel {

// Long versions (tests/reliability/run.sh) set QD_RELIABILITY_LONG=1; the
// default test command runs bounded ones.
bool long_run();
// scale(bounded, long) picks by long_run().
int scale(int bounded, int long_value);

// What the tests did, printed at the end of each test program.
struct figures {
    std::atomic<long> connections_held{0};  // most connections served at once
    std::atomic<long> faults_injected{0};
    std::atomic<long> files_verified{0};
    std::atomic<long> bytes_verified{0};
    void held(long n);
};
figures &fig();
// Registers the gtest environment that prints the figures.
void print_figures_at_exit(const char *program);

using qd_test::daemon_path;
using qd_test::file_size;
using qd_test::free_tcp_port;
using qd_test::now_ms;
using qd_test::random_bytes;
using qd_test::read_file;
using qd_test::wait_until;
using qd_test::write_file;

// A temporary directory (on tmpfs when there is one), removed with the object.
struct temp_dir : qd_test::temp_dir {
    temp_dir();
};

bool exists(const std::string &path);
// Every entry below dir, as "relative/path size" lines (directories with
// size "d"), sorted.
std::vector<std::string> list_tree(const std::string &dir);
// Checks that path holds a prefix of data (an empty or missing file counts
// as the empty prefix when allow_missing). Returns "" or what is wrong.
std::string check_prefix(const std::string &path, const std::string &data, bool allow_missing);
// Checks that path holds exactly data; counts it in the figures.
std::string check_same(const std::string &path, const std::string &data);

// quaydropd on a free loopback port (no control port, no MP3 worker).
struct daemon_proc {
    qd_test::child proc;
    uint16_t port = 0;
    std::string save_dir, log_path;

    bool start(const std::string &save, const std::string &log, uint16_t use_port = 0);
    bool running();
    // Sets the soft RLIMIT_FSIZE of the running daemon (RLIM_INFINITY lifts it).
    bool set_file_size_limit(rlim_t bytes);
    // SIGTERM and wait; returns the milliseconds it took, -1 when it did not
    // end within timeout_ms (it is then killed).
    long term(int timeout_ms);
    void kill9();
    bool exited_zero() const;
    std::string log() const;
    std::string log_tail(size_t bytes = 4000) const;
};

// One device connection on a raw socket. Every call is bounded in time.
struct conn {
    int fd = -1;
    conn() = default;
    conn(conn &&o) noexcept : fd(o.fd) { o.fd = -1; }
    conn(const conn &) = delete;
    ~conn();

    bool connect_to(uint16_t port, int rcvbuf = 0);
    void close_now();
    void reset_now();  // RST instead of FIN
    bool send_all(const void *p, size_t n, int timeout_ms = 20000);
    bool send_all(const std::string &s) { return send_all(s.data(), s.size()); }
    bool recv_exact(void *p, size_t n, int timeout_ms);
    // true when the server closed (EOF or reset) within timeout_ms; bytes that
    // arrive first are discarded.
    bool wait_closed(int timeout_ms);

    bool send_begin(const std::string &name, int64_t size, uint32_t id);
    // The reply to a file-begin; false on timeout or a malformed reply.
    bool read_begin_ack(uint32_t id, int64_t *offset, int timeout_ms = 10000);
    int64_t begin(const std::string &name, int64_t size, uint32_t id, int timeout_ms = 10000);
    bool send_data(const void *p, uint32_t n, uint32_t id);
    bool send_end(uint32_t id) { return send_data("", 0, id); }
    bool read_data_ack(int32_t *status, uint32_t *id, int timeout_ms);
    // Any reply: CMD_FILE_BEGIN_ACK (cmd 2, offset) or CMD_FILE_DATA_ACK
    // (cmd 4, status); false on timeout or a malformed reply.
    struct reply {
        int cmd;
        uint32_t id;
        int64_t offset;
        int32_t status;
    };
    bool read_reply(reply *r, int timeout_ms);
    // Sends data[from..to) in messages of chunk bytes, at most rate bytes per
    // second (0: unlimited). stop is polled between messages.
    bool send_range(const std::string &data, size_t from, size_t to, uint32_t id,
                    size_t chunk = 28000, uint64_t rate = 0,
                    const std::atomic<bool> *stop = nullptr);
};

// Message builders (little-endian wire format).
// name is copied raw (NUL-terminated only when shorter than 260 bytes).
std::string msg_begin(const std::string &name, int64_t size, uint32_t id, int32_t abs_path = 0);
std::string msg_data_header(uint32_t id, uint32_t payload_len);

// A whole upload on a fresh connection: begin, expect offset, send the
// rest, end, close; then wait until NAME is complete. Returns "" or what
// went wrong.
std::string upload_file(uint16_t port, const std::string &save_dir, const std::string &name,
                        const std::string &data, uint32_t id, int64_t expect_offset = -2);

}  // namespace rel
