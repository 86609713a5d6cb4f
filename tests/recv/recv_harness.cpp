/*
 * Implements the reception-service test harness: little-endian helpers and builders that lay out
 * protocol messages byte by byte, a blocking TCP client that plays the device, capture of the
 * service's log lines and events, and the service fixture. Builders write a 40-byte header plus a
 * body; client::begin sends a file-begin and checks the fixed 56-byte reply, read_data_ack the
 * 48-byte data reply. The capture callbacks append to global vectors under g_mutex and the readers
 * copy them out under the same lock, so tests can poll while the service keeps logging.
 * install_capture has to run before the service starts so nothing it logs or raises is lost; SetUp
 * does that and then starts the service on a probed loopback port with a fresh root.
 */
#include "tests/recv/recv_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace rt {

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Low 32 bits at p, high 32 bits at p + 4.
void put64(uint8_t *p, uint64_t v) {
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

// Each byte is cast to uint32_t before shifting, so p[3] << 24 is done unsigned rather than on a
// promoted int whose sign bit a byte of 0x80 or more would reach.
uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t get64(const uint8_t *p) {
    return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32;
}

// All 40 bytes are zeroed first, then a 4-byte tag goes at 0, cmd at 8, param at 16, fixed_len at
// 28, word_count at 32 and payload_len at 36; the words at 4, 12, 20 and 24 stay zero.
void put_header(uint8_t *p, int32_t cmd, int32_t param, uint32_t fixed_len, uint32_t word_count,
                uint32_t payload_len) {
    std::memset(p, 0, 40);
    std::memcpy(p, "DMCC", 4);
    put32(p + 8, (uint32_t)cmd);
    put32(p + 16, (uint32_t)param);
    put32(p + 28, fixed_len);
    put32(p + 32, word_count);
    put32(p + 36, payload_len);
}

bytes make_begin(const std::string &name, int64_t size, uint32_t file_id, int32_t param,
                 int32_t abs_path, uint32_t total) {
    // The buffer is never shorter than the 40-byte header, but the header still claims the
    // requested total; each field is written only if total leaves room, so e.g. total 323 keeps
    // every field and a name area of 259 bytes.
    bytes m(total < 40 ? 40 : total, 0);
    put_header(m.data(), 1, param, total, 0, 0);
    if (m.size() >= 44)
        put32(m.data() + 40, file_id);
    if (m.size() >= 52)
        put32(m.data() + 48, (uint32_t)abs_path);
    if (m.size() >= 64)
        put64(m.data() + 56, (uint64_t)size);
    if (m.size() > 64) {
        // The name area starts at 64 and holds up to 260 bytes (64 + 260 = 324); zero fill
        // supplies the terminator for shorter names, while a 260-byte name leaves none.
        size_t room = std::min<size_t>(260, m.size() - 64);
        std::memcpy(m.data() + 64, name.data(), std::min(room, name.size()));
    }
    return m;
}

bytes make_data(const uint8_t *p, uint32_t n, uint32_t file_id, uint32_t fixed_len,
                uint32_t word_count) {
    // Filler 0xEE covers the word area and any fixed body past byte 44, so the service must skip
    // it by the header counts; e.g. fixed_len 48, two words and n 1000 give 48 + 8 + 1000 = 1056
    // bytes with the payload at 56.
    bytes m(fixed_len + 4 * word_count + n, 0xEE);
    put_header(m.data(), 3, 0, fixed_len, word_count, n);
    if (fixed_len >= 44)
        put32(m.data() + 40, file_id);
    // The guard lets make_end pass a null pointer with n 0.
    if (n > 0)
        std::memcpy(m.data() + fixed_len + 4 * word_count, p, n);
    return m;
}

// An end is a data message with an empty payload: 44 bytes, file_id at 40.
bytes make_end(uint32_t file_id) {
    return make_data(nullptr, 0, file_id);
}

void append(bytes &out, const bytes &m) {
    out.insert(out.end(), m.begin(), m.end());
}

// A seeded mt19937 yields the same bytes for the same seed on every run; each draw keeps only its
// low byte.
bytes random_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    std::mt19937 gen(seed);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)gen();
    return b;
}

// A file that cannot be opened yields an empty vector, so comparisons with expected content fail
// instead of throwing.
bytes read_file(const std::string &path) {
    bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

// A failing ASSERT here only returns from this helper; the calling test carries on unless it
// checks for a fatal failure itself.
void write_file(const std::string &path, const bytes &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty()) {
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    }
    std::fclose(f);
}

// lstat does not follow symlinks, so a dangling link counts as existing and file_size reports the
// link itself, not its target.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

long long file_size(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return (long long)st.st_size;
}

