// The TCP server core: a listen thread that accepts connections into a fixed
// slot table, one receiving thread per connection, and the reaper that hands
// closed slots back.
#include "conn/conn_module_mgr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#define THIS_FILE "conn_module_mgr"

#define LISTEN_POLL_MS 1000
#define CONN_POLL_MS 2000
// While a stopped connection thread is still finishing, the listen thread
// looks again this soon so the slot comes free right after the thread ends.
#define REAP_RECHECK_MS 100
// rx_buf holds this many slices of rx_buf_size bytes. One receive may fill
// them all (a quarter of the receive calls in a bulk upload, each of which
// costs the kernel its socket locking and window updates), and each slice
// then goes to on_rx_data on its own, in order, as if it had been a receive
// of its own: the layer above never gets more than rx_buf_size at once.
#define CONN_RX_SLICES 4
#define SEND_ATTEMPTS 10
#define SEND_RETRY_SLEEP_MS 10

// A connection thread stores this in its slot's `running` as its very last
// step, so the reaper can join it without waiting.
#define CONN_THREAD_ENDED (-1)

static void conn_slot_zero(conn_module *conn)
{
    conn->id = 0;
    conn->sock = PJ_INVALID_SOCKET;
    memset(&conn->cb, 0, sizeof(conn->cb));
    conn->pool = NULL;
    conn->in_use = 0;
    conn->thread = NULL;
    conn->running.store(0);
    conn->close_requested.store(0);
    conn->rx_buf = NULL;
    conn->rx_buf_size = 0;
    memset(&conn->remote_addr, 0, sizeof(conn->remote_addr));
    conn->mgr = NULL;
    conn->user_data = NULL;
    conn->generation = 0;
}

// Under the lock. Returns the lowest free slot, or NULL when all are taken.
static conn_module *conn_slot_take(conn_module_mgr *mgr)
{
    if (mgr->used >= mgr->capacity) {
        PJ_LOG(3, (THIS_FILE, "the container of conn modules is full!"));
        return NULL;
    }
    for (pj_int32_t i = 0; i < mgr->capacity; ++i) {
        conn_module *conn = &mgr->slots[i];
        if (conn->in_use)
            continue;
        conn_slot_zero(conn);
        conn->id = i;
        conn->in_use = 1;
        conn->mgr = mgr;
        conn->sock = PJ_INVALID_SOCKET;
        conn->generation = ++mgr->next_generation;
        mgr->used++;
        return conn;
    }
    PJ_LOG(3, (THIS_FILE, "the container of conn modules is full!"));
    return NULL;
}

// Under the lock. Closes nothing: the caller or the connection thread has.
static void conn_slot_free(conn_module *conn)
{
    conn_module_mgr *mgr = conn->mgr;
    if (!conn->in_use || mgr == NULL || mgr->used <= 0)
        return;
    conn->in_use = 0;
    conn->sock = PJ_INVALID_SOCKET;
    conn->pool = NULL;
    conn->id = 0;
    mgr->used--;
}

// Asks a connection thread to leave its loop, unless it has already ended.
static void conn_stop(conn_module *conn)
{
    pj_int32_t expected = 1;
    conn->running.compare_exchange_strong(expected, 0);
}

static void log_select_error(void)
{
    char errmsg[128];
    pj_strerror(pj_get_netos_error(), errmsg, sizeof(errmsg));
    PJ_LOG(1, (THIS_FILE, "...pj_sock_select error: %s", errmsg));
}

