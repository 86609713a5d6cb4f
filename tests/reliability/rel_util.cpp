/*
 * Helpers shared by the reliability tests: run-length scaling from the environment, process-wide
 * counters printed once at exit, temporary directories, comparison of saved files against expected
 * bytes, control of the daemon child process, and a device-side client for the daemon's framed
 * protocol. daemon_proc::start launches the daemon and waits for "saving to" in its log. conn then
 * connects over loopback, sends a file-begin and reads back the resume offset, and sends the bytes
 * as data messages. upload_file chains these steps and finishes with check_same. The check
 * functions and the tests update the fig() counters, which figures_env prints when all tests have
 * run.
 */
#include "tests/reliability/rel_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace rel {

// Long runs need the variable to start with '1', so "1" and "10" count while "0" or an unset
// variable do not.
bool long_run() {
    const char *v = getenv("QD_RELIABILITY_LONG");
    return v != nullptr && v[0] == '1';
}

// For example, scale(10, 40) gives 10 normally and 40 in a long run.
int scale(int bounded, int long_value) {
    return long_run() ? long_value : bounded;
}

// Keeps the maximum across threads. On failure, compare_exchange_weak reloads cur, so the loop
// ends once n is not larger or the store succeeds.
void figures::held(long n) {
    long cur = connections_held.load();
    while (n > cur && !connections_held.compare_exchange_weak(cur, n)) {
    }
}

// A function-local static gives one instance, built on first use, even when many threads call this
// at once.
figures &fig() {
    static figures f;
    return f;
}

namespace {

class figures_env : public ::testing::Environment {
public:
    explicit figures_env(const char *program) : program_(program) {}
    // Runs once after the whole test program, because the environment is registered globally.
    void TearDown() override {
        figures &f = fig();
        std::printf("[figures] %s: connections held at once: %ld, faults injected: %ld, "
                    "files verified: %ld (%ld bytes)\n",
                    program_, f.connections_held.load(), f.faults_injected.load(),
                    f.files_verified.load(), f.bytes_verified.load());
        std::fflush(stdout);
    }

private:
    const char *program_;
};

}  // namespace

// gtest takes ownership of the environment object, so it is never deleted here.
void print_figures_at_exit(const char *program) {
    ::testing::AddGlobalTestEnvironment(new figures_env(program));
}

static std::string temp_template() {
    // Uses /dev/shm when it is writable, so the many megabytes the tests write stay in memory;
    // otherwise it falls back to /tmp.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return base + "/qd_rel_XXXXXX";
}

temp_dir::temp_dir() : qd_test::temp_dir(temp_template()) {}

bool exists(const std::string &path) {
    struct stat st;
    // lstat makes a dangling symlink count as existing.
    return lstat(path.c_str(), &st) == 0;
}

namespace {
// nftw passes no user pointer to its callback, so list_tree hands the output vector and the root
// length over through these globals before each walk.
std::vector<std::string> *g_listing;
size_t g_listing_root;

int list_entry(const char *p, const struct stat *st, int flag, struct FTW *) {
    // Cutting off the root's length leaves paths that begin with a slash: with dir "/x/save",
    // "/x/save/a.bin" becomes "/a.bin". The root itself becomes empty and is skipped. Directories
    // get "d" and other entries their size.
    std::string rel = p + g_listing_root;
    if (!rel.empty())
        g_listing->push_back(rel + " " +
                             (flag == FTW_D ? std::string("d") : std::to_string(st->st_size)));
    return 0;
}
}  // namespace

std::vector<std::string> list_tree(const std::string &dir) {
    std::vector<std::string> out;
    g_listing = &out;
    g_listing_root = dir.size();
    // FTW_PHYS leaves symlinks unfollowed, and 32 caps the descriptors held open. Sorting gives a
    // stable order for comparing listings.
    nftw(dir.c_str(), list_entry, 32, FTW_PHYS);
    std::sort(out.begin(), out.end());
    return out;
}

// Bytes in common at the start of a and b. Not instrumented: the tests
// compare hundreds of megabytes, which ThreadSanitizer's memcmp makes slow.
__attribute__((no_sanitize("thread"))) static size_t common_prefix(const char *a, const char *b,
                                                                    size_t n) {
    size_t i = 0;
    // Compares eight bytes at a time through memcpy, so unaligned addresses are fine. A
    // mismatching word stops the loop and the byte loop below finds the exact byte. For n=20 with
    // a difference at byte 13, the word loop stops at i=8 and the byte loop at 13.
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        __builtin_memcpy(&x, a + i, 8);
        __builtin_memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Compares the file at path with data; *size gets the file's size (-1 when
// it cannot be read) and the result is the length of the common prefix.
static size_t compare_file(const std::string &path, const std::string &data, long long *size) {
    *size = -1;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    *size = (long long)st.st_size;
    // Only the overlap is mapped and compared, so a file longer than data is compared on data's
    // length. Zero length skips mmap, which would fail on it.
    size_t n = std::min((size_t)st.st_size, data.size());
    size_t same = 0;
    if (n > 0) {
        void *m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            same = common_prefix(static_cast<const char *>(m), data.data(), n);
            munmap(m, n);
        } else {
            *size = -1;
        }
    }
    close(fd);
    return same;
}

