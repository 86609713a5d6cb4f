// The upload stream of one connection, cut into chunks, fed to the file
// receiver's on_rx_data through a connection context built by the service's
// accept hook. After every chunk the ring buffer and the receiver's record
// must be sane; after every input nothing may exist outside the save root.
#include "base/pjlib.h"
#include "conn/conn_module_mgr.h"
#include "conn/kq_circ_buf.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/upload_input.h"
#include "recv/file_receiver.h"
#include "recv/recv_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Pool factory for the per-input connection pools; set up once in setup and never torn down
// between inputs.
pj_caching_pool g_cp;
// g_base holds the save root, a sibling directory that must stay empty, and the lock file;
// check_tree allows nothing else there.
std::string g_base, g_root, g_outside;
// Working-directory entries recorded once at setup; after every input the directory must hold
// exactly these names.
std::set<std::string> g_cwd_names;
// Set when another process holds the lock and this one runs in its own mkdtemp directory, so the
// exit handler removes the whole base.
bool g_private_base = false;
// The receiver's replies land on [1], where the detached drain thread reads them.
int g_sock[2] = {-1, -1};  // [0] the connection's socket, [1] the device side
// Raised once per input so every connection slot gets a generation different from the one before.
pj_uint32_t g_generation = 0;
// Taken from the flag byte per input: 0 disables injected faults; N makes every Nth write fail.
unsigned g_fault_every = 0;
// Writes counted since the input began; reset before each input so the fault period restarts.
unsigned g_writes = 0;

void discard_log(int, const char *, int) {}

// Lists a directory without "." and ".."; a directory that cannot be opened aborts the run.
std::set<std::string> dir_names(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    FUZZ_CHECK(d != nullptr, "cannot list %s: %s", dir.c_str(), strerror(errno));
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
    return remove(p);
}

// FTW_DEPTH visits contents before their directory so remove() finds it empty; FTW_PHYS removes
// symlinks themselves instead of following them. Failures are ignored, so a missing tree is fine.
void remove_tree(const std::string &dir) {
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Fixture file of size bytes of 'f' under the root; any directory in rel must already exist.
void put_file(const std::string &rel, size_t size) {
    std::string path = g_root + "/" + rel;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0, "cannot create %s", path.c_str());
    std::string data(size, 'f');
    FUZZ_CHECK(write(fd, data.data(), size) == (ssize_t)size, "short fixture write");
    close(fd);
}

// The save root as every input finds it: a finished file, partial files
// shorter and longer than what seeds announce, a subdirectory.
void reset_root() {
    // If removal left anything behind, mkdir fails with EEXIST and the run aborts instead of
    // fuzzing against stale state.
    remove_tree(g_root);
    FUZZ_CHECK(mkdir(g_root.c_str(), 0755) == 0, "mkdir %s: %s", g_root.c_str(), strerror(errno));
    put_file("exists.bin", 16);
    put_file("part.bin.tmp", 8);
    put_file("big.bin.tmp", 100);
    // Created before the sub/ fixtures, which need it to exist.
    FUZZ_CHECK(mkdir((g_root + "/sub").c_str(), 0755) == 0, "mkdir sub");
    put_file("sub/old.bin", 10);
    put_file("sub/old.bin.tmp", 64);
}

// Only regular files and directories below the root; nothing else anywhere.
int check_entry(const char *p, const struct stat *st, int flag, struct FTW *) {
    // With FTW_PHYS a symlink arrives as FTW_SL and an unreadable entry as FTW_DNR or FTW_NS; all
    // of them fail here.
    FUZZ_CHECK(flag == FTW_F || flag == FTW_D || flag == FTW_DP, "odd entry %s (%d)", p, flag);
    FUZZ_CHECK(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode), "not a file or directory: %s", p);
    return 0;
}