static pj_status_t conn_thread_run(conn_module *conn)
{
    pj_thread_t *self = pj_thread_this();
    if (self == NULL) {
        PJ_LOG(3, (THIS_FILE, "...error: pj_thread_this() returns NULL!"));
        return PJ_EBUG;
    }
    const char *name = pj_thread_get_name(self);
    if (name == NULL) {
        PJ_LOG(3, (THIS_FILE, "...error: pj_thread_get_name() returns NULL!"));
        return PJ_EBUG;
    }
    conn_module_mgr *mgr = conn->mgr;
    if (!conn->in_use || mgr == NULL || conn->id < 0 || conn->id >= mgr->capacity ||
        conn->sock == PJ_INVALID_SOCKET || conn->pool == NULL)
        return PJ_EBUG;

    PJ_LOG(4, (THIS_FILE, "the thread [%s] is running...", name));

    // After a receive of a full slice or more, more bytes are most likely
    // waiting: the next turn receives without blocking and waits in select
    // only when nothing is there, which saves a select per receive in a bulk
    // upload.
    bool more_waiting = false;
    while (conn->running.load() != 0) {
        if (!more_waiting) {
            pj_fd_set_t rset;
            PJ_FD_ZERO(&rset);
            PJ_FD_SET(conn->sock, &rset);
            pj_time_val timeout = {CONN_POLL_MS / 1000, CONN_POLL_MS % 1000};
            int n = pj_sock_select(conn->sock + 1, &rset, NULL, NULL, &timeout);
            if (n < 0) {
                log_select_error();
                if (conn->cb.on_error)
                    conn->cb.on_error(&conn->cb, 0, 2);
                continue;
            }
            if (n == 0) {
                if (conn->cb.on_idle)
                    conn->cb.on_idle(&conn->cb, conn->user_data);
                continue;
            }
            if (!PJ_FD_ISSET(conn->sock, &rset))
                continue;
        }

        const pj_ssize_t area = (pj_ssize_t)conn->rx_buf_size * CONN_RX_SLICES;
        pj_ssize_t len = area;
        pj_status_t status =
            pj_sock_recv(conn->sock, conn->rx_buf, &len, more_waiting ? MSG_DONTWAIT : 0);
        if (more_waiting && status == PJ_STATUS_FROM_OS(EAGAIN)) {
            more_waiting = false;
            continue;
        }
        more_waiting = status == PJ_SUCCESS && len >= conn->rx_buf_size;
        if (status == PJ_SUCCESS && len > 0) {
            // Slice by slice, as if each had been a receive of its own.
            for (pj_ssize_t off = 0; off < len; off += conn->rx_buf_size) {
                pj_ssize_t n = len - off < conn->rx_buf_size ? len - off : conn->rx_buf_size;
                if (pj_log_get_level() >= 4) {
                    char addr[32];
                    pj_sockaddr_print(&conn->remote_addr, addr, sizeof(addr), 0);
                    PJ_LOG(4, (THIS_FILE, "receive data, len:%d, from:%s", (int)n, addr));
                }
                if (conn->cb.on_rx_data)
                    conn->cb.on_rx_data(NULL, conn->user_data, conn->rx_buf + off, n);
            }
            continue;
        }

        const char *title;
        if (status == PJ_STATUS_ECONNRESET) {
            title = "...recvfrom error1";
        } else if (status != PJ_SUCCESS) {
            title = "...recvfrom error2";
        } else {
            title = "...recvfrom error!!!";
            int err = 0;
            socklen_t errlen = sizeof(err);
            if (getsockopt(conn->sock, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0)
                err = 0;
            status = err ? PJ_STATUS_FROM_OS(err) : -1;
        }
        log_status(THIS_FILE, title, status);
        if (conn->cb.on_close)
            conn->cb.on_close(&conn->cb, conn->user_data);
        pj_sock_close(conn->sock);
        conn->sock = PJ_INVALID_SOCKET;
        PJ_LOG(4, (THIS_FILE, "the thread [%s] exit(error)...", name));
        return PJ_EBUG;
    }

    if (conn->cb.on_close)
        conn->cb.on_close(&conn->cb, conn->user_data);
    pj_sock_close(conn->sock);
    conn->sock = PJ_INVALID_SOCKET;
    PJ_LOG(4, (THIS_FILE, "the thread [%s] exit...", name));
    return PJ_SUCCESS;
}

static int conn_thread_proc(void *arg)
{
    conn_module *conn = (conn_module *)arg;
    if (conn == NULL) {
        PJ_LOG(2, (THIS_FILE, "...error: NULL == conn!"));
        return PJ_EINVAL;
    }
    pj_status_t status = conn_thread_run(conn);
    conn->running.store(CONN_THREAD_ENDED);
    return status;
}

// Stops every connection whose close was requested and hands back the slots
// of those whose thread has ended. Joins happen outside the lock and never
// wait for a thread still inside its loop; a slot stays in use until it is
// freed, so nobody takes it meanwhile. Returns true when some stopped thread
// has not ended yet.
static bool conn_reap_closed(conn_module_mgr *mgr)
{
    bool pending = false;

    pj_lock_acquire(mgr->lock);
    for (pj_int32_t i = 0; i < mgr->capacity; ++i) {
        conn_module *conn = &mgr->slots[i];
        if (conn->in_use && conn->close_requested.load())
            conn_stop(conn);
    }
    pj_lock_release(mgr->lock);

    for (pj_int32_t i = 0; i < mgr->capacity; ++i) {
        conn_module *conn = &mgr->slots[i];

        pj_lock_acquire(mgr->lock);
        bool ready = conn->in_use && conn->close_requested.load();
        if (ready && conn->thread != NULL && conn->running.load() != CONN_THREAD_ENDED) {
            pending = true;
            ready = false;
        }
        pj_thread_t *thread = ready ? conn->thread : NULL;
        pj_lock_release(mgr->lock);
        if (!ready)
            continue;

        if (thread != NULL) {
            pj_thread_join(thread);
            pj_thread_destroy(thread);
        }

        pj_lock_acquire(mgr->lock);
        conn->thread = NULL;
        if (conn->pool != NULL)
            pj_pool_release(conn->pool);
        conn_slot_free(conn);
        pj_lock_release(mgr->lock);
    }
    return pending;
}

static void factory_dump(pj_pool_factory *factory)
{
    if (factory->dump_status != NULL)
        factory->dump_status(factory, PJ_TRUE);
}

// Accepted connection `sock`: take a slot, build it and start its thread.
static void listen_accept_one(conn_module_mgr *mgr, pj_sock_t sock, const pj_sockaddr_in *addr)
{
    pj_pool_t *pool = NULL;
    conn_module *conn = NULL;
    pj_status_t status;
    char thread_name[32];
    char addr_text[64];

    pj_lock_acquire(mgr->lock);
    conn = conn_slot_take(mgr);
    if (conn == NULL)
        goto on_error;

    PJ_LOG(4, (THIS_FILE, "+++ id [%d]: dump pool factory: ", conn->id));
    factory_dump(mgr->factory);

    pool = pj_pool_create(mgr->factory, "handle_pool", 8000, 8000, NULL);
    if (pool == NULL) {
        PJ_LOG(2, (THIS_FILE, "Not enough memory, create pool failed!"));
        goto on_error;
    }
    conn->rx_buf = (pj_uint8_t *)pj_pool_alloc(pool, CONN_MODULE_RX_BUF_SIZE * CONN_RX_SLICES);
    if (conn->rx_buf == NULL) {
        PJ_LOG(2, (THIS_FILE, "Not enough memory, alloc memory failed!"));
        goto on_error;
    }
    conn->rx_buf_size = CONN_MODULE_RX_BUF_SIZE;
    conn->pool = pool;
    conn->sock = sock;
    conn->remote_addr = *addr;

    {
        // A peer that stops reading must make a send fail, not block for ever.
        struct timeval tv;
        tv.tv_sec = CONN_MODULE_SEND_TIMEOUT_MS / 1000;
        tv.tv_usec = (CONN_MODULE_SEND_TIMEOUT_MS % 1000) * 1000;
        pj_sock_setsockopt(sock, PJ_SOL_SOCKET, PJ_SO_SNDTIMEO, &tv, (int)sizeof(tv));
        // Every reply is one small, whole message: Nagle could only hold
        // back the second of two replies in a row until the peer's delayed
        // ACK, some 40 ms each time.
        int nodelay = 1;
        pj_sock_setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, (int)sizeof(nodelay));
    }

    if (mgr->accept_cb != NULL && mgr->accept_cb(conn, mgr->accept_user_data) != PJ_SUCCESS)
        goto on_error;

    PJ_LOG(4, (THIS_FILE, "--- id [%d]: dump pool factory: ", conn->id));
    factory_dump(mgr->factory);

    snprintf(thread_name, sizeof(thread_name), "handle_ev_%d", conn->id);
    conn->running.store(1);
    status = pj_thread_create(pool, thread_name, &conn_thread_proc, conn, CONN_MODULE_THREAD_STACK,
                              0, &conn->thread);
    if (status != PJ_SUCCESS) {
        conn->thread = NULL;
        conn->running.store(0);
        log_status(THIS_FILE, "create handle thread", status);
        goto on_error;
    }

    if (pj_log_get_level() >= 4) {
        pj_sockaddr_print(addr, addr_text, sizeof(addr_text), 1);
        PJ_LOG(4, (THIS_FILE, "%d, accept ok, from:%s", conn->id, addr_text));
    }
    pj_lock_release(mgr->lock);
    return;

on_error:
    pj_sock_close(sock);
    if (pool != NULL)
        pj_pool_release(pool);
    if (conn != NULL)
        conn_slot_free(conn);
    pj_lock_release(mgr->lock);
}

