// Load client for the upload benchmark. Speaks the upload protocol (or the
// sink's minimal one) from a pre-generated payload, data messages back to
// back, one thread per connection.
//
//   qd_load run    --proto quaydrop|sink --port P --conns C --files F --size BYTES --tag T
//   qd_load idle   --port P --conns C --hold SECONDS --ready FILE --tag T
//   qd_load verify --dir D --conns C --files F --size BYTES --tag T
//
// `run` prints one line of JSON with the figures.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace {

// Offsets into the pattern are reduced with & (PATTERN - 1), which needs a power of two.
const size_t PATTERN = 1u << 20;  // pattern period, a power of two
const uint32_t MAX_MSG = 28673;   // never more than the server's ring can take beside a receive
const uint32_t DATA_HDR = 44;
const uint32_t MAX_PAYLOAD = MAX_MSG - DATA_HDR;
// Messages per sendmsg: about 1 MiB a call, as the sink's client sends.
const int BATCH = 36;

using clock_type = std::chrono::steady_clock;

// Pseudo-random bytes shared read-only by all threads; built once in main before any mode runs.
std::vector<unsigned char> g_pattern;

struct opts {
    std::string mode, proto = "quaydrop", host = "127.0.0.1", tag = "t", dir, ready;
    int port = 0, conns = 1, files = 1, hold = 5;
    uint64_t size = 0;
};

// Fills the first PATTERN bytes with an xorshift sequence from a fixed seed, so every run and the
// verify mode see identical bytes.
void make_pattern()
{
    g_pattern.resize(PATTERN * 2);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < PATTERN; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        g_pattern[i] = (unsigned char)x;
    }
    // A second copy so that any window of up to PATTERN bytes is contiguous.
    memcpy(g_pattern.data() + PATTERN, g_pattern.data(), PATTERN);
}

// Start of a file's window in the pattern: connection 1, file 2 gives (7919 + 209458) % 1048576 =
// 217377. Distinct files thus start at different places, and a misplaced file fails verification.
size_t file_seed(int conn, int file) { return ((size_t)conn * 7919u + (size_t)file * 104729u) % PATTERN; }

// Relative name sent to the server and, under --dir, looked up by verify; connection 3, file 0 and
// tag t give "t/c3/f0.bin".
std::string file_name(const opts &o, int conn, int file)
{
    return o.tag + "/c" + std::to_string(conn) + "/f" + std::to_string(file) + ".bin";
}

// Writes v little-endian, low byte first.
void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}
void put64(unsigned char *p, uint64_t v)
{
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}
uint32_t get32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Builds the 40-byte message header: the four-byte tag, command at 8, parameter at 16, fixed
// length at 28 and payload length at 36, with all other bytes zero.
void header(unsigned char *m, int cmd, int param, uint32_t fixed, uint32_t payload)
{
    memset(m, 0, 40);
    memcpy(m, "DMCC", 4);
    put32(m + 8, (uint32_t)cmd);
    put32(m + 16, (uint32_t)param);
    put32(m + 28, fixed);
    put32(m + 36, payload);
}

// Retries a refused connect 50 times at 100 ms intervals, about 5 s, so the load can start while
// the server is still coming up. TCP_NODELAY keeps small messages from waiting on Nagle.
int connect_to(const opts &o)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)o.port);
    inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0)
            return fd;
        if (errno != ECONNREFUSED && errno != EINTR)
            break;
        usleep(100 * 1000);
    }
    close(fd);
    return -1;
}

// Sends every vector in full, advancing past what each sendmsg took. With lengths 44 and 100 and
// 100 bytes sent, the first entry is dropped, and the second moves 56 bytes forward with 44 left.
// It changes the caller's iovec array.
bool send_all(int fd, iovec *iov, int cnt)
{
    while (cnt > 0) {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)cnt;
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        while (cnt > 0 && (size_t)n >= iov->iov_len) {
            n -= (ssize_t)iov->iov_len;
            ++iov;
            --cnt;
        }
        if (cnt > 0) {
            iov->iov_base = (char *)iov->iov_base + n;
            iov->iov_len -= (size_t)n;
        }
    }
    return true;
}