// cond is polled every 5 ms; at the deadline it gets one last call, so a condition that became
// true during the final sleep still counts.
bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- client ------------------------------------------------------------

client::~client() {
    // Closing on destruction lets a test drop a connection just by leaving the client's scope.
    close_now();
}

bool client::connect_to(uint16_t port) {
    // Any previous socket is closed first, so one client can reconnect.
    close_now();
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    // TCP_NODELAY sends small writes at once, so the pieces a test sends with pauses between them
    // leave as separate segments rather than being merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

void client::close_now() {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool client::send_all(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        // MSG_NOSIGNAL makes a send on a connection the server closed fail with an error instead
        // of raising SIGPIPE in the test process; a return of 0 also counts as failure so the loop
        // cannot spin.
        ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        b += k;
        n -= (size_t)k;
    }
    return true;
}

bool client::recv_exact(void *p, size_t n, int timeout_ms) {
    uint8_t *b = static_cast<uint8_t *>(p);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
        // Remaining time is recomputed every round, so timeout_ms bounds the whole read, not each
        // recv.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        // r == 0 is a poll timeout; below, a recv of 0 is an orderly close by the server, both
        // reported as false.
        if (r <= 0)
            return false;
        ssize_t k = recv(fd, b, n, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        b += k;
        n -= (size_t)k;
    }
    return true;
}

// Drains and counts everything that arrives until recv reports the end (k <= 0, which also covers
// a reset) or time runs out; a connection still open at the deadline returns false with *extra
// holding the bytes seen.
bool client::wait_closed(int timeout_ms, size_t *extra) {
    size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool closed = false;
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        uint8_t buf[4096];
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            closed = true;
            break;
        }
        got += (size_t)k;
    }
    if (extra != nullptr)
        *extra = got;
    return closed;
}

// Only readability is checked, and a close by the server also makes the socket readable, so a
// closed connection does not count as silent.
bool client::silent_for(int ms) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, ms) == 0;
}

int64_t client::begin(const std::string &name, int64_t size, uint32_t file_id, int32_t param,
                      int32_t abs_path) {
    // INT64_MIN separates "no reply" from real answers, which include -1 for a file already
    // complete.
    if (!send_all(make_begin(name, size, file_id, param, abs_path)))
        return INT64_MIN;
    return read_begin_ack(file_id);
}

int64_t client::read_begin_ack(uint32_t file_id, int timeout_ms) {
    // The reply is 56 bytes: its first 12 bytes must equal head, the word at 28 holds 56, the
    // words at 12–24, 32, 36 and 44 must be zero, 40 echoes file_id and the 64-bit offset sits at
    // 48; mismatches are recorded but the offset is still returned.
    uint8_t a[56];
    if (!recv_exact(a, sizeof a, timeout_ms))
        return INT64_MIN;
    static const uint8_t head[12] = {0x44, 0x4D, 0x43, 0x43, 0, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(a, head, 12), 0);
    EXPECT_EQ(get32(a + 28), 56u);
    for (int off : {12, 16, 20, 24, 32, 36, 44})
        EXPECT_EQ(get32(a + off), 0u) << "reply word at " << off;
    EXPECT_EQ(get32(a + 40), file_id);
    return (int64_t)get64(a + 48);
}

