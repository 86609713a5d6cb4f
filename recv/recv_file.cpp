// The reception service: owns the connection manager and the control
// channel, builds each connection's receiver, meters rates and delivers
// events.
#include "recv/recv_file.h"

#include "conn/conn_module_mgr.h"
#include "ctrl/ctrl_cmd.h"
#include "ctrl/filter.h"
#include "platform/codepage.h"
#include "recv/file_receiver.h"
#include "recv/name_table.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

// Used as the sender name in this file's log lines.
#define THIS_FILE "recv_file"

namespace {

// Settings written by the application's thread and read at accept time.
std::mutex g_cfg_lock;
// Copied whole under g_cfg_lock at each accept, so a connection keeps the root it started with
// even if a new one is set later.
char g_save_root[RECV_FILE_PATH_SIZE];
// Empty means UTF-8; recv_file_set_device_charset stores only names that passed its length and
// code page checks.
char g_charset[32];

std::atomic<recv_file_event_cb> g_event_cb{nullptr};
std::atomic<void *> g_event_user{nullptr};

// Touched only by the application's thread.
conn_module_mgr *g_mgr = nullptr;

// Fills callback slots that the receiver does not use, reporting 0.
int do_nothing(void *, void *) {
    return 0;
}

// Errors are not acted on here; the close and idle callbacks handle ending a connection.
int do_nothing_error(void *, int, int) {
    return 0;
}

}  // namespace

pj_status_t recv_file_start(pj_pool_factory *factory, const char *root) {
    // Uses the default upload and control ports.
    return recv_file_start_ports(factory, root, RECV_FILE_PORT, RECV_FILE_CTRL_PORT);
}

pj_status_t recv_file_start_ports(pj_pool_factory *factory, const char *root, pj_uint16_t port,
                                  pj_uint16_t ctrl_port) {
    // A second start without a stop returns PJ_EBUG and leaves the running manager as it is.
    if (g_mgr != nullptr)
        return PJ_EBUG;
    // No connection is left from an earlier run, and slot generations
    // start again with the new manager.
    name_table_reset();
    conn_module_mgr *mgr = nullptr;
    pj_status_t st = conn_module_mgr_create(factory, port, 0, &mgr);
    if (st != PJ_SUCCESS) {
        log_status(THIS_FILE, "conn_module_mgr_create failed!", st);
        return st;
    }
    // A null root keeps the root set earlier.
    if (root != nullptr)
        recv_file_set_save_root(root);
    // The accept callback is registered before the manager starts, so even the first connection
    // gets a receiver.
    conn_module_mgr_set_accept_cb(mgr, nullptr, recv_file_on_accept);
    if (ctrl_port != 0)
        ctrl_cmd_start(factory, ctrl_port);
    filter_self_test();
    g_mgr = mgr;
    // The return value is the status of starting the manager.
    return conn_module_mgr_start(mgr);
}

pj_status_t recv_file_stop(void) {
    // The control channel stops first; calling stop when nothing was started still returns
    // PJ_SUCCESS.
    ctrl_cmd_stop();
    if (g_mgr != nullptr) {
        conn_module_mgr_destroy(g_mgr);
        g_mgr = nullptr;
    }
    return PJ_SUCCESS;
}

pj_status_t recv_file_set_save_root(const char *path) {
    if (path != nullptr) {
        std::lock_guard<std::mutex> lk(g_cfg_lock);
        // snprintf truncates to RECV_FILE_PATH_SIZE - 1 bytes and always writes the terminating
        // NUL.
        std::snprintf(g_save_root, sizeof g_save_root, "%s", path);
    }
    return PJ_SUCCESS;
}

pj_status_t recv_file_set_event_cb(void *user_data, recv_file_event_cb cb) {
    // The user pointer is stored before the callback, both with release order, so a thread whose
    // acquire load sees the new callback also sees this pointer or a later one.
    g_event_user.store(user_data, std::memory_order_release);
    g_event_cb.store(cb, std::memory_order_release);
    return PJ_SUCCESS;
}

pj_status_t recv_file_set_device_charset(const char *charset) {
    // Null or empty is accepted and means UTF-8; a name of 32 bytes or more, or one codepage_known
    // rejects, is refused and leaves the current charset unchanged.
    if (charset != nullptr && charset[0] != '\0' &&
        (std::strlen(charset) >= sizeof g_charset || !codepage_known(charset)))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lk(g_cfg_lock);
    std::snprintf(g_charset, sizeof g_charset, "%s", charset != nullptr ? charset : "");
    return PJ_SUCCESS;
}

int recv_file_wait_listening(unsigned timeout_ms) {
    // Not started: -1, the same answer as an unusable port.
    if (g_mgr == nullptr)
        return -1;
    return conn_module_mgr_wait_listening(g_mgr, timeout_ms);
}

