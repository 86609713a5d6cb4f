/*
 * Tests threads, locks, sleeping, wall-clock time and the tick counter from base/pjlib.h. OsTest
 * calls pj_init and builds a caching pool with one 4096-byte pool, which threads and mutexes are
 * allocated from. Thread tests start a pj thread on a small proc that records what it sees into a
 * context struct, join it, and check the results. The time and tick tests need no pool. The tick
 * tests move the counter with pj_tick_test_shift and undo the total shift at the end.
 */
#include "base/pjlib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

class OsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pj_init(), PJ_SUCCESS);
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        pool = pj_pool_create(&cp.factory, "os", 4096, 4096, nullptr);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        // The pool is released before the caching pool that owns it is destroyed.
        pj_pool_release(pool);
        pj_caching_pool_destroy(&cp);
    }
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;
};

// The fixture has already called pj_init once. Further calls, and an init after shutdown, must
// also succeed.
TEST_F(OsTest, InitIsIdempotent) {
    EXPECT_EQ(pj_init(), PJ_SUCCESS);
    EXPECT_EQ(pj_init(), PJ_SUCCESS);
    pj_shutdown();
    EXPECT_EQ(pj_init(), PJ_SUCCESS);
}

struct name_probe {
    pj_thread_t *self = nullptr;
    std::string pj_name;
    char os_name[32] = {0};
};

// Runs inside the new thread, so the thread record, the pj name and the kernel thread name are all
// read from that thread itself.
int probe_proc(void *arg) {
    auto *p = static_cast<name_probe *>(arg);
    p->self = pj_thread_this();
    p->pj_name = pj_thread_get_name(p->self);
    pthread_getname_np(pthread_self(), p->os_name, sizeof p->os_name);
    return 0;
}

TEST_F(OsTest, ThreadCarriesItsNameInRecordAndKernel) {
    struct {
        const char *given;
        const char *pj_name;
        const char *os_name;
    } cases[] = {
        {"listen", "listen", "listen"},
        {"handle_ev_42", "handle_ev_42", "handle_ev_42"},
        {"packet_recv_with_a_long_name", "packet_recv_with_a_long_name", "packet_recv_wit"},
        {"0123456789012345678901234567890123456789", "0123456789012345678901234567890",
         "012345678901234"},
    };
    for (const auto &c : cases) {
        name_probe probe;
        pj_thread_t *t = nullptr;
        ASSERT_EQ(pj_thread_create(pool, c.given, probe_proc, &probe, 20480, 0, &t), PJ_SUCCESS);
        ASSERT_EQ(pj_thread_join(t), PJ_SUCCESS);
        EXPECT_EQ(probe.self, t) << c.given;
        EXPECT_EQ(probe.pj_name, c.pj_name);
        EXPECT_STREQ(pj_thread_get_name(t), c.pj_name);
        EXPECT_STREQ(probe.os_name, c.os_name);
        EXPECT_EQ(pj_thread_destroy(t), PJ_SUCCESS);
    }
}

TEST_F(OsTest, CreateRefusesBadArgumentsAndReportsPoolExhaustion) {
    pj_thread_t *t = nullptr;
    // A null thread proc or a null pool is refused with PJ_EINVAL.
    EXPECT_EQ(pj_thread_create(pool, "x", nullptr, nullptr, 0, 0, &t), PJ_EINVAL);
    EXPECT_EQ(pj_thread_create(nullptr, "x", probe_proc, nullptr, 0, 0, &t), PJ_EINVAL);
    // This 16-byte pool has a zero increment, and the test expects it to be too small for either a
    // thread record or a mutex, giving PJ_ENOMEM.
    pj_pool_t *tiny = pj_pool_create(&cp.factory, "tiny", 16, 0, nullptr);
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(pj_thread_create(tiny, "x", probe_proc, nullptr, 0, 0, &t), PJ_ENOMEM);
    pj_lock_t *lock = nullptr;
    EXPECT_EQ(pj_lock_create_simple_mutex(tiny, "m", &lock), PJ_ENOMEM);
    pj_pool_release(tiny);
}

struct join_ctx {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    pj_thread_t *self = nullptr;
    pj_status_t self_join = PJ_SUCCESS;
};

// Waits for go, then tries to join itself, which must give PJ_EINVALIDOP. The 30 ms sleep before
// setting done makes a join that returns early visible to the test.
int join_proc(void *arg) {
    auto *c = static_cast<join_ctx *>(arg);
    while (!c->go.load())
        pj_thread_sleep(1);
    c->self_join = pj_thread_join(pj_thread_this());
    pj_thread_sleep(30);
    c->done.store(true);
    return 0;
}