// The data reply is 48 bytes with the file id at 40 and the signed status at 44; the outputs are
// filled even when the header checks fail.
bool client::read_data_ack(int32_t *status, uint32_t *file_id, int timeout_ms) {
    uint8_t a[48];
    if (!recv_exact(a, sizeof a, timeout_ms))
        return false;
    static const uint8_t head[12] = {0x44, 0x4D, 0x43, 0x43, 0, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(std::memcmp(a, head, 12), 0);
    EXPECT_EQ(get32(a + 28), 48u);
    for (int off : {12, 16, 20, 24, 32, 36})
        EXPECT_EQ(get32(a + off), 0u) << "reply word at " << off;
    *file_id = get32(a + 40);
    *status = (int32_t)get32(a + 44);
    return true;
}

// Messages carry `chunk` bytes each from `from` on, the last one shorter; e.g. 3000 bytes from
// 1000 in chunks of 700 go as 700, 700, 600, and from at or past the end sends no data.
bool client::send_file(const bytes &data, size_t from, size_t chunk, bool end, uint32_t file_id) {
    for (size_t off = from; off < data.size(); off += chunk) {
        size_t n = std::min(chunk, data.size() - off);
        if (!send_all(make_data(data.data() + off, (uint32_t)n, file_id)))
            return false;
    }
    // With end false the file stays open on the server, for tests that break off a transfer.
    return !end || send_all(make_end(file_id));
}

// ---- capture ---------------------------------------------------------------

namespace {

// One mutex guards both capture vectors, since the service may call the callbacks while a test is
// reading them.
std::mutex g_mutex;
std::vector<event_rec> g_events;
std::vector<std::pair<int, std::string>> g_lines;

// A null name is stored as "<null>" and a null rate as 0, so records are always complete.
int on_event(const char *name, int event, const pj_uint32_t *rate, void *) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_events.push_back({name != nullptr ? name : "<null>", event, rate != nullptr ? *rate : 0});
    return 0;
}

// "HH:MM:SS.mmm sender          text\n": keep the texts of "recv_file".
void on_log(int level, const char *data, int len) {
    // The sender is the word between the first and second space; compare with its length rejects
    // longer senders, e.g. "recv_file2" is 10 bytes and does not equal "recv_file".
    std::string line(data, (size_t)len);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    size_t p = line.find(' ');
    if (p == std::string::npos)
        return;
    size_t q = line.find(' ', p + 1);
    if (q == std::string::npos || line.compare(p + 1, q - p - 1, "recv_file") != 0)
        return;
    size_t t = line.find_first_not_of(' ', q);
    std::lock_guard<std::mutex> lk(g_mutex);
    g_lines.emplace_back(level, t == std::string::npos ? "" : line.substr(t));
}

// One caching pool for the whole process; g_ready makes pj_init and the pool setup happen once
// although install_capture runs before every test, and the pool is never released.
pj_caching_pool g_cp;
bool g_ready = false;

}  // namespace

// Returns a copy made under the lock, so callers such as count_events iterate without holding it.
std::vector<event_rec> events() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_events;
}

void clear_events() {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_events.clear();
}

int count_events(int event, const std::string &name) {
    int n = 0;
    for (const event_rec &e : events())
        if (e.event == event && e.name == name)
            ++n;
    return n;
}

// level -1 takes lines of every level.
std::vector<std::string> recv_lines(int level) {
    std::lock_guard<std::mutex> lk(g_mutex);
    std::vector<std::string> out;
    for (auto &l : g_lines)
        if (level < 0 || l.first == level)
            out.push_back(l.second);
    return out;
}

// compare(0, n, prefix) is 0 only when s starts with prefix; a shorter s such as "abc" against
// "abcd" compares unequal.
int count_lines(const std::string &prefix, int level) {
    int n = 0;
    for (const std::string &s : recv_lines(level))
        if (s.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

void clear_lines() {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_lines.clear();
}

// The log writer and event callback are set again on every call, while the library and pool are
// set up only once.
void install_capture() {
    if (!g_ready) {
        pj_init();
        pj_caching_pool_init(&g_cp, &pj_pool_factory_default_policy, 0);
        g_ready = true;
    }
    pj_log_set_log_func(on_log);
    recv_file_set_event_cb(nullptr, on_event);
}

// Installing capture here means that handing this factory to the service also puts the callbacks
// in place.
pj_pool_factory *factory() {
    install_capture();
    return &g_cp.factory;
}

// Binding port 0 lets the kernel pick a free loopback port; the socket is closed before returning,
// so another process can take the port before the service binds it, which is why SetUp retries.
uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Empty string when mkdtemp fails; callers assert on that.
std::string make_temp_dir() {
    char tmpl[] = "/tmp/qd_recv_XXXXXX";
    char *d = mkdtemp(tmpl);
    return d != nullptr ? std::string(d) : std::string();
}

// lstat keeps symlinks from being followed: a link is unlinked itself, so a tree holding links
// into another directory never deletes the targets.
void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    remove_tree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Level 5 keeps the level-4 lines tests count; the charset is reset and captures cleared before
// the service starts, so each test sees only its own records.
void service::SetUp() {
    install_capture();
    pj_log_set_level(5);
    root = make_temp_dir();
    ASSERT_FALSE(root.empty());
    recv_file_set_device_charset(nullptr);
    clear_events();
    clear_lines();
    // Up to five ports are tried: recv_file_wait_listening returning 1 means listening, otherwise
    // the service is stopped and a new port probed.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_port();
        // A start error is fatal at once rather than retried.
        ASSERT_EQ(recv_file_start_ports(factory(), root.c_str(), port, 0), PJ_SUCCESS);
        int r = recv_file_wait_listening(5000);
        if (r == 1)
            return;
        recv_file_stop();
    }
    FAIL() << "no free port";
}

// The write-fault hook is cleared first so a test that stopped early cannot leave it for the next
// one; the service is stopped before its root is removed.
void service::TearDown() {
    pj_file_set_write_fault(nullptr);
    recv_file_stop();
    recv_file_set_device_charset(nullptr);
    remove_tree(root);
}

}  // namespace rt
