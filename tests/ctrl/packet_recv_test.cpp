// Datagram receiver: whole datagrams to the callback, start/stop rules,
// bind failures, and the module-wide rate meter.
#include "ctrl/packet_recv.h"
#include "tests/ctrl/log_capture.h"
#include "tests/ctrl/udp_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace {

// Filled by the receive thread through collect and read by the test thread, so every access goes
// through mutex; cond wakes wait_packets.
struct received {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> addr_lens;
};

// Copies exactly len bytes of each datagram and the source address length, then wakes waiters.
// user is the received record that was put in user_data.
int collect(const void *pkt, pj_ssize_t len, const pj_sockaddr_t *src, int src_len, void *user) {
    received *r = (received *)user;
    EXPECT_NE(src, nullptr);
    std::lock_guard<std::mutex> lock(r->mutex);
    const uint8_t *p = (const uint8_t *)pkt;
    r->packets.emplace_back(p, p + len);
    r->addr_lens.push_back(src_len);
    r->cond.notify_all();
    return 0;
}

class PacketRecv : public ::testing::Test {
protected:
    void SetUp() override {
        pj_init();
        pj_caching_pool_init(&cp_, &pj_pool_factory_default_policy, 0);
        // The receiver takes its buffer from this pool, which lives for the whole test, so a
        // restart takes fresh memory from it.
        pool_ = pj_pool_create(&cp_.factory, "test", 4000, 4000, nullptr);
        param_.pool = pool_;
        param_.port = udp_free_port();
        // buf, running and thread start out empty; a successful start fills in buf and thread.
        param_.buf_size = 4096;
        param_.buf = nullptr;
        param_.running = 0;
        param_.thread = nullptr;
        param_.user_data = &got_;
        param_.on_packet = &collect;
    }
    void TearDown() override {
        // Runs after every test, started or not; stopping a stopped record returns PJ_SUCCESS, as
        // StartRulesAndRestart checks.
        packet_recv_stop(&param_);
        pj_pool_release(pool_);
        pj_caching_pool_destroy(&cp_);
    }
    bool wait_packets(size_t n) {
        std::unique_lock<std::mutex> lock(got_.mutex);
        // Waits up to 3 s until at least n datagrams have arrived in total.
        return got_.cond.wait_for(lock, std::chrono::seconds(3),
                                  [&] { return got_.packets.size() >= n; });
    }
    pj_caching_pool cp_;
    pj_pool_t *pool_ = nullptr;
    packet_param param_;
    received got_;
};

TEST_F(PacketRecv, DatagramsArriveWholeWithTheirLength) {
    log_capture log(4);
    ASSERT_EQ(packet_recv_start(&param_), PJ_SUCCESS);
    ASSERT_NE(param_.thread, nullptr);
    ASSERT_NE(param_.buf, nullptr);
    ASSERT_TRUE(log.wait_for("packet_recv", "the thread [packet_recv] is running...", 3000));

    std::mt19937 rng(7);
    // The sizes range from an empty datagram up to one that fills the 4096-byte buffer exactly.
    // The fixed seed makes the contents the same on every run.
    const size_t sizes[] = {0, 1, 39, 40, 41, 1000, 4095, 4096};
    std::vector<std::vector<uint8_t>> sent;
    for (size_t n : sizes) {
        std::vector<uint8_t> d(n);
        for (uint8_t &b : d)
            b = (uint8_t)rng();
        ASSERT_TRUE(udp_send(param_.port, d.data(), d.size()));
        sent.push_back(d);
        // One at a time: loopback keeps order, but waiting makes a loss visible.
        ASSERT_TRUE(wait_packets(sent.size())) << "datagram of " << n << " bytes";
    }
    std::lock_guard<std::mutex> lock(got_.mutex);
    ASSERT_EQ(got_.packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got_.packets[i], sent[i]) << "datagram of " << sent[i].size() << " bytes";
        // The datagrams are sent from an IPv4 socket, so each source address is a sockaddr_in.
        EXPECT_EQ(got_.addr_lens[i], (int)sizeof(sockaddr_in));
    }
}

