// Device-side upload client.
//
// Per file: file-begin, wait for its ACK (the resume offset), data messages
// back to back from that offset, an empty data message. The server answers a
// data message only when it could not store it, so a file counts as arrived
// once a later reply or the server's close shows that no failure came back:
// the next file's begin ACK, or, after the last file, the end of the stream
// once we have half-closed ours.
#include "tools/send_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#define CMD_FILE_BEGIN 1
#define CMD_FILE_BEGIN_ACK 2
#define CMD_FILE_DATA 3
#define CMD_FILE_DATA_ACK 4

#define MSG_HDR_LEN 40
#define REPLY_MAX 4096
#define READ_BLOCK (1024 * 1024)
#define BATCH_MSGS_MAX 512  // two iovecs each: within IOV_MAX
#define BACKOFF_FIRST_MS 250
#define BACKOFF_MAX_MS 4000

namespace {

struct client {
    const send_client_opts *opts;
    int sock;
    uint32_t next_id;
    uint8_t *block;      // file bytes of one batch
    size_t block_msgs;   // data messages per full block
    uint8_t *hdrs;       // their headers
    std::vector<iovec> iov;
    uint8_t rx[REPLY_MAX];
    size_t rx_fill;
    // Rate limiting.
    int64_t limit_start_ns;
    uint64_t limit_sent;
    char why[160];
};

struct reply {
    int32_t cmd;
    uint32_t file_id;
    int64_t value;  // offset of a begin ACK, status of a data ACK
};

void put_u32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint32_t get_u32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int64_t ms) {
    timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

void set_why(client *c, const char *what, int err) {
    if (err != 0)
        snprintf(c->why, sizeof c->why, "%s: %s", what, strerror(err));
    else
        snprintf(c->why, sizeof c->why, "%s", what);
}

void client_close(client *c) {
    if (c->sock >= 0)
        close(c->sock);
    c->sock = -1;
    c->rx_fill = 0;
}

// Connects with a timeout; the socket stays blocking with send/receive
// timeouts so that a server that stops reading cannot hang us for ever.
bool client_connect(client *c) {
    client_close(c);
    char port[16];
    snprintf(port, sizeof port, "%u", (unsigned)c->opts->port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int gai = getaddrinfo(c->opts->host, port, &hints, &res);
    if (gai != 0) {
        snprintf(c->why, sizeof c->why, "cannot resolve %s: %s", c->opts->host, gai_strerror(gai));
        return false;
    }
    int err = 0;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            pollfd p = {fd, POLLOUT, 0};
            int n;
            while ((n = poll(&p, 1, c->opts->timeout_ms)) < 0 && errno == EINTR) {
            }
            if (n == 0) {
                errno = ETIMEDOUT;
            } else if (n > 0) {
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                errno = err;
                rc = err == 0 ? 0 : -1;
            }
        }
        if (rc < 0) {
            err = errno;
            close(fd);
            continue;
        }
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv = {c->opts->timeout_ms / 1000, (c->opts->timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        c->sock = fd;
        break;
    }
    freeaddrinfo(res);
    if (c->sock < 0) {
        char what[128];
        snprintf(what, sizeof what, "cannot connect to %s:%u", c->opts->host,
                 (unsigned)c->opts->port);
        set_why(c, what, err);
        return false;
    }
    return true;
}

// Sends every byte of the vector or fails (connection unusable).
bool client_send_iov(client *c, iovec *iov, int cnt) {
    while (cnt > 0) {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)std::min(cnt, 1024);
        ssize_t n = sendmsg(c->sock, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_why(c, "connection lost while sending",
                    errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
            return false;
        }
        size_t left = (size_t)n;
        while (cnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --cnt;
        }
        if (cnt > 0) {
            iov->iov_base = (uint8_t *)iov->iov_base + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool client_send(client *c, const void *data, size_t len) {
    iovec v = {(void *)data, len};
    return client_send_iov(c, &v, 1);
}

// Takes one whole reply out of the receive buffer. 1: got one, 0: none
// buffered, -1: the stream cannot be a reply stream.
int client_take_reply(client *c, reply *r) {
    if (c->rx_fill < MSG_HDR_LEN)
        return 0;
    uint64_t total = (uint64_t)get_u32(c->rx + 28) + 4ull * get_u32(c->rx + 32) +
                     get_u32(c->rx + 36);
    if (total < MSG_HDR_LEN || total > REPLY_MAX) {
        set_why(c, "garbled reply from the server", 0);
        return -1;
    }
    if (c->rx_fill < total)
        return 0;
    r->cmd = (int32_t)get_u32(c->rx + 8);
    r->file_id = total >= 44 ? get_u32(c->rx + 40) : 0;
    r->value = 0;
    if (r->cmd == CMD_FILE_BEGIN_ACK && total >= 56)
        r->value = (int64_t)((uint64_t)get_u32(c->rx + 48) | ((uint64_t)get_u32(c->rx + 52) << 32));
    else if (r->cmd == CMD_FILE_DATA_ACK && total >= 48)
        r->value = (int32_t)get_u32(c->rx + 44);
    memmove(c->rx, c->rx + total, c->rx_fill - (size_t)total);
    c->rx_fill -= (size_t)total;
    return 1;
}

// Next reply, waiting at most timeout_ms (0: only what is already there).
// 1: got one, 0: timed out, -1: connection failed, -2: the server closed it.
int client_next_reply(client *c, int timeout_ms, reply *r) {
    int64_t deadline = now_ns() + (int64_t)timeout_ms * 1000000;
    for (;;) {
        int got = client_take_reply(c, r);
        if (got != 0)
            return got;
        int wait = (int)std::max<int64_t>(0, (deadline - now_ns()) / 1000000);
        pollfd p = {c->sock, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_why(c, "poll failed", errno);
            return -1;
        }
        if (n == 0)
            return 0;
        ssize_t k = recv(c->sock, c->rx + c->rx_fill, sizeof c->rx - c->rx_fill, MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            set_why(c, "connection lost", errno);
            return -1;
        }
        if (k == 0) {
            set_why(c, "connection closed by the server", 0);
            return -2;
        }
        c->rx_fill += (size_t)k;
    }
}

// Sleeps as long as needed to keep the average under the rate limit.
void client_throttle(client *c, size_t bytes) {
    if (c->opts->rate_limit == 0)
        return;
    c->limit_sent += bytes;
    int64_t due_ns = (int64_t)((double)c->limit_sent * 1e9 / (double)c->opts->rate_limit);
    int64_t ahead_ms = (c->limit_start_ns + due_ns - now_ns()) / 1000000;
    if (ahead_ms > 0)
        sleep_ms(ahead_ms);
}

void notify(client *c, int event, size_t index, const send_client_file *f, int64_t done,
            const char *reason) {
    if (c->opts->progress == nullptr)
        return;
    send_client_progress p{event, index, f, done, reason};
    c->opts->progress(&p, c->opts->user_data);
}

void finish_file(client *c, send_client_file *files, size_t k, int result, const char *error) {
    send_client_file *f = &files[k];
    f->result = result;
    if (error != nullptr)
        snprintf(f->error, sizeof f->error, "%s", error);
    notify(c, SEND_CLIENT_EVT_DONE, k, f, result == SEND_CLIENT_FAILED ? -1 : f->size, nullptr);
}

// What went wrong while streaming one file.
enum stream_outcome { STREAM_OK, STREAM_LOST, STREAM_REFUSED_DATA, STREAM_FILE_ERROR };

}  // namespace

void send_client_opts_init(send_client_opts *opts) {
    memset(opts, 0, sizeof *opts);
    opts->host = "127.0.0.1";
    opts->port = 5090;
    opts->chunk = SEND_CLIENT_DEFAULT_CHUNK;
    opts->retries = SEND_CLIENT_DEFAULT_RETRIES;
    opts->timeout_ms = SEND_CLIENT_DEFAULT_TIMEOUT_MS;
    opts->confirm_timeout_ms = 5000;
}

int send_client_build_begin(uint8_t *msg, uint32_t file_id, int64_t size, const char *name) {
    size_t n = strlen(name);
    if (n == 0 || n > SEND_CLIENT_NAME_MAX)
        return -1;
    memset(msg, 0, SEND_CLIENT_BEGIN_LEN);
    memcpy(msg, "DMCC", 4);
    put_u32(msg + 8, CMD_FILE_BEGIN);
    put_u32(msg + 16, 2);  // the name is UTF-8
    put_u32(msg + 28, SEND_CLIENT_BEGIN_LEN);
    put_u32(msg + 40, file_id);
    put_u32(msg + 48, 0);  // relative to the save directory
    put_u32(msg + 56, (uint32_t)(uint64_t)size);
    put_u32(msg + 60, (uint32_t)((uint64_t)size >> 32));
    memcpy(msg + 64, name, n);
    return 0;
}

void send_client_build_data_hdr(uint8_t *hdr, uint32_t file_id, uint32_t payload_len) {
    memset(hdr, 0, SEND_CLIENT_DATA_HDR_LEN);
    memcpy(hdr, "DMCC", 4);
    put_u32(hdr + 8, CMD_FILE_DATA);
    put_u32(hdr + 28, SEND_CLIENT_DATA_HDR_LEN);
    put_u32(hdr + 36, payload_len);
    put_u32(hdr + 40, file_id);
}

namespace {

// Tracks the data-ACK failures that can still come back for a file.
struct watch {
    long index;  // -1: none
    uint32_t id;
    bool failed;
};

void note_reply(const reply &r, watch *cur, watch *pending) {
    if (r.cmd != CMD_FILE_DATA_ACK || r.value != -1)
        return;
    if (cur->index >= 0 && r.file_id == cur->id)
        cur->failed = true;
    if (pending->index >= 0 && r.file_id == pending->id)
        pending->failed = true;
}

// Sends the file from offset to its end. Replies that arrive meanwhile are
// read without waiting, so a refused data message stops the stream early.
stream_outcome stream_file(client *c, int fd, size_t index, send_client_file *f, int64_t offset,
                           watch *cur, watch *pending) {
    const uint32_t chunk = c->opts->chunk;
    size_t per_batch = c->block_msgs;
    if (c->opts->rate_limit != 0) {
        // About ten batches a second keeps the pace smooth.
        uint64_t want = c->opts->rate_limit / 10 / chunk;
        per_batch = (size_t)std::clamp<uint64_t>(want, 1, per_batch);
    }
    int64_t pos = offset;
    while (pos < f->size) {
        size_t want = (size_t)std::min<int64_t>(f->size - pos, (int64_t)per_batch * chunk);
        size_t got = 0;
        while (got < want) {
            ssize_t n = pread(fd, c->block + got, want - got, pos + (off_t)got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                set_why(c, n < 0 ? "cannot read the file" : "the file shrank while being sent",
                        n < 0 ? errno : 0);
                return STREAM_FILE_ERROR;
            }
            got += (size_t)n;
        }
        int cnt = 0;
        for (size_t off = 0; off < want; off += chunk) {
            uint32_t len = (uint32_t)std::min<size_t>(chunk, want - off);
            uint8_t *hdr = c->hdrs + (size_t)(cnt / 2) * SEND_CLIENT_DATA_HDR_LEN;
            send_client_build_data_hdr(hdr, cur->id, len);
            c->iov[(size_t)cnt++] = {hdr, SEND_CLIENT_DATA_HDR_LEN};
            c->iov[(size_t)cnt++] = {c->block + off, len};
        }
        if (!client_send_iov(c, c->iov.data(), cnt))
            return STREAM_LOST;
        pos += (int64_t)want;

        reply r;
        int rc;
        while ((rc = client_next_reply(c, 0, &r)) == 1)
            note_reply(r, cur, pending);
        if (rc < 0)
            return STREAM_LOST;
        if (cur->failed) {
            set_why(c, "the server could not store the data", 0);
            return STREAM_REFUSED_DATA;
        }
        notify(c, SEND_CLIENT_EVT_PROGRESS, index, f, pos, nullptr);
        client_throttle(c, want);
    }
    return STREAM_OK;
}

}  // namespace

size_t send_client_run(const send_client_opts *opts, send_client_file *files, size_t count) {
    client c{};
    c.opts = opts;
    c.sock = -1;
    c.next_id = 1;
    const uint32_t chunk = opts->chunk;
    c.block_msgs = std::clamp<size_t>(READ_BLOCK / chunk, 1, BATCH_MSGS_MAX);
    c.block = new uint8_t[c.block_msgs * chunk];
    c.hdrs = new uint8_t[c.block_msgs * SEND_CLIENT_DATA_HDR_LEN];
    c.iov.resize(c.block_msgs * 2);
    c.limit_start_ns = now_ns();

    // Per file: failures since the server last held more of it.
    std::vector<int> fails(count, 0);
    std::vector<int64_t> best(count, -1);
    for (size_t k = 0; k < count; ++k) {
        files[k].result = SEND_CLIENT_PENDING;
        files[k].size = -1;
        files[k].offset = 0;
        files[k].attempts = 0;
        files[k].error[0] = '\0';
    }

    size_t i = 0;
    watch pending{-1, 0, false};
    int connect_fails = 0;
    int fd = -1;

    // A failure of file k: true when it gets another try.
    auto retry = [&](size_t k, const char *reason) {
        ++files[k].attempts;
        if (++fails[k] > opts->retries) {
            finish_file(&c, files, k, SEND_CLIENT_FAILED, reason);
            return false;
        }
        notify(&c, SEND_CLIENT_EVT_RETRY, k, &files[k], best[k], reason);
        return true;
    };
    auto backoff = [&](size_t k) {
        int shift = std::min(fails[k] - 1, 10);
        sleep_ms(std::min(BACKOFF_FIRST_MS << std::max(shift, 0), BACKOFF_MAX_MS));
    };

    while (i < count || pending.index >= 0) {
        // The file a failure of the connection sends us back to.
        size_t target = pending.index >= 0 ? (size_t)pending.index : i;

        if (c.sock < 0 && !client_connect(&c)) {
            ++connect_fails;
            if (connect_fails > opts->retries) {
                // The server is gone: nothing left can arrive.
                for (size_t k = target; k < count; ++k)
                    if (files[k].result == SEND_CLIENT_PENDING)
                        finish_file(&c, files, k, SEND_CLIENT_FAILED, c.why);
                break;
            }
            notify(&c, SEND_CLIENT_EVT_RETRY, target, &files[target], best[target], c.why);
            sleep_ms(std::min(BACKOFF_FIRST_MS << (connect_fails - 1), BACKOFF_MAX_MS));
            continue;
        }
        connect_fails = 0;

        if (i >= count) {
            // Every file is out; the server's close after ours shows that the
            // last one met no failure.
            shutdown(c.sock, SHUT_WR);
            reply r;
            int rc;
            watch none{-1, 0, false};
            while ((rc = client_next_reply(&c, opts->confirm_timeout_ms, &r)) == 1)
                note_reply(r, &none, &pending);
            client_close(&c);
            size_t k = (size_t)pending.index;
            if (pending.failed || rc == -1) {
                const char *why = pending.failed ? "the server could not store the file" : c.why;
                pending.index = -1;
                if (retry(k, why)) {
                    i = k;
                    backoff(k);
                } else {
                    i = k + 1;
                }
                continue;
            }
            pending.index = -1;
            finish_file(&c, files, k, SEND_CLIENT_SENT, nullptr);
            continue;
        }

        send_client_file *f = &files[i];
        if (fd < 0) {
            fd = open(f->path, O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
                set_why(&c, fd < 0 ? "cannot open the file" : "not a regular file",
                        fd < 0 ? errno : 0);
                if (fd >= 0)
                    close(fd);
                fd = -1;
                finish_file(&c, files, i, SEND_CLIENT_FAILED, c.why);
                ++i;
                continue;
            }
            f->size = st.st_size;
        }

        watch cur{(long)i, c.next_id++, false};
        uint8_t begin[SEND_CLIENT_BEGIN_LEN];
        if (send_client_build_begin(begin, cur.id, f->size, f->name) != 0) {
            close(fd);
            fd = -1;
            finish_file(&c, files, i, SEND_CLIENT_FAILED, "name empty or longer than 259 bytes");
            ++i;
            continue;
        }

        bool lost = !client_send(&c, begin, sizeof begin);
        int64_t offset = 0;
        if (!lost) {
            reply r;
            int rc;
            for (;;) {
                rc = client_next_reply(&c, opts->timeout_ms, &r);
                if (rc != 1)
                    break;
                note_reply(r, &cur, &pending);
                if (r.cmd == CMD_FILE_BEGIN_ACK && r.file_id == cur.id) {
                    offset = r.value;
                    break;
                }
            }
            if (rc == 0)
                set_why(&c, "no answer from the server", 0);
            lost = rc != 1;
        }

        if (!lost && pending.index >= 0) {
            // The begin ACK came after every reply about the previous file.
            size_t k = (size_t)pending.index;
            pending.index = -1;
            if (pending.failed) {
                // Go back to it; this file is announced again after it.
                close(fd);
                fd = -1;
                i = retry(k, "the server could not store the file") ? k : k + 1;
                continue;
            }
            finish_file(&c, files, k, SEND_CLIENT_SENT, nullptr);
        }

        stream_outcome out = STREAM_LOST;
        if (!lost) {
            f->offset = offset;
            if (offset > best[i]) {
                best[i] = offset;
                fails[i] = 0;
            }
            if (offset == -1) {
                close(fd);
                fd = -1;
                finish_file(&c, files, i, SEND_CLIENT_SKIPPED, nullptr);
                ++i;
                continue;
            }
            if (offset < -1 || offset > f->size) {
                close(fd);
                fd = -1;
                finish_file(&c, files, i, SEND_CLIENT_FAILED, "the server answered a bad offset");
                client_close(&c);  // it expects data we will not send
                ++i;
                continue;
            }
            notify(&c, SEND_CLIENT_EVT_BEGIN, i, f, offset, nullptr);
            out = stream_file(&c, fd, i, f, offset, &cur, &pending);
            if (out == STREAM_OK) {
                uint8_t end[SEND_CLIENT_DATA_HDR_LEN];
                send_client_build_data_hdr(end, cur.id, 0);
                if (!client_send(&c, end, sizeof end))
                    out = STREAM_LOST;
            }
        }

        if (out == STREAM_OK) {
            close(fd);
            fd = -1;
            pending = cur;
            ++i;
            continue;
        }
        if (out == STREAM_FILE_ERROR) {
            close(fd);
            fd = -1;
            finish_file(&c, files, i, SEND_CLIENT_FAILED, c.why);
            // The server still expects this file's bytes; start clean.
            client_close(&c);
            ++i;
            continue;
        }
        if (out == STREAM_LOST)
            client_close(&c);
        // Lost connection: back to the oldest file not known to have arrived.
        // Refused data: announce the file again, which resumes from what the
        // server truly holds.
        if (target != i) {
            close(fd);
            fd = -1;
        }
        pending.index = -1;
        i = target;
        if (retry(target, c.why)) {
            backoff(target);
        } else {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
            ++i;
        }
    }

    if (fd >= 0)
        close(fd);
    client_close(&c);
    delete[] c.block;
    delete[] c.hdrs;

    size_t failed = 0;
    for (size_t k = 0; k < count; ++k)
        if (files[k].result != SEND_CLIENT_SENT && files[k].result != SEND_CLIENT_SKIPPED)
            ++failed;
    return failed;
}