// The base may hold only the root, the outside directory and the lock; the outside directory must
// be empty; the root may hold only regular files and directories.
void check_tree() {
    std::set<std::string> base = dir_names(g_base);
    for (const std::string &n : base)
        FUZZ_CHECK(n == UPLOAD_ROOT_NAME || n == UPLOAD_OUTSIDE_NAME || n == ".lock",
                   "created beside the save root: %s/%s", g_base.c_str(), n.c_str());
    FUZZ_CHECK(base.count(UPLOAD_ROOT_NAME) == 1, "the save root is gone");
    std::set<std::string> out = dir_names(g_outside);
    // The message arguments are evaluated only in the failing branch, so out.begin() is read only
    // when the set is non-empty.
    FUZZ_CHECK(out.empty(), "created outside the save root: %s/%s", g_outside.c_str(),
               out.begin()->c_str());
    std::set<std::string> cwd = dir_names(".");
    FUZZ_CHECK(cwd == g_cwd_names, "the working directory changed");
    // check_entry aborts by itself on a bad entry, so nftw's return value is not needed.
    nftw(g_root.c_str(), check_entry, 16, FTW_PHYS);
}

// Ring invariants after each chunk: fixed capacity, fill within it, read position inside the
// storage, and an empty ring rewound to its start.
void check_ring(const recv_file_ctx *ctx) {
    const kq_circ_buf *r = ctx->rx_ring;
    FUZZ_CHECK(r != nullptr, "the context lost its ring");
    FUZZ_CHECK(r->capacity == KQ_CIRC_BUF_SIZE, "capacity %u", r->capacity);
    FUZZ_CHECK(r->used <= r->capacity, "used %u > capacity %u", r->used, r->capacity);
    FUZZ_CHECK(r->read_pos >= r->buf && r->read_pos < r->buf + r->capacity,
               "read_pos outside the storage (%td)", r->read_pos - r->buf);
    FUZZ_CHECK(r->used != 0 || r->read_pos == r->buf, "empty ring with read_pos at %td",
               r->read_pos - r->buf);
}

void check_ctx(const recv_file_ctx *ctx) {
    check_ring(ctx);
    // The receiver must close the output file before on_rx_data returns.
    FUZZ_CHECK(ctx->fd == nullptr, "a file handle stays open between chunks");
    FUZZ_CHECK(ctx->wr_fill <= ctx->wr_buf_size, "wr_fill %u > %u", ctx->wr_fill, ctx->wr_buf_size);
    FUZZ_CHECK(strnlen(ctx->file_path, sizeof ctx->file_path) < sizeof ctx->file_path,
               "file_path not terminated");
    // What the receiver believes NAME.tmp holds is what the disk holds: a
    // resume offset taken from the disk then matches the bytes written.
    if (ctx->state == RECV_FILE_OPEN) {
        struct stat st;
        // lstat measures a symlink itself instead of its target. Example: after 12 bytes written,
        // tmp_size 12 must match a 12-byte file; a missing file is only allowed with tmp_size 0.
        if (lstat(ctx->tmp_path, &st) == 0)
            FUZZ_CHECK((pj_off_t)st.st_size == ctx->tmp_size, "%s holds %lld bytes, receiver says %lld",
                       ctx->tmp_path, (long long)st.st_size, (long long)ctx->tmp_size);
        else
            FUZZ_CHECK(ctx->tmp_size == 0, "%s missing, receiver says %lld bytes", ctx->tmp_path,
                       (long long)ctx->tmp_size);
    }
}

// Event callback: the name must end within RECV_FILE_PATH_SIZE, and a FILE_BEGIN name or any
// non-empty name must start with the root and a '/'. With root /r, "/rx/a" fails because the
// character after the prefix is not '/'.
int on_event(const char *name, int event, const pj_uint32_t *data, void *) {
    FUZZ_CHECK(name != nullptr && data != nullptr, "event %d without name or rate", event);
    FUZZ_CHECK(event >= RECV_EVT_FILE_BEGIN && event <= RECV_EVT_CLOSED, "event %d", event);
    size_t n = strnlen(name, RECV_FILE_PATH_SIZE);
    FUZZ_CHECK(n < RECV_FILE_PATH_SIZE, "event name not terminated");
    if (event == RECV_EVT_FILE_BEGIN || n > 0)
        FUZZ_CHECK(n > g_root.size() && std::strncmp(name, g_root.c_str(), g_root.size()) == 0 &&
                       name[g_root.size()] == '/',
                   "event %d for a file outside the save root: %s", event, name);
    return 0;
}