TEST_F(PacketRecv, StartRulesAndRestart) {
    log_capture log(4);
    // A null record is refused by both calls, and a record without a pool gets no thread.
    EXPECT_EQ(packet_recv_start(nullptr), PJ_EINVAL);
    EXPECT_EQ(packet_recv_stop(nullptr), PJ_EINVAL);
    param_.pool = nullptr;
    EXPECT_EQ(packet_recv_start(&param_), PJ_EINVAL);
    EXPECT_EQ(param_.thread, nullptr);
    param_.pool = pool_;

    // A buf_size of 0 is replaced by 102400 before the buffer is taken.
    param_.buf_size = 0;
    ASSERT_EQ(packet_recv_start(&param_), PJ_SUCCESS);
    EXPECT_EQ(param_.buf_size, 102400u);
    pj_thread_t *thread = param_.thread;
    pj_uint8_t *buf = param_.buf;
    // A second start on a running record is refused and leaves its thread and buffer in place.
    EXPECT_EQ(packet_recv_start(&param_), PJ_EINVAL);
    EXPECT_EQ(param_.thread, thread);
    EXPECT_EQ(param_.buf, buf);
    ASSERT_TRUE(log.wait_for("packet_recv", "the thread [packet_recv] is running...", 3000));

    // The running thread was left alone: it still delivers.
    uint8_t one = 42;
    ASSERT_TRUE(udp_send(param_.port, &one, 1));
    ASSERT_TRUE(wait_packets(1));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(packet_recv_stop(&param_), PJ_SUCCESS);
    // Stop must end the blocked receive within 2.5 s, clear thread and running, and let the thread
    // write its exit line exactly once. A second stop still returns PJ_SUCCESS.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    EXPECT_EQ(param_.thread, nullptr);
    EXPECT_EQ(param_.running.load(), 0);
    EXPECT_EQ(log.count_level(4, "packet_recv", "the thread [packet_recv] exit..."), 1);
    EXPECT_EQ(packet_recv_stop(&param_), PJ_SUCCESS);

    // Startable again; the buffer is taken anew.
    ASSERT_EQ(packet_recv_start(&param_), PJ_SUCCESS);
    // The pool is still the same one, so the new buffer taken from it lands at a different
    // address.
    EXPECT_NE(param_.buf, buf);
    // Waits for a second running line, because the first run's line is still captured.
    ASSERT_TRUE(log.wait_for("packet_recv", "the thread [packet_recv] is running...", 3000, 2));
    ASSERT_TRUE(udp_send(param_.port, &one, 1));
    EXPECT_TRUE(wait_packets(2));
}

TEST_F(PacketRecv, TakenPortEndsTheThreadWithErrorLines) {
    log_capture log(4);
    // Binding to port 0 picks a free port. The blocker then holds that port, so the receiver's
    // bind fails with EADDRINUSE.
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(blocker, (sockaddr *)&a, sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(blocker, (sockaddr *)&a, &alen);
    param_.port = ntohs(a.sin_port);

    ASSERT_EQ(packet_recv_start(&param_), PJ_SUCCESS);
    ASSERT_TRUE(log.wait_for("packet_recv", "the thread [packet_recv] exit...", 3000));
    std::vector<logged_line> lines = log.lines();
    int bind_line = -1;
    // The bind failure comes from the sender net_demo at level 3, and its text begins with the
    // fixed prefix followed by the status code.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].sender == "net_demo" &&
            lines[i].text.rfind("...error: unable to bind socket: [pj_status_t=", 0) == 0) {
            EXPECT_EQ(lines[i].level, 3);
            bind_line = (int)i;
        }
    ASSERT_GE(bind_line, 0);
    char expected[160];
    char errmsg[PJ_ERR_MSG_SIZE];
    pj_status_t st = PJ_STATUS_FROM_OS(EADDRINUSE);
    // Builds the exact expected text from the status for EADDRINUSE and pjlib's message for it.
    pj_strerror(st, errmsg, sizeof errmsg);
    snprintf(expected, sizeof expected, "...error: unable to bind socket: [pj_status_t=%d] %s", st,
             errmsg);
    EXPECT_EQ(lines[bind_line].text, expected);
    // The error line comes before the exit line, and no running line appears because the thread
    // never got past bind.
    EXPECT_LT(bind_line, log.index_of("packet_recv", "the thread [packet_recv] exit..."));
    EXPECT_EQ(log.count("packet_recv", "the thread [packet_recv] is running..."), 0);

    // The record counts as started until stopped, then starts again.
    EXPECT_EQ(packet_recv_start(&param_), PJ_EINVAL);
    EXPECT_EQ(packet_recv_stop(&param_), PJ_SUCCESS);
    EXPECT_EQ(param_.thread, nullptr);
    close(blocker);
    ASSERT_EQ(packet_recv_start(&param_), PJ_SUCCESS);
    EXPECT_TRUE(log.wait_for("packet_recv", "the thread [packet_recv] is running...", 3000));
}