pj_status_t recv_file_on_accept(conn_module *conn, void *user_data) {
    (void)user_data;
    if (conn == nullptr)
        return PJ_EINVAL;
    pj_pool_t *pool = conn_module_get_pool(conn);
    if (pool == nullptr)
        return PJ_EINVAL;
    char root[RECV_FILE_PATH_SIZE];
    char charset[sizeof g_charset];
    {
        std::lock_guard<std::mutex> lk(g_cfg_lock);
        // Working from copies means recv_file_ctx_create reads no shared settings and needs no
        // lock.
        std::memcpy(root, g_save_root, sizeof root);
        std::memcpy(charset, g_charset, sizeof charset);
    }
    recv_file_ctx *ctx = nullptr;
    pj_status_t st = recv_file_ctx_create(pool, conn, root, charset, &ctx);
    if (st != PJ_SUCCESS)
        return st;
    conn_module_cb cb;
    cb.reserved0 = nullptr;
    cb.reserved1 = nullptr;
    cb.reserved_cb2 = do_nothing;
    cb.on_rx_data = on_rx_data;
    cb.reserved_cb4 = do_nothing;
    cb.on_close = recv_file_on_close;
    cb.on_idle = recv_file_on_idle;
    cb.on_error = do_nothing_error;
    conn_module_set_cb(conn, &cb);
    // The context becomes the user_data that the close and idle callbacks receive.
    conn_module_set_user_data(conn, ctx);
    return PJ_SUCCESS;
}

int recv_file_on_close(void *cb, void *user_data) {
    (void)cb;
    auto *ctx = static_cast<recv_file_ctx *>(user_data);
    if (ctx == nullptr)
        return -1;
    // The event is raised first, while ctx->file_path still names the file; then the name is
    // released, and dead stops on_idle from checking eviction.
    recv_file_raise_event(ctx, RECV_EVT_CLOSED);
    // Bytes still buffered are lost: NAME.tmp's size is what a resume reports.
    recv_file_release_name(ctx);
    ctx->dead = 1;
    conn_module_close(ctx->conn);
    return 0;
}

int recv_file_on_idle(void *cb, void *user_data) {
    (void)cb;
    auto *ctx = static_cast<recv_file_ctx *>(user_data);
    if (ctx == nullptr)
        return 0;
    if (!ctx->dead)
        recv_file_check_evicted(ctx);
    // Each idle call counts as a 2-second interval with no new bytes, so the rate is sampled at
    // most once per 2000 ms.
    recv_file_rate_update(ctx, 2, 0);
    // The reference tick is taken at the tenth idle call; the connection is killed only after more
    // than 20 idle calls and over 60000 ms since that tick. The int32 cast keeps the difference
    // right across the 32-bit tick wrap: a tick of 0xFFFFFF00 and a current value of 0x00010000
    // give 65792.
    if (ctx->idle_count == 10)
        ctx->idle_tick = GetTickCount();
    if (ctx->idle_count > 20 && (pj_int32_t)(GetTickCount() - ctx->idle_tick) > 60000) {
        PJ_LOG(2, (THIS_FILE, "check timeout: the client is disconnected!"));
        recv_file_kill(ctx);
    }
    ctx->idle_count++;
    return 0;
}

void recv_file_rate_update(recv_file_ctx *ctx, int interval, pj_uint32_t bytes) {
    if (ctx == nullptr || interval <= 0)
        return;
    pj_uint32_t now = GetTickCount();
    ctx->rate_bytes += bytes;
    // The first call samples whatever the tick count says.
    if (ctx->rate_sampled && (pj_int64_t)(pj_int32_t)(now - ctx->rate_tick) < (pj_int64_t)interval * 1000)
        return;
    ctx->rate_sampled = 1;
    ctx->rate_tick = now;
    // Bytes per second over the interval: 700000 bytes with interval 2 give 350000.
    pj_uint64_t rate = ctx->rate_bytes / (pj_uint64_t)interval;
    // Totals too large for 32 bits are clamped to UINT32_MAX, the largest rate the callback can
    // receive.
    ctx->rate = rate > UINT32_MAX ? UINT32_MAX : (pj_uint32_t)rate;
    PJ_LOG(4, (THIS_FILE, "recv data speed rate:%u B/S", ctx->rate));
    ctx->rate_bytes = 0;
    recv_file_raise_event(ctx, RECV_EVT_RATE);
}

void recv_file_raise_event(recv_file_ctx *ctx, int event) {
    // With no callback registered, events are dropped.
    recv_file_event_cb cb = g_event_cb.load(std::memory_order_acquire);
    if (cb != nullptr)
        cb(ctx->file_path, event, &ctx->rate, g_event_user.load(std::memory_order_acquire));
}