// With g_fault_every 3, writes 3, 6, 9 and so on report ENOSPC; with 0 every write succeeds.
pj_status_t write_fault(const char *, pj_ssize_t) {
    ++g_writes;
    if (g_fault_every != 0 && g_writes % g_fault_every == 0)
        return PJ_STATUS_FROM_OS(ENOSPC);
    return PJ_SUCCESS;
}

// Reads the server's replies and checks that each is a whole, well-formed
// CMD_FILE_BEGIN_ACK or CMD_FILE_DATA_ACK, so sends never block.
void drain_replies() {
    // Bytes carried across recv calls, because a reply can arrive split between reads.
    std::vector<uint8_t> pending;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(g_sock[1], buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream or an error ends the thread; otherwise it runs for the life of the
        // process.
        if (n <= 0)
            return;
        pending.insert(pending.end(), buf, buf + n);
        size_t off = 0;
        // The 40-byte header is checked as soon as it is present; a body still in flight breaks
        // out to wait. Begin acks are cmd 2 of 56 bytes, data acks cmd 4 of 48.
        while (pending.size() - off >= 40) {
            const uint8_t *m = pending.data() + off;
            uint32_t cmd = m[8] | m[9] << 8 | m[10] << 16 | (uint32_t)m[11] << 24;
            uint32_t fixed = m[28] | m[29] << 8 | m[30] << 16 | (uint32_t)m[31] << 24;
            FUZZ_CHECK(std::memcmp(m, "DMCC", 4) == 0, "reply without magic");
            FUZZ_CHECK((cmd == 2 && fixed == 56) || (cmd == 4 && fixed == 48),
                       "reply cmd %u fixed_len %u", cmd, fixed);
            for (int i = 32; i < 40; ++i)
                FUZZ_CHECK(m[i] == 0, "reply header byte %d not 0", i);
            if (pending.size() - off < fixed)
                break;
            off += fixed;
        }
        // Only whole replies are dropped; a partial tail stays for the next read.
        pending.erase(pending.begin(), pending.begin() + (long)off);
    }
}