// Passes when the file is no longer than data and equal over its whole length, so an empty file
// passes. A missing file passes only with allow_missing.
std::string check_prefix(const std::string &path, const std::string &data, bool allow_missing) {
    if (!exists(path))
        return allow_missing ? "" : path + " is missing";
    long long size;
    size_t same = compare_file(path, data, &size);
    if (size < 0)
        return path + " cannot be read";
    if (size > (long long)data.size())
        return path + " holds " + std::to_string(size) + " bytes, more than the " +
               std::to_string(data.size()) + " of the file";
    if (same != (size_t)size)
        return path + " differs from the file at byte " + std::to_string(same) + " of " +
               std::to_string(size);
    // Counts the bytes but not the file, since a prefix is not a finished file.
    fig().bytes_verified += (long)size;
    return "";
}

std::string check_same(const std::string &path, const std::string &data) {
    if (!exists(path))
        return path + " is missing";
    long long size;
    size_t same = compare_file(path, data, &size);
    // Both the size and the common prefix must equal data's length.
    if (size != (long long)data.size() || same != data.size())
        return path + " is not byte-identical (" + std::to_string(size) + " bytes, want " +
               std::to_string(data.size()) + ", first difference at " + std::to_string(same) + ")";
    fig().files_verified++;
    fig().bytes_verified += (long)size;
    return "";
}

// ---- the daemon ----

bool daemon_proc::start(const std::string &save, const std::string &log, uint16_t use_port) {
    save_dir = save;
    log_path = log;
    // Up to three tries. Each retry without a requested port picks another free port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = use_port != 0 ? use_port : free_tcp_port();
        std::vector<std::string> argv = {daemon_path(), "--save-dir",     save,
                                         "--port",      std::to_string(port), "--control-port",
                                         "0",           "--no-mp3"};
        // The search starts after what the log already held, so an earlier run's "saving to" does
        // not count as ready.
        size_t log_before = read_file(log).size();
        if (!proc.start(argv, "/dev/null", log))
            return false;
        // Stops waiting early if the process dies. The check after the wait tells readiness apart
        // from death or a timeout.
        auto ready = [&] {
            return read_file(log).find("saving to", log_before) != std::string::npos || !running();
        };
        wait_until(ready, 20000);
        if (running() && read_file(log).find("saving to", log_before) != std::string::npos)
            return true;
        // The failed process is killed before the next attempt.
        kill9();
        if (use_port != 0)
            return false;  // a port that was asked for is not swapped
    }
    return false;
}

bool daemon_proc::running() {
    return proc.running();
}

bool daemon_proc::set_file_size_limit(rlim_t bytes) {
    if (proc.pid < 0)
        return false;
    struct rlimit lim;
    // Reads the current limits first so the hard limit stays unchanged and only the soft limit is
    // set.
    if (prlimit(proc.pid, RLIMIT_FSIZE, nullptr, &lim) != 0)
        return false;
    lim.rlim_cur = bytes;
    return prlimit(proc.pid, RLIMIT_FSIZE, &lim, nullptr) == 0;
}

// Returns the milliseconds from SIGTERM to exit. Returns -1 when no process was started, or when
// it did not exit in time, in which case it gets SIGKILL.
long daemon_proc::term(int timeout_ms) {
    if (proc.pid < 0)
        return -1;
    long long t0 = now_ms();
    proc.signal(SIGTERM);
    if (!proc.wait(timeout_ms)) {
        kill9();
        return -1;
    }
    return (long)(now_ms() - t0);
}

void daemon_proc::kill9() {
    proc.kill_now();
}

bool daemon_proc::exited_zero() const {
    return proc.exited_with(0);
}

std::string daemon_proc::log() const {
    return read_file(log_path);
}

std::string daemon_proc::log_tail(size_t bytes) const {
    std::string s = log();
    // With bytes 2000 and a 5000-byte log, the result is "..." followed by the last 2000 bytes.
    return s.size() > bytes ? "..." + s.substr(s.size() - bytes) : s;
}

// ---- the device side ----