TEST_F(PacketRecv, IncompleteRecordEndsTheThreadSilently) {
    log_capture log(5);
    // With no callback the record is incomplete. Start still succeeds, the thread ends without
    // writing any line even at level 5, and stop succeeds.
    param_.on_packet = nullptr;
    ASSERT_EQ(packet_recv_start(&param_), PJ_SUCCESS);
    EXPECT_EQ(packet_recv_stop(&param_), PJ_SUCCESS);
    EXPECT_TRUE(log.lines().empty());
}

TEST(PacketRecvRate, ReportsEveryPeriodWithTheCountDividedByIt) {
    log_capture log(4);
    // The last report lies 2 s back and nothing is counted yet.
    packet_recv_rate_test_set(0, GetTickCount() - 2000);
    // The first argument is the period in seconds: 100 bytes over 2 s is reported as 50 B/S, and
    // the count is reset to 0.
    packet_recv_rate_update(2, 100);
    EXPECT_EQ(log.count_level(4, "packet_recv", "data speed rate:50 B/S"), 1);
    EXPECT_EQ(packet_recv_rate_test_bytes(), 0u);

    // Within the next 2 s: only counted.
    packet_recv_rate_update(2, 100);
    packet_recv_rate_update(2, 31);
    // Only the first report is in the capture, and the count holds 100 + 31 = 131.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(packet_recv_rate_test_bytes(), 131u);

    // Moving the tick 2 s ahead makes a report due: 131 / 2 is 65 in integer division.
    pj_tick_test_shift(2000);
    packet_recv_rate_update(2, 0);
    EXPECT_EQ(log.count_level(4, "packet_recv", "data speed rate:65 B/S"), 1);
    EXPECT_EQ(packet_recv_rate_test_bytes(), 0u);
}

TEST(PacketRecvRate, CountIsClearedEvenWhenTheLineIsNotWritten) {
    log_capture log(3);
    // The level-4 report is due here, but the capture's level 3 suppresses it; the count of 1000
    // is cleared anyway.
    packet_recv_rate_test_set(1000, GetTickCount() - 5000);
    packet_recv_rate_update(2, 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(packet_recv_rate_test_bytes(), 0u);
}

TEST(PacketRecvRate, DifferenceIsSigned32Bit) {
    log_capture log(4);
    // A last report "in the future" (wrapped tick) gives a negative
    // difference: no report.
    packet_recv_rate_test_set(0, GetTickCount() + 100000);
    // The 10 bytes are still added to the count.
    packet_recv_rate_update(2, 10);
    EXPECT_TRUE(log.lines().empty());
    // More than 2^31 ms back reads as negative too.
    packet_recv_rate_test_set(0, GetTickCount() - 0x80000100u);
    packet_recv_rate_update(2, 10);
    EXPECT_TRUE(log.lines().empty());
    // The second set reset the count to 0, so only the last update's 10 bytes remain.
    EXPECT_EQ(packet_recv_rate_test_bytes(), 10u);
}

}  // namespace
