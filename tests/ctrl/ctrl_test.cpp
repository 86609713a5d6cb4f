// Control commands: the datagram rule, CMD_SET_VALID_DURATION, start/stop.
#include "ctrl/ctrl_cmd.h"
#include "ctrl/filter.h"
#include "tests/ctrl/log_capture.h"
#include "tests/ctrl/udp_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class CtrlCmd : public ::testing::Test {
protected:
    void SetUp() override {
        pj_init();
        pj_caching_pool_init(&cp_, &pj_pool_factory_default_policy, 0);
        // Every test starts with the filter off, so any stray change of the duration shows up.
        filter_valid_duration_set(0);
    }
    void TearDown() override {
        // Called even when the test never started the module; in that case it only returns
        // PJ_EINVALIDOP.
        ctrl_cmd_stop();
        // Drops any fixed date a test set through filter_test_set_now.
        filter_test_clear_now();
        pj_caching_pool_destroy(&cp_);
    }
    pj_caching_pool cp_;
};

struct rule_case {
    const char *what;
    size_t len;
    uint32_t word_count;
    uint32_t payload_len;
    uint32_t fixed_len;
    bool valid;
};

TEST_F(CtrlCmd, DatagramRuleDecidesWhetherTheCommandIsApplied) {
    // valid mirrors the datagram rule: the length must equal 40 + 4 * word_count + payload_len in
    // 32 bits, with fixed_len ignored. E.g. 40 + 4 * 1 + 8 = 52 misses 48. 40 + 4 * 0xffffffff + 8
    // wraps to 44, so it fits 44 bytes but not 40.
    const rule_case cases[] = {
        {"39 bytes", 39, 0, 0, 40, false},
        {"40 bytes, empty", 40, 0, 0, 40, true},
        {"41 bytes, header says 40", 41, 0, 0, 40, false},
        {"44 bytes, one word", 44, 1, 0, 40, true},
        {"44 bytes, header says 40", 44, 0, 0, 40, false},
        {"48 bytes, one word and 4 payload", 48, 1, 4, 40, true},
        {"48 bytes, header says 52", 48, 1, 8, 40, false},
        {"48 bytes, header says 44", 48, 1, 0, 40, false},
        {"100 bytes of payload", 140, 0, 100, 40, true},
        {"fixed_len plays no part", 40, 0, 0, 0xffffffffu, true},
        {"fixed_len 324 plays no part", 44, 1, 0, 324, true},
        // The sum wraps in 32 bits: 40 + 4 * 2^30 is 40 again.
        {"word count wraps to 40", 40, 0x40000000u, 0, 40, true},
        // 40 + 4 * 0xffffffff + 8 is 44 in 32 bits.
        {"word count and payload wrap to 44", 44, 0xffffffffu, 8, 40, true},
        {"wrapped sum that misses", 40, 0xffffffffu, 8, 40, false},
    };
    pj_int32_t value = 100;
    for (const rule_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting to 1 and raising value each round means a refused datagram leaves 1 and an
        // applied one leaves this round's value, never a leftover from the previous case.
        filter_valid_duration_set(1);
        ++value;
        std::vector<uint8_t> d = ctrl_datagram(c.len, 257, value, c.word_count, c.payload_len,
                                               c.fixed_len);
        // Command 257 carries the new duration in param; no source address is passed.
        int rc = ctrl_cmd_on_packet(d.data(), (pj_ssize_t)d.size(), nullptr, 0, nullptr);
        if (c.valid) {
            EXPECT_EQ(rc, PJ_SUCCESS);
            EXPECT_EQ(filter_valid_duration_get(), value);
        } else {
            EXPECT_EQ(rc, PJ_EINVAL);
            EXPECT_EQ(filter_valid_duration_get(), 1);
        }
    }
}

