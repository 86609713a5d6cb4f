// Stops against peers that never read while their connections still have
// many small replies to send for the chunk in hand: the connection
// manager's destroy, and the reception service's stop with file-begins.
#include "base/pjlib.h"
#include "conn/conn_module_mgr.h"
#include "recv/recv_file.h"
#include "tests/reliability/rel_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> g_sends{0};
std::atomic<int> g_failed{0};

// One 56-byte reply for every 40 bytes received.
int reply_per_40_bytes(void *, void *user_data, const void *, pj_ssize_t len) {
    auto *conn = static_cast<conn_module *>(user_data);
    char reply[56] = "DMCC";
    for (pj_ssize_t i = 0; i + 40 <= len; i += 40) {
        pj_ssize_t n = sizeof reply;
        if (conn_module_send(conn, reply, &n, 0) != PJ_SUCCESS)
            g_failed++;
        g_sends++;
    }
    return 0;
}

int close_on_close(void *, void *user_data) {
    conn_module_close(static_cast<conn_module *>(user_data));
    return 0;
}

int nothing(void *, void *) {
    return 0;
}

pj_status_t on_accept(conn_module *conn, void *) {
    conn_module_cb cb = {};
    cb.on_rx_data = reply_per_40_bytes;
    cb.on_close = close_on_close;
    cb.on_idle = nothing;
    conn_module_set_cb(conn, &cb);
    conn_module_set_user_data(conn, conn);
    return PJ_SUCCESS;
}

TEST(ConnStop, PeerThatNeverReadsManyRepliesDoesNotHoldUpDestroy) {
    ASSERT_EQ(pj_init(), PJ_SUCCESS);
    pj_caching_pool cp;
    pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
    const pj_uint16_t port = rel::free_tcp_port();
    conn_module_mgr *mgr = nullptr;
    ASSERT_EQ(conn_module_mgr_create(&cp.factory, port, 0, &mgr), PJ_SUCCESS);
    conn_module_mgr_set_accept_cb(mgr, nullptr, on_accept);
    ASSERT_EQ(conn_module_mgr_start(mgr), PJ_SUCCESS);
    ASSERT_EQ(conn_module_mgr_wait_listening(mgr, 5000), 1);

    rel::conn peer;
    ASSERT_TRUE(peer.connect_to(port, 2048));
    // Pour requests in until the server no longer takes any: its thread is
    // then stuck sending replies that have nowhere to go.
    const std::string requests(100000, 'q');
    for (int k = 0; k < 50 && peer.send_all(requests.data(), requests.size(), 1500); ++k) {
    }
    ASSERT_TRUE(rel::wait_until([] { return g_sends.load() > 0; }, 5000));

    std::atomic<bool> done{false};
    const long long t0 = rel::now_ms();
    std::thread stopper([&] {
        conn_module_mgr_destroy(mgr);
        done = true;
    });
    // One send may be blocked when the stop begins; none after it may wait.
    const bool in_time = rel::wait_until([&] { return done.load(); },
                                         CONN_MODULE_SEND_TIMEOUT_MS + 5000, 20);
    const long long took = rel::now_ms() - t0;
    peer.close_now();  // frees a stuck server for the join below
    stopper.join();
    EXPECT_TRUE(in_time) << "destroy took " << took << " ms";
    EXPECT_GT(g_failed.load(), 0);
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
}

TEST(ConnStop, ServiceStopWithPeersPouringFileBegins) {
    ASSERT_EQ(pj_init(), PJ_SUCCESS);
    pj_caching_pool cp;
    pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
    rel::temp_dir root;
    ASSERT_FALSE(root.path.empty());
    const pj_uint16_t port = rel::free_tcp_port();
    ASSERT_EQ(recv_file_start_ports(&cp.factory, root.path.c_str(), port, 0), PJ_SUCCESS);
    ASSERT_EQ(recv_file_wait_listening(5000), 1);

    std::string begins;
    for (int i = 0; i < 1000; ++i)
        begins += rel::msg_begin("b" + std::to_string(i % 5) + ".bin", 10, (uint32_t)i);
    std::vector<rel::conn> peers(3);
    for (rel::conn &p : peers) {
        ASSERT_TRUE(p.connect_to(port, 2048));
        for (int k = 0; k < 50 && p.send_all(begins.data(), begins.size(), 1000); ++k) {
        }
    }
    std::atomic<bool> done{false};
    const long long t0 = rel::now_ms();
    std::thread stopper([&] {
        recv_file_stop();
        done = true;
    });
    const bool in_time = rel::wait_until([&] { return done.load(); },
                                         CONN_MODULE_SEND_TIMEOUT_MS + 5000, 20);
    const long long took = rel::now_ms() - t0;
    for (rel::conn &p : peers)
        p.close_now();
    stopper.join();
    EXPECT_TRUE(in_time) << "recv_file_stop took " << took << " ms";
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
}

}  // namespace