static int listen_thread_proc(void *arg)
{
    conn_module_mgr *mgr = (conn_module_mgr *)arg;
    pj_sock_t lsock = PJ_INVALID_SOCKET;
    pj_sockaddr_in addr;
    pj_status_t status;
    int on = 1;

    pj_thread_t *self = pj_thread_this();
    if (self == NULL) {
        PJ_LOG(3, (THIS_FILE, "...error: pj_thread_this() returns NULL!"));
        mgr->listen_state.store(-1);
        return PJ_EBUG;
    }
    const char *name = pj_thread_get_name(self);
    if (name == NULL) {
        PJ_LOG(3, (THIS_FILE, "...error: pj_thread_get_name() returns NULL!"));
        mgr->listen_state.store(-1);
        return PJ_EBUG;
    }

    status = pj_sock_socket(PJ_AF_INET, PJ_SOCK_STREAM, 0, &lsock);
    if (status != PJ_SUCCESS) {
        log_status(THIS_FILE, "...error creating socket", status);
        PJ_LOG(4, (THIS_FILE, "the thread [%s] exit(error)...", name));
        mgr->listen_state.store(-1);
        return status;
    }

    // Lets a restart bind at once despite connections left in TIME_WAIT.
    pj_sock_setsockopt(lsock, PJ_SOL_SOCKET, PJ_SO_REUSEADDR, &on, (int)sizeof(on));

    pj_sockaddr_in_init(&addr, NULL, mgr->port);
    status = pj_sock_bind(lsock, &addr, (int)sizeof(addr));
    if (status == PJ_SUCCESS)
        status = pj_sock_listen(lsock, SOMAXCONN);
    if (status != PJ_SUCCESS) {
        PJ_LOG(4, (THIS_FILE, "the thread [%s] exit(error)...", name));
        pj_sock_close(lsock);
        mgr->listen_state.store(-1);
        return status;
    }
    mgr->listen_state.store(1);

    PJ_LOG(4, (THIS_FILE, "the thread [%s] is running...", name));

    bool reap_pending = false;
    while (mgr->running.load() != 0) {
        pj_fd_set_t rset;
        PJ_FD_ZERO(&rset);
        PJ_FD_SET(lsock, &rset);
        unsigned wait_ms = reap_pending ? REAP_RECHECK_MS : LISTEN_POLL_MS;
        pj_time_val timeout = {(long)(wait_ms / 1000), (long)(wait_ms % 1000)};
        int n = pj_sock_select(lsock + 1, &rset, NULL, NULL, &timeout);
        if (n < 0) {
            log_select_error();
            continue;
        }

        reap_pending = conn_reap_closed(mgr);

        if (n == 0 || !PJ_FD_ISSET(lsock, &rset))
            continue;

        pj_sock_t sock = PJ_INVALID_SOCKET;
        pj_sockaddr_in peer;
        int peer_len = (int)sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        status = pj_sock_accept(lsock, &sock, &peer, &peer_len);
        if (status != PJ_SUCCESS) {
            log_status(THIS_FILE, "accept sock failed!!!", status);
            continue;
        }
        listen_accept_one(mgr, sock, &peer);
    }

    PJ_LOG(4, (THIS_FILE, "the thread [%s] exit...", name));
    pj_sock_close(lsock);
    return PJ_SUCCESS;
}