// Loops until len bytes arrive; EOF or an error before that returns false.
bool recv_all(int fd, void *buf, size_t len)
{
    char *p = (char *)buf;
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// Builds the 324-byte file-begin message: id at 40, size at 56 and the name at 64. The name is cut
// to 259 bytes, so byte 323 stays zero and ends it.
void file_begin(unsigned char *m, uint32_t id, const std::string &name, uint64_t size)
{
    memset(m, 0, 324);
    header(m, 1, 2, 324, 0);
    put32(m + 40, id);
    put64(m + 56, size);
    memcpy(m + 64, name.c_str(), name.size() < 259 ? name.size() : 259);
}

// Waits for the file-begin reply, counting failed-data replies before it.
bool read_begin_ack(int fd, int64_t *offset, int *data_failures)
{
    for (;;) {
        unsigned char h[40];
        if (!recv_all(fd, h, 40))
            return false;
        // Total length = fixed part + 4 × the word at 32 + payload. Anything outside 40..1024
        // cannot fit body and ends the connection's run.
        uint32_t len = get32(h + 28) + 4 * get32(h + 32) + get32(h + 36);
        if (len < 40 || len > 1024)
            return false;
        unsigned char body[1024];
        if (!recv_all(fd, body, len - 40))
            return false;
        // Command 4 is a failed-data reply; it is counted and skipped while waiting.
        if (get32(h + 8) == 4) {
            ++*data_failures;
            continue;
        }
        // The begin reply (command 2) must reach byte 56 because the offset sits in body bytes 8
        // to 15.
        if (get32(h + 8) != 2 || len < 56)
            return false;
        *offset = (int64_t)((uint64_t)get32(body + 8) | (uint64_t)get32(body + 12) << 32);
        return true;
    }
}

// Each thread writes only its own entry, so no locking is needed.
struct conn_result {
    bool ok = false;
    double seconds = 0;
    double first_reply = -1;  // from the start of the connect to the first reply
    uint64_t bytes = 0;
    int files = 0;
};

double since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Data messages from `offset` to the end of the file, then the empty one,
// and (when `next` is set) the next file-begin in the same send.
bool send_file_quaydrop(int fd, uint32_t id, size_t seed, uint64_t offset, uint64_t size,
                        const unsigned char *next_begin)
{
    // Whole messages, several to a call; the file's end and the next
    // file-begin ride with the last batch.
    unsigned char hdr[BATCH + 1][DATA_HDR];
    // Up to BATCH header and payload pairs, plus the empty end message and the next file-begin.
    // Hence 2 * BATCH + 2 vectors and BATCH + 1 headers.
    iovec iov[2 * BATCH + 2];
    for (;;) {
        int cnt = 0, m = 0;
        while (m < BATCH && offset < size) {
            // Payloads are at most 28629 bytes: a 100000-byte file goes as 28629, 28629, 28629 and
            // 14113, all in one batch followed by the empty message.
            uint32_t len = (uint32_t)((size - offset) < MAX_PAYLOAD ? (size - offset) : MAX_PAYLOAD);
            header(hdr[m], 3, 0, DATA_HDR, len);
            put32(hdr[m] + 40, id);
            iov[cnt++] = {hdr[m], DATA_HDR};
            // The window starts below PATTERN and is shorter than it, so the doubled pattern keeps
            // it contiguous.
            iov[cnt++] = {(void *)(g_pattern.data() + ((offset + seed) & (PATTERN - 1))), len};
            offset += len;
            ++m;
        }
        bool last = offset >= size;
        if (last) {
            header(hdr[m], 3, 0, DATA_HDR, 0);
            put32(hdr[m] + 40, id);
            iov[cnt++] = {hdr[m], DATA_HDR};
            if (next_begin)
                iov[cnt++] = {(void *)next_begin, 324};
        }
        if (!send_all(fd, iov, cnt))
            return false;
        if (last)
            return true;
    }
}

// Sends the first file-begin, then, for each reply, either sends the data from the returned offset
// or, on a negative offset, only the next file-begin. Success needs every file sent, a final reply
// of -1 and no failed-data replies.
void run_quaydrop(const opts &o, int c, conn_result *r)
{
    auto t0 = clock_type::now();
    int fd = connect_to(o);
    if (fd < 0)
        return;
    int failures = 0;
    unsigned char begin[324], next[324];
    file_begin(begin, 0, file_name(o, c, 0), o.size);
    iovec iov{begin, 324};
    if (!send_all(fd, &iov, 1)) {
        close(fd);
        return;
    }
    for (int f = 0; f < o.files; ++f) {
        int64_t offset;
        if (!read_begin_ack(fd, &offset, &failures)) {
            close(fd);
            return;
        }
        if (f == 0)
            r->first_reply = since(t0);
        // After the last file, announce it again: its -1 proves that the
        // server has stored and renamed everything before.
        bool last = f + 1 == o.files;
        file_begin(next, (uint32_t)(f + 1), file_name(o, c, last ? f : f + 1), o.size);
        // A negative offset means nothing is to be sent for this file, so its bytes are not
        // counted.
        if (offset < 0) {
            iovec nv{next, 324};
            if (!send_all(fd, &nv, 1))
                break;
        } else if (!send_file_quaydrop(fd, (uint32_t)f, file_seed(c, f), (uint64_t)offset, o.size, next)) {
            break;
        }
        r->bytes += o.size - (offset < 0 ? o.size : (uint64_t)offset);
        r->files++;
    }
    int64_t offset = 0;
    r->ok = r->files == o.files && read_begin_ack(fd, &offset, &failures) && offset == -1 &&
            failures == 0;
    close(fd);
}

// Per file: a 16-byte header (tag, name length, size), then the name, then an 8-byte reply, then
// the data in slices of up to PATTERN bytes.
void run_sink(const opts &o, int c, conn_result *r)
{
    auto t0 = clock_type::now();
    int fd = connect_to(o);
    if (fd < 0)
        return;
    for (int f = 0; f < o.files; ++f) {
        std::string name = file_name(o, c, f);
        unsigned char h[16];
        put32(h, 0x4B4E4953u);
        put32(h + 4, (uint32_t)name.size());
        put64(h + 8, o.size);
        iovec iov[2] = {{h, 16}, {(void *)name.data(), name.size()}};
        uint64_t ack;
        if (!send_all(fd, iov, 2) || !recv_all(fd, &ack, 8)) {
            close(fd);
            return;
        }
        if (f == 0)
            r->first_reply = since(t0);
        size_t seed = file_seed(c, f);
        for (uint64_t off = 0; off < o.size;) {
            size_t len = (size_t)((o.size - off) < PATTERN ? (o.size - off) : PATTERN);
            iovec dv{(void *)(g_pattern.data() + ((off + seed) & (PATTERN - 1))), len};
            if (!send_all(fd, &dv, 1)) {
                close(fd);
                return;
            }
            off += len;
        }
        r->bytes += o.size;
        r->files++;
    }
    // The sink closes once it has written everything we sent.
    shutdown(fd, SHUT_WR);
    char b;
    r->ok = recv(fd, &b, 1, 0) == 0 && r->files == o.files;
    close(fd);
}

int cmd_run(const opts &o)
{
    std::vector<conn_result> res(o.conns);
    std::vector<std::thread> th;
    auto t0 = clock_type::now();
    for (int c = 0; c < o.conns; ++c) {
        // Threads capture o and res by reference; res is sized before any thread starts and never
        // grows, so each &res[c] stays valid.
        th.emplace_back([&, c] {
            auto s = clock_type::now();
            if (o.proto == "sink")
                run_sink(o, c, &res[c]);
            else
                run_quaydrop(o, c, &res[c]);
            res[c].seconds = since(s);
        });
    }
    for (auto &t : th)
        t.join();
    double secs = since(t0);
    uint64_t bytes = 0;
    int files = 0, failed = 0;
    double max_first = 0;
    std::vector<double> times;
    for (auto &r : res) {
        bytes += r.bytes;
        files += r.files;
        failed += r.ok ? 0 : 1;
        // A connection that never got its first reply counts as the whole run.
        double first = r.first_reply < 0 ? secs : r.first_reply;
        max_first = first > max_first ? first : max_first;
        times.push_back(r.seconds);
    }
    if (getenv("QD_LOAD_DETAIL") != nullptr) {
        // Per connection: first reply and whole time, for looking into stalls.
        for (size_t c = 0; c < res.size(); ++c)
            fprintf(stderr, "conn %zu: first reply %.3f s, done %.3f s\n", c, res[c].first_reply,
                    res[c].seconds);
    }
    std::sort(times.begin(), times.end());
    // With an even count the median is the mean of the middle two: times 1, 2, 4 and 8 give 3.
    double median = times.size() % 2 ? times[times.size() / 2]
                                     : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    printf("{\"seconds\": %.6f, \"bytes\": %llu, \"files\": %d, \"failed_conns\": %d, "
           "\"slowest_conn\": %.6f, \"fastest_conn\": %.6f, \"median_conn\": %.6f, "
           "\"max_first_reply\": %.6f}\n",
           secs, (unsigned long long)bytes, files, failed, times.back(), times.front(), median,
           max_first);
    return failed ? 1 : 0;
}

// Opens every connection, announces a file of four payloads and sends one, then creates the ready
// file so a waiting driver knows all are set up. It holds them for --hold seconds and closes them.
int cmd_idle(const opts &o)
{
    std::vector<int> fds;
    unsigned char begin[324], hdr[DATA_HDR];
    for (int c = 0; c < o.conns; ++c) {
        int fd = connect_to(o);
        if (fd < 0) {
            fprintf(stderr, "qd_load: connection %d failed\n", c);
            return 1;
        }
        // A device in the middle of a file: announced, one message sent.
        file_begin(begin, 0, file_name(o, c, 0), (uint64_t)MAX_PAYLOAD * 4);
        iovec iov{begin, 324};
        int64_t offset;
        int failures = 0;
        if (!send_all(fd, &iov, 1) || !read_begin_ack(fd, &offset, &failures)) {
            fprintf(stderr, "qd_load: connection %d got no reply\n", c);
            return 1;
        }
        header(hdr, 3, 0, DATA_HDR, MAX_PAYLOAD);
        iovec dv[2] = {{hdr, DATA_HDR}, {g_pattern.data(), MAX_PAYLOAD}};
        send_all(fd, dv, 2);
        fds.push_back(fd);
    }
    // The file is created empty; only its existence carries the signal.
    FILE *f = fopen(o.ready.c_str(), "w");
    if (f)
        fclose(f);
    sleep((unsigned)o.hold);
    for (int fd : fds)
        close(fd);
    return 0;
}

// Reads each expected file in PATTERN-sized slices and compares them with the pattern from its
// seed. A file that is missing, fails to read, differs or has the wrong length counts as bad.
int cmd_verify(const opts &o)
{
    std::vector<unsigned char> buf(PATTERN);
    int bad = 0;
    for (int c = 0; c < o.conns; ++c) {
        for (int f = 0; f < o.files; ++f) {
            std::string path = o.dir + "/" + file_name(o, c, f);
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                ++bad;
                continue;
            }
            size_t seed = file_seed(c, f);
            uint64_t off = 0;
            bool ok = true;
            for (;;) {
                ssize_t n = read(fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    ok = n == 0;
                    break;
                }
                // A read never exceeds PATTERN bytes, so the compared window fits in the doubled
                // pattern.
                if (memcmp(buf.data(), g_pattern.data() + ((off + seed) & (PATTERN - 1)), (size_t)n) != 0)
                    ok = false;
                off += (uint64_t)n;
            }
            close(fd);
            if (!ok || off != o.size)
                ++bad;
        }
    }
    printf("{\"verified\": %d, \"bad\": %d}\n", o.conns * o.files - bad, bad);
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // A closed peer then yields EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    opts o;
    if (argc < 2) {
        fprintf(stderr, "usage: qd_load run|idle|verify [options]\n");
        return 2;
    }
    o.mode = argv[1];
    // Options come in key and value pairs; a trailing key with no value is ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--proto") o.proto = v;
        else if (k == "--host") o.host = v;
        else if (k == "--port") o.port = atoi(v.c_str());
        else if (k == "--conns") o.conns = atoi(v.c_str());
        else if (k == "--files") o.files = atoi(v.c_str());
        else if (k == "--size") o.size = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--tag") o.tag = v;
        else if (k == "--dir") o.dir = v;
        else if (k == "--hold") o.hold = atoi(v.c_str());
        else if (k == "--ready") o.ready = v;
        else {
            fprintf(stderr, "qd_load: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // The pattern is built before every mode, including verify, which compares against it.
    make_pattern();
    if (o.mode == "run")
        return cmd_run(o);
    if (o.mode == "idle")
        return cmd_idle(o);
    if (o.mode == "verify")
        return cmd_verify(o);
    fprintf(stderr, "qd_load: unknown mode %s\n", o.mode.c_str());
    return 2;
}
