// Datagram receiver: one UDP socket bound on every local address, one thread
// that hands each datagram, whole, to the caller's callback.
#include "ctrl/packet_recv.h"

#include <atomic>

#define THIS_FILE "packet_recv"
#define ERR_SENDER "net_demo"

#define PACKET_RECV_DEFAULT_BUF_SIZE 102400
#define PACKET_RECV_STACK_SIZE 8192
#define PACKET_RECV_SOCK_RCVBUF 512000
#define PACKET_RECV_RATE_PERIOD 2

// Module-wide rate meter, shared by every receiver and never reset by a
// start or stop. Atomic so that two receivers in one process stay defined.
static std::atomic<pj_uint32_t> rate_bytes{0};
static std::atomic<pj_uint32_t> rate_last_tick{0};

// Turns a runtime status code into text and logs it at level 3 under ERR_SENDER instead of
// THIS_FILE.
static void log_error(const char *title, pj_status_t status) {
    char errmsg[PJ_ERR_MSG_SIZE];
    pj_strerror(status, errmsg, sizeof errmsg);
    PJ_LOG(3, (ERR_SENDER, "%s: [pj_status_t=%d] %s", title, status, errmsg));
}

void packet_recv_rate_update(unsigned period_sec, pj_uint32_t bytes) {
    // fetch_add returns the previous count, so adding bytes again gives the running total
    // including this datagram.
    pj_uint32_t count = rate_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    pj_uint32_t now = GetTickCount();
    // The tick difference is taken unsigned and then read as signed, so a counter that wraps still
    // gives the right gap: last 0xFFFFFF00 and now 0x100 give 512 ms.
    pj_int32_t elapsed = (pj_int32_t)(now - rate_last_tick.load(std::memory_order_relaxed));
    if (elapsed < (pj_int32_t)(period_sec * 1000))
        return;
    rate_last_tick.store(now, std::memory_order_relaxed);
    // The rate divides by the nominal period, not by the measured gap: 300000 bytes with period 2
    // logs 150000 B/S even if three seconds passed.
    PJ_LOG(4, (THIS_FILE, "data speed rate:%d B/S", (int)(count / period_sec)));
    rate_bytes.store(0, std::memory_order_relaxed);
}

void packet_recv_rate_test_set(pj_uint32_t bytes, pj_uint32_t last_tick) {
    rate_bytes.store(bytes, std::memory_order_relaxed);
    rate_last_tick.store(last_tick, std::memory_order_relaxed);
}

pj_uint32_t packet_recv_rate_test_bytes(void) {
    return rate_bytes.load(std::memory_order_relaxed);
}

