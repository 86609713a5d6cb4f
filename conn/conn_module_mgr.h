// The TCP server core: one listening socket, a fixed table of connection
// slots and one receiving thread per connection.
#pragma once

#include "base/pjlib.h"
#include <atomic>

#define CONN_MODULE_DEFAULT_CAPACITY 100
#define CONN_MODULE_RX_BUF_SIZE 102400
#define CONN_MODULE_THREAD_STACK 20480
// A send that cannot make progress for this long fails (a peer that stopped
// reading must not hang a stop).
#define CONN_MODULE_SEND_TIMEOUT_MS 5000

struct conn_module;
struct conn_module_mgr;

typedef int (*conn_module_cb_fn)(void *a, void *b);
typedef int (*conn_module_rx_fn)(void *reserved, void *user_data, const void *data,
                                 pj_ssize_t len);
typedef int (*conn_module_close_fn)(void *cb, void *user_data);
typedef int (*conn_module_idle_fn)(void *cb, void *user_data);
typedef int (*conn_module_error_fn)(void *cb, int a, int b);

// Eight pointer-sized entries, always copied as one block.
struct conn_module_cb {
    void *reserved0;
    void *reserved1;
    conn_module_cb_fn reserved_cb2;
    conn_module_rx_fn on_rx_data;
    conn_module_cb_fn reserved_cb4;
    conn_module_close_fn on_close;
    conn_module_idle_fn on_idle;
    conn_module_error_fn on_error;
};

typedef pj_status_t (*conn_module_accept_cb)(conn_module *conn, void *user_data);

struct conn_module {
    pj_int32_t id;
    pj_sock_t sock;
    conn_module_cb cb;
    pj_pool_t *pool;
    pj_int32_t in_use;
    pj_thread_t *thread;
    std::atomic<pj_int32_t> running;
    std::atomic<pj_int32_t> close_requested;
    pj_uint8_t *rx_buf;
    pj_int32_t rx_buf_size;
    pj_sockaddr_in remote_addr;
    conn_module_mgr *mgr;
    void *user_data;
    // Bumped every time the slot is taken; identifies one connection of this
    // slot among all that used it.
    pj_uint32_t generation;
};

struct conn_module_mgr {
    pj_pool_t *pool;
    pj_pool_factory *factory;
    pj_lock_t *lock;
    conn_module *slots;
    pj_int32_t used;
    pj_int32_t capacity;
    pj_thread_t *listen_thread;
    std::atomic<pj_int32_t> running;
    conn_module_accept_cb accept_cb;
    void *accept_user_data;
    pj_uint16_t port;
    // 0 while the listen thread has not got that far, 1 once it listens,
    // -1 when socket, bind or listen failed.
    std::atomic<pj_int32_t> listen_state;
    pj_uint32_t next_generation;
};

pj_status_t conn_module_mgr_create(pj_pool_factory *factory, pj_uint16_t port, unsigned capacity,
                                   conn_module_mgr **mgr);
pj_status_t conn_module_mgr_set_accept_cb(conn_module_mgr *mgr, void *user_data,
                                          conn_module_accept_cb cb);
pj_status_t conn_module_mgr_start(conn_module_mgr *mgr);
pj_status_t conn_module_mgr_destroy(conn_module_mgr *mgr);
// Waits up to timeout_ms for the listen thread to listen or fail; returns
// 1 listening, -1 failed, 0 still undecided.
int conn_module_mgr_wait_listening(conn_module_mgr *mgr, unsigned timeout_ms);

pj_pool_t *conn_module_get_pool(conn_module *conn);
pj_status_t conn_module_set_cb(conn_module *conn, const conn_module_cb *cb);
pj_status_t conn_module_set_user_data(conn_module *conn, void *user_data);
pj_status_t conn_module_send(conn_module *conn, const void *data, pj_ssize_t *len, unsigned flags);
pj_status_t conn_module_close(conn_module *conn);