pj_status_t conn_module_mgr_create(pj_pool_factory *factory, pj_uint16_t port, unsigned capacity,
                                   conn_module_mgr **out)
{
    if (factory == NULL || port == 0 || out == NULL)
        return PJ_EINVAL;
    if (capacity == 0)
        capacity = CONN_MODULE_DEFAULT_CAPACITY;
    if (capacity > 0x7FFFFFFFu)
        return PJ_EINVAL;

    pj_pool_t *pool = pj_pool_create(factory, "mgr_pool", 4000, 4000, NULL);
    if (pool == NULL) {
        PJ_LOG(2, (THIS_FILE, "Not enough memory, create pool failed!"));
        return PJ_ENOMEM;
    }
    void *mem = pj_pool_zalloc(pool, sizeof(conn_module_mgr));
    if (mem == NULL) {
        PJ_LOG(2, (THIS_FILE, "Not enough memory, create pool failed!"));
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    conn_module_mgr *mgr = new (mem) conn_module_mgr();

    conn_module *slots = (conn_module *)pj_pool_calloc(pool, capacity, sizeof(conn_module));
    if (slots == NULL) {
        PJ_LOG(2, (THIS_FILE, "Not enough memory, pj_pool_calloc failed!"));
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    for (unsigned i = 0; i < capacity; ++i) {
        new (&slots[i]) conn_module();
        conn_slot_zero(&slots[i]);
    }

    pj_lock_t *lock = NULL;
    pj_status_t status = pj_lock_create_simple_mutex(pool, "conn_module_mgr", &lock);
    if (status != PJ_SUCCESS) {
        pj_pool_release(pool);
        return status;
    }

    mgr->pool = pool;
    mgr->factory = factory;
    mgr->lock = lock;
    mgr->slots = slots;
    mgr->used = 0;
    mgr->capacity = (pj_int32_t)capacity;
    mgr->listen_thread = NULL;
    mgr->running.store(0);
    mgr->accept_cb = NULL;
    mgr->accept_user_data = NULL;
    mgr->port = port;
    mgr->listen_state.store(0);
    mgr->next_generation = 0;
    *out = mgr;
    return PJ_SUCCESS;
}

pj_status_t conn_module_mgr_set_accept_cb(conn_module_mgr *mgr, void *user_data,
                                          conn_module_accept_cb cb)
{
    if (mgr == NULL)
        return PJ_EINVAL;
    mgr->accept_cb = cb;
    mgr->accept_user_data = user_data;
    return PJ_SUCCESS;
}

pj_status_t conn_module_mgr_start(conn_module_mgr *mgr)
{
    if (mgr == NULL)
        return PJ_EINVAL;

    pj_lock_acquire(mgr->lock);
    // A second listen thread would only fight the first for the port.
    if (mgr->listen_thread != NULL) {
        pj_lock_release(mgr->lock);
        return PJ_EBUG;
    }
    mgr->running.store(1);
    pj_status_t status = pj_thread_create(mgr->pool, "listen", &listen_thread_proc, mgr,
                                          CONN_MODULE_THREAD_STACK, 0, &mgr->listen_thread);
    if (status != PJ_SUCCESS) {
        mgr->listen_thread = NULL;
        log_status(THIS_FILE, "pj_thread_create failed: create listen thread failed!", status);
    }
    pj_lock_release(mgr->lock);
    return status;
}

int conn_module_mgr_wait_listening(conn_module_mgr *mgr, unsigned timeout_ms)
{
    if (mgr == NULL)
        return -1;
    unsigned waited = 0;
    for (;;) {
        pj_int32_t state = mgr->listen_state.load();
        if (state != 0 || waited >= timeout_ms)
            return state;
        unsigned step = timeout_ms - waited < 5 ? timeout_ms - waited : 5;
        pj_thread_sleep(step);
        waited += step;
    }
}

pj_status_t conn_module_mgr_destroy(conn_module_mgr *mgr)
{
    if (mgr == NULL)
        return PJ_EINVAL;

    mgr->running.store(0);
    if (mgr->listen_thread != NULL) {
        pj_thread_join(mgr->listen_thread);
        pj_thread_destroy(mgr->listen_thread);
        mgr->listen_thread = NULL;
    }

    pj_lock_acquire(mgr->lock);
    // Stop them all first so they wind down side by side.
    for (pj_int32_t i = 0; i < mgr->capacity; ++i) {
        if (mgr->slots[i].in_use)
            conn_stop(&mgr->slots[i]);
    }
    for (pj_int32_t i = 0; i < mgr->capacity; ++i) {
        conn_module *conn = &mgr->slots[i];
        if (!conn->in_use)
            continue;
        if (conn->thread != NULL) {
            pj_thread_join(conn->thread);
            pj_thread_destroy(conn->thread);
            conn->thread = NULL;
        }
        if (conn->pool != NULL)
            pj_pool_release(conn->pool);
        conn_slot_free(conn);
    }
    pj_lock_release(mgr->lock);

    pj_lock_destroy(mgr->lock);
    pj_pool_release(mgr->pool);
    return PJ_SUCCESS;
}

pj_pool_t *conn_module_get_pool(conn_module *conn)
{
    return conn != NULL ? conn->pool : NULL;
}

pj_status_t conn_module_set_cb(conn_module *conn, const conn_module_cb *cb)
{
    if (conn == NULL || cb == NULL)
        return PJ_EINVAL;
    if (!conn->in_use)
        return PJ_EBUG;
    conn->cb = *cb;
    return PJ_SUCCESS;
}

pj_status_t conn_module_set_user_data(conn_module *conn, void *user_data)
{
    if (conn == NULL)
        return PJ_EINVAL;
    conn->user_data = user_data;
    return PJ_SUCCESS;
}

pj_status_t conn_module_send(conn_module *conn, const void *data, pj_ssize_t *len, unsigned flags)
{
    if (conn == NULL || len == NULL)
        return PJ_EINVAL;
    if (!conn->in_use)
        return PJ_EBUG;
    if (*len < 0 || (*len > 0 && data == NULL))
        return PJ_EINVAL;

    // Once a stop is under way nothing waits on a peer that does not read:
    // a reply that does not fit at once fails. Otherwise every reply still
    // to be sent for the chunk in hand would wait out the send timeout.
    if (conn->running.load() == 0)
        flags |= MSG_DONTWAIT;

    const pj_uint8_t *p = (const pj_uint8_t *)data;
    pj_ssize_t want = *len;
    pj_ssize_t sent = 0;
    pj_status_t status = PJ_SUCCESS;

    // Bytes already sent stay sent: a retry goes on from where it stopped.
    for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
        status = PJ_SUCCESS;
        while (sent < want) {
            pj_ssize_t n = want - sent;
            status = pj_sock_send(conn->sock, p + sent, &n, flags);
            if (status != PJ_SUCCESS)
                break;
            if (n <= 0) {
                status = PJ_STATUS_FROM_OS(EAGAIN);
                break;
            }
            sent += n;
            // A blocking send comes back short only when it timed out (or a
            // signal hit); while a stop is under way give up rather than
            // wait out another timeout on a peer that does not read.
            if (sent < want && conn->running.load() == 0) {
                status = PJ_STATUS_FROM_OS(EAGAIN);
                break;
            }
        }
        if (status != PJ_STATUS_ENOBUFS)
            break;
        pj_thread_sleep(SEND_RETRY_SLEEP_MS);
    }

    *len = status == PJ_SUCCESS ? sent : -1;
    return status;
}

pj_status_t conn_module_close(conn_module *conn)
{
    if (conn == NULL)
        return PJ_EINVAL;
    conn->close_requested.store(1);
    return PJ_SUCCESS;
}