TEST_F(CtrlCmd, ShortOrNullDatagramsAreRefused) {
    std::vector<uint8_t> d = ctrl_datagram(40, 257, 5, 0, 0);
    // 0, 1 and 39 bytes are shorter than the 40-byte header, and -1 is refused as well, even
    // though the buffer itself holds a well-formed command.
    for (pj_ssize_t len : {(pj_ssize_t)0, (pj_ssize_t)1, (pj_ssize_t)39, (pj_ssize_t)-1})
        EXPECT_EQ(ctrl_cmd_on_packet(d.data(), len, nullptr, 0, nullptr), PJ_EINVAL) << len;
    EXPECT_EQ(ctrl_cmd_on_packet(nullptr, 40, nullptr, 0, nullptr), PJ_EINVAL);
    // Nothing was applied, so the duration is still the 0 set in SetUp.
    EXPECT_EQ(filter_valid_duration_get(), 0);
}

TEST_F(CtrlCmd, SetValidDurationParameter) {
    log_capture log(5);
    std::vector<uint8_t> d = ctrl_datagram(40, 257, 12, 0, 0);
    std::memcpy(d.data(), "XXXX", 4);  // magic is not looked at
    EXPECT_EQ(ctrl_cmd_on_packet(d.data(), 40, nullptr, 0, nullptr), PJ_SUCCESS);
    EXPECT_EQ(filter_valid_duration_get(), 12);
    // The change is logged at level 4 under the sender filter, with a trailing space in the text.
    EXPECT_EQ(log.count_level(4, "filter", "filter_valid_duration_set 12 "), 1);

    // A negative value is ignored without a word.
    log.clear();
    d = ctrl_datagram(40, 257, -1, 0, 0);
    EXPECT_EQ(ctrl_cmd_on_packet(d.data(), 40, nullptr, 0, nullptr), PJ_SUCCESS);
    EXPECT_EQ(filter_valid_duration_get(), 12);
    EXPECT_TRUE(log.lines().empty());

    // 0 switches the filter off: every date valid, the clock not even read.
    d = ctrl_datagram(40, 257, 0, 0, 0);
    EXPECT_EQ(ctrl_cmd_on_packet(d.data(), 40, nullptr, 0, nullptr), PJ_SUCCESS);
    EXPECT_EQ(filter_valid_duration_get(), 0);
    log.clear();
    // The capture runs at level 5, so a Now is line would appear if the date check looked at the
    // clock.
    EXPECT_EQ(filter_date_is_valid(1990, 1, 1), 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CtrlCmd, OtherCommandsChangeNothing) {
    log_capture log(5);
    filter_valid_duration_set(7);
    log.clear();
    // 256 and 258 sit next to the duration command, and -257 differs from it only in sign. Each is
    // accepted with PJ_SUCCESS yet changes nothing and logs nothing.
    for (int32_t cmd : {1, 2, 3, 4, 256, 258, -257}) {
        std::vector<uint8_t> d = ctrl_datagram(40, cmd, 12, 0, 0);
        EXPECT_EQ(ctrl_cmd_on_packet(d.data(), 40, nullptr, 0, nullptr), PJ_SUCCESS) << cmd;
    }
    EXPECT_EQ(filter_valid_duration_get(), 7);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CtrlCmd, StartStopLifecycle) {
    log_capture log(5);
    // Stopping before any start is refused with PJ_EINVALIDOP. A start with a null factory fails
    // with PJ_EINVAL and does not leave the module started.
    EXPECT_EQ(ctrl_cmd_stop(), PJ_EINVALIDOP);
    EXPECT_EQ(ctrl_cmd_start(nullptr, udp_free_port()), PJ_EINVAL);
    EXPECT_EQ(ctrl_cmd_stop(), PJ_EINVALIDOP);

    uint16_t port = udp_free_port();
    ASSERT_EQ(ctrl_cmd_start(&cp_.factory, port), PJ_SUCCESS);
    EXPECT_EQ(log.count_level(4, "ctrl_cmd", "create ctrl_cmd module (recv and parse) successfully"),
              1);
    EXPECT_EQ(cp_.used_count, 1u);  // the module pool
    // The receive thread announces itself asynchronously, so the test waits up to 3 s for its line
    // before stopping it.
    ASSERT_TRUE(log.wait_for("packet_recv", "the thread [packet_recv] is running...", 3000));

    EXPECT_EQ(ctrl_cmd_stop(), PJ_SUCCESS);
    EXPECT_EQ(log.count_level(4, "ctrl_cmd", "ctrl_cmd stop."), 1);
    EXPECT_EQ(log.count("packet_recv", "the thread [packet_recv] exit..."), 1);
    // Stopping gives the module pool back to the caching pool.
    EXPECT_EQ(cp_.used_count, 0u);
    EXPECT_EQ(ctrl_cmd_stop(), PJ_EINVALIDOP);

    // It can be started again, on the same port.
    ASSERT_EQ(ctrl_cmd_start(&cp_.factory, port), PJ_SUCCESS);
    // Lines from the first run are still captured, so the wait needs a second running line.
    EXPECT_TRUE(log.wait_for("packet_recv", "the thread [packet_recv] is running...", 3000, 2));
    EXPECT_EQ(ctrl_cmd_stop(), PJ_SUCCESS);
}

// A pool factory whose create function always returns null, so ctrl_cmd_start cannot get its pool;
// release and dump do nothing.
pj_pool_t *failing_create(pj_pool_factory *, const char *, pj_size_t, pj_size_t,
                          pj_pool_callback *) {
    return nullptr;
}
void no_release(pj_pool_factory *, pj_pool_t *) {}
void no_dump(pj_pool_factory *, pj_bool_t) {}

TEST_F(CtrlCmd, PoolFailureRefusesStart) {
    log_capture log(5);
    pj_pool_factory broken{&failing_create, &no_release, &no_dump};
    // The failure is reported as PJ_ENOMEM with a level-2 line, and the module counts as not
    // started.
    EXPECT_EQ(ctrl_cmd_start(&broken, udp_free_port()), PJ_ENOMEM);
    EXPECT_EQ(log.count_level(2, "ctrl_cmd", "Not enough memory, create pool failed!"), 1);
    EXPECT_EQ(ctrl_cmd_stop(), PJ_EINVALIDOP);
}

TEST_F(CtrlCmd, DatagramsOnThePortSetTheDuration) {
    log_capture log(4);
    uint16_t port = udp_free_port();
    ASSERT_EQ(ctrl_cmd_start(&cp_.factory, port), PJ_SUCCESS);
    ASSERT_TRUE(log.wait_for("packet_recv", "the thread [packet_recv] is running...", 3000));

    // A malformed one first: must not change anything.
    std::vector<uint8_t> bad = ctrl_datagram(41, 257, 3, 0, 0);
    // The bad datagram goes out first, so the later check that 3 was never set runs only after a
    // datagram sent after it has been applied.
    ASSERT_TRUE(udp_send(port, bad.data(), bad.size()));
    std::vector<uint8_t> good = ctrl_datagram(40, 257, 12, 0, 0);
    ASSERT_TRUE(udp_send(port, good.data(), good.size()));
    EXPECT_TRUE(log.wait_for("filter", "filter_valid_duration_set 12 ", 3000));
    EXPECT_EQ(filter_valid_duration_get(), 12);
    EXPECT_EQ(log.count("filter", "filter_valid_duration_set 3 "), 0);
    EXPECT_EQ(ctrl_cmd_stop(), PJ_SUCCESS);
}

TEST_F(CtrlCmd, TakenPortStillCountsAsStarted) {
    log_capture log(4);
    // Binding to port 0 lets the system choose a port, and getsockname reads the choice back;
    // holding it makes the receive thread's own bind fail.
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(blocker, (sockaddr *)&a, sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(blocker, (sockaddr *)&a, &alen);
    uint16_t port = ntohs(a.sin_port);

    // Start still reports success and only the thread ends on its own. The module stays started:
    // the first stop succeeds and the second is refused.
    EXPECT_EQ(ctrl_cmd_start(&cp_.factory, port), PJ_SUCCESS);
    EXPECT_TRUE(log.wait_for("packet_recv", "the thread [packet_recv] exit...", 3000));
    EXPECT_EQ(ctrl_cmd_stop(), PJ_SUCCESS);
    EXPECT_EQ(ctrl_cmd_stop(), PJ_EINVALIDOP);
    close(blocker);
}

}  // namespace