void setup() {
    pj_log_set_log_func(discard_log);
    FUZZ_CHECK(pj_init() == PJ_SUCCESS, "pj_init");
    pj_caching_pool_init(&g_cp, &pj_pool_factory_default_policy, 0);

    // A non-empty QD_FUZZ_UPLOAD_DIR overrides the default base.
    const char *env = getenv("QD_FUZZ_UPLOAD_DIR");
    if (env != nullptr && env[0] != '\0')
        g_base = env;
    else
        g_base = access("/dev/shm", W_OK) == 0 ? UPLOAD_DEFAULT_BASE : UPLOAD_FALLBACK_BASE;
    // The result is ignored because the base may already exist.
    mkdir(g_base.c_str(), 0755);
    int lock = open((g_base + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The lock descriptor stays open, holding the lock until the process exits, so a second
    // instance falls back to a private base.
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Another instance owns the default place: work privately.
        char tmpl[] = UPLOAD_FALLBACK_BASE ".XXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl) != nullptr, "mkdtemp");
        g_base = tmpl;
        g_private_base = true;
    }
    g_root = g_base + "/" UPLOAD_ROOT_NAME;
    g_outside = g_base + "/" UPLOAD_OUTSIDE_NAME;
    // Cleared and recreated so leftovers from an earlier run do not fail check_tree.
    remove_tree(g_outside);
    FUZZ_CHECK(mkdir(g_outside.c_str(), 0755) == 0, "mkdir %s", g_outside.c_str());
    reset_root();
    // Recorded after setup's own changes, so only changes made by inputs are detected.
    g_cwd_names = dir_names(".");
    atexit([] {
        remove_tree(g_root);
        remove_tree(g_outside);
        if (g_private_base)
            remove_tree(g_base);
    });

    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_sock) == 0, "socketpair");
    // A send the drain thread cannot take times out instead of hanging; only whole seconds of
    // CONN_MODULE_SEND_TIMEOUT_MS are kept, for example 5500 ms becomes 5 s.
    struct timeval tv = {CONN_MODULE_SEND_TIMEOUT_MS / 1000, 0};
    setsockopt(g_sock[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::thread(drain_replies).detach();

    recv_file_set_event_cb(nullptr, on_event);
    pj_file_set_write_fault(write_fault);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    // The low bits of the first byte give the count of chunk sizes that follow.
    const unsigned k = data[0] & UPLOAD_FLAG_COUNT_MASK;
    // Each size takes two bytes, so an input too short for its size table is skipped.
    if (size < 1 + 2 * (size_t)k)
        return 0;
    std::vector<size_t> sizes;
    for (unsigned i = 0; i < k; ++i)
        sizes.push_back(data[1 + 2 * i] | (size_t)data[2 + 2 * i] << 8);
    const uint8_t *stream = data + 1 + 2 * k;
    size_t left = size - 1 - 2 * k;

    reset_root();
    // The flag tests the root spelled with and without a trailing slash.
    recv_file_set_save_root((g_root + ((data[0] & UPLOAD_FLAG_ROOT_SLASH) ? "/" : "")).c_str());
    g_fault_every = (data[0] >> UPLOAD_FLAG_FAULT_SHIFT) & UPLOAD_FLAG_FAULT_MASK;
    g_writes = 0;

    // A slot set up as the manager sets it up before calling the accept hook.
    pj_pool_t *pool = pj_pool_create(&g_cp.factory, "handle_pool", 8000, 8000, nullptr);
    FUZZ_CHECK(pool != nullptr, "pool");
    // Built by placement new in pool memory; the explicit destructor call before the pool is
    // released pairs with it.
    conn_module *conn = new (pj_pool_zalloc(pool, sizeof(conn_module))) conn_module();
    conn->id = 0;
    conn->sock = g_sock[0];
    conn->pool = pool;
    conn->in_use = 1;
    conn->running.store(1);
    // Matches the largest chunk the loop below ever delivers.
    conn->rx_buf_size = UPLOAD_MAX_CHUNK;
    conn->generation = ++g_generation;
    // The hook must install the context in user_data and both callbacks, checked next.
    FUZZ_CHECK(recv_file_on_accept(conn, nullptr) == PJ_SUCCESS, "accept hook failed");
    auto *ctx = static_cast<recv_file_ctx *>(conn->user_data);
    FUZZ_CHECK(ctx != nullptr && conn->cb.on_rx_data != nullptr && conn->cb.on_close != nullptr,
               "accept hook left no receiver");
    FUZZ_CHECK(ctx->rx_ring->used == 0 && ctx->rx_ring->read_pos == ctx->rx_ring->buf,
               "new ring not empty");
    check_ctx(ctx);

    // The manager keeps reading until the reaper stops the thread, so chunks
    // may still arrive after a close request.
    for (size_t turn = 0; left > 0; ++turn) {
        // Sizes cycle through the table; 0 or more than remains takes the rest, capped at
        // UPLOAD_MAX_CHUNK. Example: table {7, 40, 1, 0} on 100 bytes gives 7, 40, 1, then 52 (if
        // under the cap).
        size_t n = k == 0 ? left : sizes[turn % k];
        if (n == 0 || n > left)
            n = left;
        if (n > UPLOAD_MAX_CHUNK)
            n = UPLOAD_MAX_CHUNK;
        // Its own allocation, so reading past the chunk is caught.
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[n]);
        std::memcpy(chunk.get(), stream, n);
        conn->cb.on_rx_data(nullptr, conn->user_data, chunk.get(), (pj_ssize_t)n);
        check_ctx(ctx);
        stream += n;
        left -= n;
    }
    // The end of the stream stands for the connection closing; on_close must then request the end.
    conn->cb.on_close(&conn->cb, conn->user_data);
    check_ctx(ctx);
    FUZZ_CHECK(conn->close_requested.load() != 0, "on_close did not request the end");
    conn->~conn_module();
    pj_pool_release(pool);
    // Run after the pool is released, so files left by the receiver are judged in their final
    // state.
    check_tree();
    return 0;
}