static int packet_recv_thread(void *arg) {
    packet_param *param = (packet_param *)arg;
    if (param == nullptr) {
        PJ_LOG(2, (THIS_FILE, "...error: packet_param is NULL!"));
        return -1;
    }
    // A thread started with incomplete parameters ends at once with -1, before any socket exists.
    if (param->pool == nullptr || param->port == 0 || param->buf == nullptr ||
        param->buf_size == 0 || param->on_packet == nullptr)
        return -1;

    pj_thread_t *self = pj_thread_this();
    if (self == nullptr) {
        PJ_LOG(3, (THIS_FILE, "...error: pj_thread_this() returns NULL!"));
        return -1;
    }
    const char *name = pj_thread_get_name(self);
    if (name == nullptr) {
        PJ_LOG(3, (THIS_FILE, "...error: pj_thread_get_name() returns NULL!"));
        return -1;
    }

    // Starts out invalid so that the exit path closes only a socket that was actually created.
    pj_sock_t sock = PJ_INVALID_SOCKET;
    pj_status_t status = pj_sock_socket(PJ_AF_INET, PJ_SOCK_DGRAM, 0, &sock);
    if (status != PJ_SUCCESS) {
        log_error("...error: unable to create socket", status);
        sock = PJ_INVALID_SOCKET;
        goto on_exit;
    }

    {
        pj_int32_t rcvbuf = PACKET_RECV_SOCK_RCVBUF;
        // A larger receive queue lets datagrams wait while the callback runs; the result is not
        // checked, so a refused size leaves the system default.
        pj_sock_setsockopt(sock, PJ_SOL_SOCKET, PJ_SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

        pj_sockaddr_in addr;
        // A null address string binds the any-address, so datagrams sent to param->port on every
        // local interface arrive here.
        pj_sockaddr_in_init(&addr, nullptr, param->port);
        status = pj_sock_bind(sock, &addr, sizeof addr);
        if (status != PJ_SUCCESS) {
            log_error("...error: unable to bind socket", status);
            goto on_exit;
        }
    }

    PJ_LOG(4, (THIS_FILE, "the thread [%s] is running...", name));
    while (param->running.load(std::memory_order_acquire)) {
        pj_fd_set_t rset;
        PJ_FD_ZERO(&rset);
        PJ_FD_SET(sock, &rset);
        // The one-second timeout limits how long the loop can miss a cleared running flag, and so
        // how long packet_recv_stop's join waits beyond a callback in progress.
        pj_time_val timeout = {1, 0};
        int n = pj_sock_select((int)sock + 1, &rset, nullptr, nullptr, &timeout);
        if (n < 0) {
            char errmsg[128];
            pj_strerror(pj_get_netos_error(), errmsg, sizeof errmsg);
            PJ_LOG(1, (THIS_FILE, "...error: %s", errmsg));
            continue;
        }
        if (n == 0 || !PJ_FD_ISSET(sock, &rset))
            continue;

        pj_sockaddr_in from;
        int fromlen = sizeof from;
        // len goes in as the buffer size and comes back as the number of bytes received.
        pj_ssize_t len = (pj_ssize_t)param->buf_size;
        status = pj_sock_recvfrom(sock, param->buf, &len, 0, &from, &fromlen);
        if (status != PJ_SUCCESS) {
            log_error("...recvfrom error", status);
            continue;
        }
        packet_recv_rate_update(PACKET_RECV_RATE_PERIOD, (pj_uint32_t)len);
        // The callback runs on this thread and gets the one shared buf, which the next receive
        // overwrites, so it must be done with the data when it returns.
        param->on_packet(param->buf, len, &from, fromlen, param->user_data);
    }

on_exit:
    PJ_LOG(4, (THIS_FILE, "the thread [%s] exit...", name));
    if (sock != PJ_INVALID_SOCKET)
        pj_sock_close(sock);
    // Returns 0 even when socket creation or bind failed, so a successful packet_recv_start does
    // not mean the port is bound.
    return 0;
}

pj_status_t packet_recv_start(packet_param *param) {
    if (param == nullptr || param->pool == nullptr || param->thread != nullptr)
        return PJ_EINVAL;
    // A buf_size of 0 selects the 102400-byte default.
    if (param->buf_size == 0)
        param->buf_size = PACKET_RECV_DEFAULT_BUF_SIZE;
    param->buf = (pj_uint8_t *)pj_pool_alloc(param->pool, param->buf_size);
    if (param->buf == nullptr)
        return PJ_ENOMEM;
    // Set before the thread exists, so its first loop test already sees 1.
    param->running.store(1, std::memory_order_release);
    return pj_thread_create(param->pool, "packet_recv", &packet_recv_thread, param,
                            PACKET_RECV_STACK_SIZE, 0, &param->thread);
}

pj_status_t packet_recv_stop(packet_param *param) {
    if (param == nullptr)
        return PJ_EINVAL;
    // Clearing the flag lets the thread leave its loop, and the join then waits until its socket
    // is closed; the call also works when no thread was ever created.
    param->running.store(0, std::memory_order_release);
    if (param->thread != nullptr) {
        pj_thread_join(param->thread);
        pj_thread_destroy(param->thread);
        param->thread = nullptr;
    }
    return PJ_SUCCESS;
}