TEST_F(OsTest, JoinWaitsForTheEndAndIsSafeTwiceButNotOnItself) {
    join_ctx ctx;
    pj_thread_t *t = nullptr;
    ASSERT_EQ(pj_thread_create(pool, "joiner", join_proc, &ctx, 0, 0, &t), PJ_SUCCESS);
    ctx.go.store(true);  // it runs without any resume call
    ASSERT_EQ(pj_thread_join(t), PJ_SUCCESS);
    EXPECT_TRUE(ctx.done.load());
    EXPECT_EQ(ctx.self_join, PJ_EINVALIDOP);
    // Joining a thread that has already been joined returns PJ_SUCCESS again.
    EXPECT_EQ(pj_thread_join(t), PJ_SUCCESS);
    EXPECT_EQ(pj_thread_destroy(t), PJ_SUCCESS);
    EXPECT_EQ(pj_thread_join(nullptr), PJ_EINVAL);
}

TEST_F(OsTest, ThisGivesForeignThreadsAStableRecordOfTheirOwn) {
    pj_thread_t *main_rec = pj_thread_this();
    ASSERT_NE(main_rec, nullptr);
    EXPECT_EQ(pj_thread_this(), main_rec);
    pj_thread_t *other = nullptr, *other_again = nullptr;
    std::string other_name;
    pj_status_t join_status = PJ_SUCCESS;
    // A std::thread is not created by the library. Its first pj_thread_this call must produce a
    // record that repeat calls return unchanged, named with a "thr0x" prefix, and joining that
    // record from inside must fail.
    std::thread th([&] {
        other = pj_thread_this();
        other_again = pj_thread_this();
        other_name = pj_thread_get_name(other);
        join_status = pj_thread_join(other);
    });
    th.join();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, main_rec);
    EXPECT_EQ(other, other_again);
    EXPECT_EQ(other_name.rfind("thr0x", 0), 0u) << other_name;
    EXPECT_EQ(join_status, PJ_EINVALIDOP);
    // Many short-lived foreign threads: their records go with them (leak checker).
    for (int i = 0; i < 20; ++i)
        std::thread([] { ASSERT_NE(pj_thread_this(), nullptr); }).join();
}

// Touches a 64 KiB local array, more than the 8192-byte stack requested below. volatile keeps the
// writes and reads from being optimised away.
int deep_stack_proc(void *arg) {
    volatile unsigned char big[64 * 1024];
    for (size_t i = 0; i < sizeof big; i += 64)
        big[i] = (unsigned char)i;
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof big; i += 64)
        sum += big[i];
    *static_cast<unsigned *>(arg) = sum;
    return 0;
}

TEST_F(OsTest, SmallStackRequestIsRaisedToAUsableFloor) {
    unsigned expect = 0;
    // Computes the same sum in the test thread. The unsigned char cast repeats 0, 64, 128, 192
    // over the 1024 sampled bytes.
    for (size_t i = 0; i < 64 * 1024; i += 64)
        expect += (unsigned char)i;
    unsigned sum = 0;
    pj_thread_t *t = nullptr;
    ASSERT_EQ(pj_thread_create(pool, "packet_recv", deep_stack_proc, &sum, 8192, 0, &t),
              PJ_SUCCESS);
    ASSERT_EQ(pj_thread_join(t), PJ_SUCCESS);
    EXPECT_EQ(sum, expect);
}

TEST_F(OsTest, SleepWaitsAtLeastTheRequestedTime) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pj_thread_sleep(40), PJ_SUCCESS);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    EXPECT_GE(ms, 40);
    // Only a loose upper bound is checked, since scheduling can delay wake-up.
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(pj_thread_sleep(0), PJ_SUCCESS);
}

struct lock_ctx {
    pj_lock_t *lock;
    long counter;
};

int lock_proc(void *arg) {
    auto *c = static_cast<lock_ctx *>(arg);
    for (int i = 0; i < 20000; ++i) {
        pj_lock_acquire(c->lock);
        // The read and the write are separate steps, so without the mutex, concurrent increments
        // would be lost and the total would fall short.
        long v = c->counter;
        c->counter = v + 1;
        pj_lock_release(c->lock);
    }
    return 0;
}

TEST_F(OsTest, SimpleMutexSerialisesThreads) {
    lock_ctx ctx{nullptr, 0};
    ASSERT_EQ(pj_lock_create_simple_mutex(pool, "conn_module_mgr", &ctx.lock), PJ_SUCCESS);
    ASSERT_NE(ctx.lock, nullptr);
    pj_thread_t *t[3];
    for (auto &th : t)
        ASSERT_EQ(pj_thread_create(pool, "locker", lock_proc, &ctx, 0, 0, &th), PJ_SUCCESS);
    // The main thread also runs the loop, so four runners give 4 × 20000 increments.
    lock_proc(&ctx);
    for (auto &th : t)
        ASSERT_EQ(pj_thread_join(th), PJ_SUCCESS);
    EXPECT_EQ(ctx.counter, 4 * 20000);
    EXPECT_EQ(pj_lock_destroy(ctx.lock), PJ_SUCCESS);
    EXPECT_EQ(pj_lock_acquire(nullptr), PJ_EINVAL);
}