static void put32(char *p, uint32_t v) {
    // Little-endian, lowest byte first.
    for (int i = 0; i < 4; ++i)
        p[i] = (char)(v >> (8 * i));
}

static uint32_t get32(const uint8_t *p) {
    // p[3] is cast first because the promoted int shifted left by 24 could overflow into the sign
    // bit.
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// A 40-byte header holds the magic at 0, cmd at 8, param at 16, fixed length at 28 and payload
// length at 36. All other bytes are zero.
static void put_header(char *p, int32_t cmd, int32_t param, uint32_t fixed, uint32_t payload) {
    std::memset(p, 0, 40);
    std::memcpy(p, "DMCC", 4);
    put32(p + 8, (uint32_t)cmd);
    put32(p + 16, (uint32_t)param);
    put32(p + 28, fixed);
    put32(p + 36, payload);
}

// A 324-byte message: id at 40, abs_path at 48, and the 64-bit size split into low and high words
// at 56 and 60. The name sits at 64, cut to 260 bytes and zero-padded, so a name of exactly 260
// bytes has no terminating zero.
std::string msg_begin(const std::string &name, int64_t size, uint32_t id, int32_t abs_path) {
    std::string m(324, '\0');
    put_header(m.data(), 1, 2, 324, 0);
    put32(m.data() + 40, id);
    put32(m.data() + 48, (uint32_t)abs_path);
    put32(m.data() + 56, (uint32_t)size);
    put32(m.data() + 60, (uint32_t)((uint64_t)size >> 32));
    std::memcpy(m.data() + 64, name.data(), std::min<size_t>(name.size(), 260));
    return m;
}

// The payload is not included. With payload_len 0, nothing follows the header.
std::string msg_data_header(uint32_t id, uint32_t payload_len) {
    std::string m(44, '\0');
    put_header(m.data(), 3, 0, 44, payload_len);
    put32(m.data() + 40, id);
    return m;
}

conn::~conn() {
    close_now();
}

// Closes any earlier socket first, so one conn can be reused by retry loops. rcvbuf is applied
// only when positive. TCP_NODELAY stops small messages waiting on Nagle's algorithm.
bool conn::connect_to(uint16_t port, int rcvbuf) {
    close_now();
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    // connect is retried when a signal interrupts it.
    do {
        rc = ::connect(fd, (sockaddr *)&a, sizeof a);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0) {
        close_now();
        return false;
    }
    return true;
}

void conn::close_now() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void conn::reset_now() {
    if (fd < 0)
        return;
    // Lingering with a zero timeout makes close send a reset instead of a normal FIN.
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close_now();
}

// One deadline covers the whole buffer. MSG_NOSIGNAL turns a peer's close into an error return
// instead of SIGPIPE. It returns false on timeout, a poll failure or a send error.
bool conn::send_all(const void *p, size_t n, int timeout_ms) {
    const char *c = static_cast<const char *>(p);
    long long end = now_ms() + timeout_ms;
    while (n > 0) {
        pollfd pfd = {fd, POLLOUT, 0};
        int left = (int)(end - now_ms());
        if (left <= 0 || poll(&pfd, 1, left) <= 0)
            return false;
        ssize_t k = send(fd, c, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        c += k;
        n -= (size_t)k;
    }
    return true;
}

bool conn::recv_exact(void *p, size_t n, int timeout_ms) {
    char *c = static_cast<char *>(p);
    long long end = now_ms() + timeout_ms;
    while (n > 0) {
        pollfd pfd = {fd, POLLIN, 0};
        int left = (int)(end - now_ms());
        if (left <= 0 || poll(&pfd, 1, left) <= 0)
            return false;
        ssize_t k = recv(fd, c, n, MSG_DONTWAIT);
        // The peer closed before n bytes arrived.
        if (k == 0)
            return false;
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        c += k;
        n -= (size_t)k;
    }
    return true;
}

// Received data is discarded. It returns true on end of stream or a hard error such as a reset,
// and false if the connection is still open at the deadline.
bool conn::wait_closed(int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
        pollfd pfd = {fd, POLLIN, 0};
        int left = (int)(end - now_ms());
        if (left <= 0 || poll(&pfd, 1, left) <= 0)
            return false;
        ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

bool conn::send_begin(const std::string &name, int64_t size, uint32_t id) {
    return send_all(msg_begin(name, size, id));
}

bool conn::read_begin_ack(uint32_t id, int64_t *offset, int timeout_ms) {
    uint8_t r[56];
    if (!recv_exact(r, sizeof r, timeout_ms))
        return false;
    // The ack must be 56 bytes with cmd 2, fixed length 56 and the same id. The offset is rebuilt
    // from the low word at 48 and the high word at 52.
    if (std::memcmp(r, "DMCC", 4) != 0 || get32(r + 8) != 2 || get32(r + 28) != 56 ||
        get32(r + 40) != id)
        return false;
    *offset = (int64_t)((uint64_t)get32(r + 48) | (uint64_t)get32(r + 52) << 32);
    return true;
}

int64_t conn::begin(const std::string &name, int64_t size, uint32_t id, int timeout_ms) {
    int64_t off;
    if (!send_begin(name, size, id) || !read_begin_ack(id, &off, timeout_ms))
        return INT64_MIN;
    return off;
}

bool conn::send_data(const void *p, uint32_t n, uint32_t id) {
    std::string m = msg_data_header(id, n);
    m.append(static_cast<const char *>(p), n);
    return send_all(m);
}

bool conn::read_reply(reply *r, int timeout_ms) {
    uint8_t h[56];
    // Reads the 40-byte header first, then the rest of the fixed length: 16 more bytes for cmd 2,
    // 8 for cmd 4. h is sized for the larger reply.
    if (!recv_exact(h, 40, timeout_ms))
        return false;
    uint32_t cmd = get32(h + 8), fixed = get32(h + 28);
    if (std::memcmp(h, "DMCC", 4) != 0 || !((cmd == 2 && fixed == 56) || (cmd == 4 && fixed == 48)))
        return false;
    if (!recv_exact(h + 40, fixed - 40, timeout_ms))
        return false;
    r->cmd = (int)cmd;
    r->id = get32(h + 40);
    if (cmd == 2) {
        r->offset = (int64_t)((uint64_t)get32(h + 48) | (uint64_t)get32(h + 52) << 32);
        r->status = 0;
    } else {
        r->offset = 0;
        r->status = (int32_t)get32(h + 44);
    }
    return true;
}

bool conn::read_data_ack(int32_t *status, uint32_t *id, int timeout_ms) {
    uint8_t r[48];
    if (!recv_exact(r, sizeof r, timeout_ms))
        return false;
    if (std::memcmp(r, "DMCC", 4) != 0 || get32(r + 8) != 4 || get32(r + 28) != 48)
        return false;
    *id = get32(r + 40);
    *status = (int32_t)get32(r + 44);
    return true;
}

// rate is in bytes per second and 0 means unpaced. The pacing uses the start time, not the time of
// each chunk, so oversleeping is caught up. At 128 KiB/s, five chunks of 28000 bytes are due
// 140000*1000/131072 = 1068 ms after t0. stop is checked before every chunk and makes the call
// return false.
bool conn::send_range(const std::string &data, size_t from, size_t to, uint32_t id, size_t chunk,
                      uint64_t rate, const std::atomic<bool> *stop) {
    long long t0 = now_ms();
    size_t sent = 0;
    for (size_t pos = from; pos < to;) {
        if (stop != nullptr && stop->load())
            return false;
        size_t n = std::min(chunk, to - pos);
        if (!send_data(data.data() + pos, (uint32_t)n, id))
            return false;
        pos += n;
        sent += n;
        if (rate > 0) {
            long long due = t0 + (long long)(sent * 1000 / rate);
            long long wait = due - now_ms();
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }
    return true;
}

std::string upload_file(uint16_t port, const std::string &save_dir, const std::string &name,
                        const std::string &data, uint32_t id, int64_t expect_offset) {
    conn c;
    if (!c.connect_to(port))
        return "cannot connect";
    int64_t off = c.begin(name, (int64_t)data.size(), id);
    if (off == INT64_MIN)
        return "no reply to the file-begin of " + name;
    // An expect_offset of -2 skips the offset check.
    if (expect_offset != -2 && off != expect_offset)
        return "offset " + std::to_string(off) + " for " + name + ", want " +
               std::to_string(expect_offset);
    if (off < 0 || off > (int64_t)data.size())
        return "bad offset " + std::to_string(off) + " for " + name;
    if (!c.send_range(data, (size_t)off, data.size(), id) || !c.send_end(id))
        return "send failed for " + name;
    // The server answers stored data with silence; it is done when NAME is
    // complete.
    const std::string path = save_dir + "/" + name;
    bool done = wait_until([&] { return file_size(path) == (long long)data.size(); }, 30000);
    int32_t st;
    uint32_t aid;
    // Any data ack arriving within 50 ms fails the upload, whatever its status.
    if (c.read_data_ack(&st, &aid, 50))
        return "the server failed a data message of " + name;
    if (!done)
        return name + " did not arrive";
    return check_same(path, data);
}

}  // namespace rel
