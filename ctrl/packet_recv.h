// Datagram receiver: one UDP socket, one thread, every datagram to a callback.
#pragma once

#include "base/pjlib.h"
#include <atomic>

typedef int (*packet_recv_cb)(const void *pkt, pj_ssize_t len, const pj_sockaddr_t *src_addr,
                              int src_addr_len, void *user_data);

struct packet_param {
    pj_pool_t *pool;
    pj_uint16_t port;
    pj_uint32_t buf_size;
    pj_uint8_t *buf;
    std::atomic<pj_int32_t> running;
    pj_thread_t *thread;
    void *user_data;
    packet_recv_cb on_packet;
};

pj_status_t packet_recv_start(packet_param *param);
pj_status_t packet_recv_stop(packet_param *param);

// The module-wide rate meter: adds bytes and, when period_sec seconds have
// passed since the last report, logs the rate and clears the count.
void packet_recv_rate_update(unsigned period_sec, pj_uint32_t bytes);
// For tests: put the meter into a known state and read its byte count.
void packet_recv_rate_test_set(pj_uint32_t bytes, pj_uint32_t last_tick);
pj_uint32_t packet_recv_rate_test_bytes(void);