TEST(Time, DecodeMatchesLocaltime) {
    // Covers the epoch, the last second of day one, a leap day, 2^31 − 1 and a date past 2038,
    // comparing each decode with localtime_r.
    const long stamps[] = {0, 86399, 951782400 /* 2000-02-29 */, 1700000000, 2147483647,
                           4102444800 /* 2100-01-01 */};
    for (long s : stamps) {
        pj_time_val tv{s, 123};
        pj_parsed_time pt;
        ASSERT_EQ(pj_time_decode(&tv, &pt), PJ_SUCCESS);
        time_t t = s;
        struct tm tm;
        ASSERT_NE(localtime_r(&t, &tm), nullptr);
        EXPECT_EQ(pt.year, tm.tm_year + 1900) << s;
        EXPECT_EQ(pt.mon, tm.tm_mon) << s;
        EXPECT_EQ(pt.day, tm.tm_mday) << s;
        EXPECT_EQ(pt.wday, tm.tm_wday) << s;
        EXPECT_EQ(pt.hour, tm.tm_hour) << s;
        EXPECT_EQ(pt.min, tm.tm_min) << s;
        EXPECT_EQ(pt.sec, tm.tm_sec) << s;
        // msec is copied through from the time value unchanged.
        EXPECT_EQ(pt.msec, 123);
    }
}

TEST(Time, GettimeofdayFollowsTheWallClock) {
    // time() reads the coarse clock, which may lag a tick behind; compare
    // with the precise wall clock instead.
    pj_time_val tv;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t before = ts.tv_sec;
    ASSERT_EQ(pj_gettimeofday(&tv), PJ_SUCCESS);
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t after = ts.tv_sec;
    // The result is bracketed by two precise wall-clock readings taken before and after the call.
    EXPECT_GE(tv.sec, (long)before);
    EXPECT_LE(tv.sec, (long)after);
    EXPECT_GE(tv.msec, 0);
    EXPECT_LT(tv.msec, 1000);
    EXPECT_EQ(pj_gettimeofday(nullptr), PJ_EINVAL);
}

TEST(Tick, CountsMillisecondsMonotonically) {
    pj_uint32_t a = GetTickCount();
    pj_thread_sleep(30);
    pj_uint32_t b = GetTickCount();
    // The difference is taken in unsigned 32-bit arithmetic, so it stays right even if the counter
    // wraps.
    EXPECT_GE((pj_uint32_t)(b - a), 30u);
    EXPECT_LT((pj_uint32_t)(b - a), 2000u);
}

TEST(Tick, TestShiftMovesTheCountAndWrapsAt32Bits) {
    pj_uint32_t a = GetTickCount();
    // A one-hour shift must move the count by one hour, plus under a second of elapsed time.
    pj_tick_test_shift(3600 * 1000);
    pj_uint32_t b = GetTickCount();
    EXPECT_GE((pj_uint32_t)(b - a), 3600u * 1000u);
    EXPECT_LT((pj_uint32_t)(b - a), 3600u * 1000u + 1000u);

    // A shift of 2^32 ms leaves the 32-bit count where it was.
    pj_uint32_t c = GetTickCount();
    pj_tick_test_shift((pj_int64_t)1 << 32);
    pj_uint32_t d = GetTickCount();
    EXPECT_LT((pj_uint32_t)(d - c), 1000u);

    // Shift to just before the wrap: the count passes 0 and differences stay right.
    pj_uint32_t e = GetTickCount();
    // Moves the count to about 0xFFFFFFFA. After sleeping 20 ms, it has wrapped to a small value,
    // while g − f in 32-bit arithmetic is still at least 20.
    pj_tick_test_shift((pj_int64_t)(0xFFFFFFFFu - e) - 5);
    pj_uint32_t f = GetTickCount();
    EXPECT_GT(f, 0xFFFFFF00u);
    pj_thread_sleep(20);
    pj_uint32_t g = GetTickCount();
    EXPECT_LT(g, 1000u);
    EXPECT_GE((pj_uint32_t)(g - f), 20u);
    // Undoes the sum of the three shifts, so the tick counter is back where it started for later
    // tests.
    pj_tick_test_shift(-(((pj_int64_t)1 << 32) + 3600 * 1000 + (pj_int64_t)(0xFFFFFFFFu - e) - 5));
}

}  // namespace
