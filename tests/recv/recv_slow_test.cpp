// The idle check in real time: a silent connection is ended after about 84 s.
#include "tests/recv/recv_harness.h"

#include <chrono>

using namespace rt;

namespace {

class recv_slow : public service {};

TEST_F(recv_slow, SilentConnectionClosedAfterAbout84Seconds) {
    client c;
    ASSERT_TRUE(c.connect_to(port));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.wait_closed(100000));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 80);
    EXPECT_LE(secs, 92);
    EXPECT_GE(count_lines("check timeout: the client is disconnected!", 2), 1);
    ASSERT_TRUE(wait_until([] { return count_events(RECV_EVT_CLOSED, "") == 1; }, 5000));
    // Rate 0 about every 2 s while silent, all before the close.
    std::vector<event_rec> ev = events();
    int rates = 0;
    for (const event_rec &e : ev)
        if (e.event == RECV_EVT_RATE && e.name.empty() && e.rate == 0)
            ++rates;
    EXPECT_GE(rates, 35);
    EXPECT_EQ(ev.back().event, RECV_EVT_CLOSED);
}

}  // namespace
