/*
 * Exercises the memory pool and its caching factory: pools come from cp.factory, allocations are
 * carved from blocks that grow by the increment or by the request size, and release hands a pool
 * back to the factory that made it. PoolTest builds a fresh caching pool per test and destroys it
 * afterwards, also restoring the global log sink and level that some tests change. The caching
 * pool's counters (used_count, used_size, peak_size, created_total) are read directly to check
 * bookkeeping, including while threads create and release pools at once. The last tests swap in a
 * hand-built factory to check null results and where release goes.
 */
#include "base/pjlib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct log_capture {
    static std::vector<std::string> lines;
    // Keeps every chunk the log sink receives and ignores its level; static so a plain function
    // pointer can be given to pj_log_set_log_func.
    static void writer(int, const char *data, int len) { lines.emplace_back(data, (size_t)len); }
};
std::vector<std::string> log_capture::lines;

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0); }
    // The log function and level are process-wide, so they go back to the default sink and level 5
    // after every test.
    void TearDown() override {
        pj_caching_pool_destroy(&cp);
        pj_log_set_log_func(nullptr);
        pj_log_set_level(5);
    }
    pj_caching_pool cp;
};

// Tests the low four bits of the address; every pool allocation is expected to start on a 16-byte
// boundary.
bool aligned16(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) & 15u) == 0;
}

TEST_F(PoolTest, GrowsByIncrementBlocks) {
    pj_pool_t *pool = pj_pool_create(&cp.factory, "grow", 1024, 512, nullptr);
    ASSERT_NE(pool, nullptr);
    EXPECT_STREQ(pj_pool_getobjname(pool), "grow");
    EXPECT_EQ(pj_pool_get_factory(pool), &cp.factory);
    EXPECT_EQ(pj_pool_get_capacity(pool), 1024u);

    // Eight 128-byte pieces fill the first block exactly.
    for (int i = 0; i < 8; ++i)
        ASSERT_NE(pj_pool_alloc(pool, 128), nullptr);
    EXPECT_EQ(pj_pool_get_capacity(pool), 1024u);
    // The test expects used size to equal exactly the 8 × 128 bytes handed out, with no
    // bookkeeping overhead counted.
    EXPECT_EQ(pj_pool_get_used_size(pool), 1024u);

    // The next piece needs a block of increment size, which then serves four pieces.
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(pj_pool_alloc(pool, 128), nullptr);
    EXPECT_EQ(pj_pool_get_capacity(pool), 1024u + 512u);
    ASSERT_NE(pj_pool_alloc(pool, 128), nullptr);
    // The thirteenth piece finds the 512-byte block full (4 × 128) and opens a second one: 1024 +
    // 512 + 512.
    EXPECT_EQ(pj_pool_get_capacity(pool), 1024u + 1024u);
    pj_pool_release(pool);
}

TEST_F(PoolTest, EveryAllocationIsAlignedAndDistinct) {
    pj_pool_t *pool = pj_pool_create(&cp.factory, "align", 256, 256, nullptr);
    ASSERT_NE(pool, nullptr);
    // Odd sizes check the round-up to 16, size 0 must still give a non-null pointer, and the
    // rounded total exceeds 256 so several blocks get opened.
    const pj_size_t sizes[] = {1, 3, 7, 15, 16, 17, 31, 33, 100, 0, 255, 5};
    std::vector<std::pair<unsigned char *, pj_size_t>> got;
    for (pj_size_t s : sizes) {
        auto *p = static_cast<unsigned char *>(pj_pool_alloc(pool, s));
        ASSERT_NE(p, nullptr) << "size " << s;
        EXPECT_TRUE(aligned16(p)) << "size " << s;
        // Each piece is filled with its own size as the byte value, so a later piece overlapping
        // it would change bytes the check below reads.
        std::memset(p, (int)s, s);
        got.emplace_back(p, s);
    }
    // No piece overlaps another: each still holds its own fill.
    for (auto &g : got)
        for (pj_size_t i = 0; i < g.second; ++i)
            ASSERT_EQ(g.first[i], (unsigned char)g.second);
    pj_pool_release(pool);
}

TEST_F(PoolTest, BigAllocationGetsItsOwnBlock) {
    pj_pool_t *pool = pj_pool_create(&cp.factory, "big", 512, 512, nullptr);
    ASSERT_NE(pool, nullptr);
    void *small1 = pj_pool_alloc(pool, 64);
    ASSERT_NE(small1, nullptr);
    // 100000 is far above the 512 increment, so the pool opens one block sized to the request and
    // capacity grows by exactly 100000.
    auto *big = static_cast<unsigned char *>(pj_pool_alloc(pool, 100000));
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(aligned16(big));
    std::memset(big, 0x5a, 100000);  // the whole range is usable
    EXPECT_EQ(pj_pool_get_capacity(pool), 512u + 100000u);
    // Small requests still come from the first block, which has room left.
    void *small2 = pj_pool_alloc(pool, 64);
    ASSERT_NE(small2, nullptr);
    // 64 is already a multiple of 16, so the second small piece lies right after the first in the
    // original block, 64 bytes on.
    EXPECT_EQ(static_cast<char *>(small2) - static_cast<char *>(small1), 64);
    EXPECT_EQ(pj_pool_get_capacity(pool), 512u + 100000u);
    pj_pool_release(pool);
}

int g_callback_calls;
pj_size_t g_callback_size;
void on_pool_fail(pj_pool_t *, pj_size_t size) {
    g_callback_calls++;
    g_callback_size = size;
}

TEST_F(PoolTest, PoolWithoutIncrementFailsWhenFullAndCallsBack) {
    g_callback_calls = 0;
    pj_pool_t *pool = pj_pool_create(&cp.factory, "fixed", 256, 0, on_pool_fail);
    ASSERT_NE(pool, nullptr);
    // With 256 bytes and increment 0 the pool never grows: the 200-byte piece rounds up to 208,
    // the 100-byte request does not fit the 48 left, so it fails with one callback carrying the
    // requested size, while 48 still fits exactly.
    EXPECT_NE(pj_pool_alloc(pool, 200), nullptr);
    EXPECT_EQ(pj_pool_alloc(pool, 100), nullptr);
    EXPECT_EQ(g_callback_calls, 1);
    EXPECT_EQ(g_callback_size, 100u);
    EXPECT_NE(pj_pool_alloc(pool, 48), nullptr);  // what is left still serves
    pj_pool_release(pool);
}

TEST_F(PoolTest, ImpossibleRequestsReturnNull) {
    pj_pool_t *pool = pj_pool_create(&cp.factory, "huge", 256, 256, nullptr);
    ASSERT_NE(pool, nullptr);
    // Sizes near the top of pj_size_t would wrap when rounded up to 16, and 2^40 × 2^40 overflows
    // a 64-bit product; each must give null, and the pool must still serve later requests.
    EXPECT_EQ(pj_pool_alloc(pool, (pj_size_t)-1), nullptr);
    EXPECT_EQ(pj_pool_alloc(pool, (pj_size_t)-1 - 8), nullptr);
    EXPECT_EQ(pj_pool_calloc(pool, (pj_size_t)1 << 40, (pj_size_t)1 << 40), nullptr);
    EXPECT_NE(pj_pool_alloc(pool, 16), nullptr);
    pj_pool_release(pool);
}

TEST_F(PoolTest, CallocAndZallocZeroRecycledMemory) {
    // Dirty memory the allocator is likely to hand back to the next pool.
    pj_pool_t *dirty = pj_pool_create(&cp.factory, "dirty", 4096, 4096, nullptr);
    ASSERT_NE(dirty, nullptr);
    // The 0xAB fill shows up as non-zero bytes if the next pool is handed this memory and calloc
    // or zalloc skip clearing it.
    std::memset(pj_pool_alloc(dirty, 4000), 0xAB, 4000);
    pj_pool_release(dirty);

    pj_pool_t *pool = pj_pool_create(&cp.factory, "clean", 4096, 4096, nullptr);
    ASSERT_NE(pool, nullptr);
    // 100 × 16 = 1600 bytes, each checked below.
    auto *a = static_cast<unsigned char *>(pj_pool_calloc(pool, 100, 16));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 1600; ++i)
        ASSERT_EQ(a[i], 0) << i;
    auto *z = static_cast<unsigned char *>(pj_pool_zalloc(pool, 2000));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(z[i], 0) << i;
    pj_pool_release(pool);
}

TEST_F(PoolTest, CachingPoolCountsLivePoolsBytesAndPeak) {
    pj_pool_t *a = pj_pool_create(&cp.factory, "a", 1024, 1024, nullptr);
    pj_pool_t *b = pj_pool_create(&cp.factory, "b", 2048, 1024, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cp.used_count, 2u);
    EXPECT_EQ(cp.created_total, 2u);
    // Sum of the live pools' initial sizes: 1024 + 2048.
    EXPECT_EQ(cp.used_size, 3072u);

    ASSERT_NE(pj_pool_alloc(a, 4096), nullptr);  // grows a by a 4096-byte block
    // 4096 exceeds a's 1024 increment, so a's new block is 4096 bytes and used_size reaches 7168,
    // which also sets the peak.
    EXPECT_EQ(cp.used_size, 3072u + 4096u);
    EXPECT_EQ(cp.peak_size, 3072u + 4096u);

    pj_pool_release(a);
    EXPECT_EQ(cp.used_count, 1u);
    // Releasing a removes both its 1024 start and its 4096 growth block, leaving only b's 2048.
    EXPECT_EQ(cp.used_size, 2048u);
    EXPECT_EQ(cp.peak_size, 3072u + 4096u);  // the peak stays

    pj_pool_t *c = pj_pool_create(&cp.factory, "c", 512, 512, nullptr);
    ASSERT_NE(c, nullptr);
    // created_total counts every pool ever made; releases never lower it.
    EXPECT_EQ(cp.created_total, 3u);
    pj_pool_release(c);
    pj_pool_release(b);
    EXPECT_EQ(cp.used_count, 0u);
    EXPECT_EQ(cp.used_size, 0u);
}

TEST_F(PoolTest, CachingPoolCountersSurviveConcurrentUse) {
    constexpr int k_threads = 4, k_rounds = 200;
    std::vector<pj_thread_t *> threads(k_threads);
    pj_pool_t *owner = pj_pool_create(&cp.factory, "owner", 4096, 4096, nullptr);
    ASSERT_NE(owner, nullptr);
    // The lambda captures nothing so it converts to a plain thread function; it reaches the
    // caching pool through this context.
    struct ctx_t { pj_caching_pool *cp; } ctx{&cp};
    auto proc = [](void *arg) -> int {
        auto *c = static_cast<ctx_t *>(arg);
        for (int i = 0; i < k_rounds; ++i) {
            pj_pool_t *p = pj_pool_create(&c->cp->factory, "w", 256, 256, nullptr);
            if (p == nullptr)
                return -1;
            pj_pool_alloc(p, 1000);
            // Runs in each worker while the others create and release pools, reading the same
            // counters they change.
            c->cp->factory.dump_status(&c->cp->factory, PJ_FALSE);
            pj_pool_release(p);
        }
        return 0;
    };
    pj_log_set_level(2);  // dump_status stays silent
    for (auto &t : threads)
        ASSERT_EQ(pj_thread_create(owner, "w", proc, &ctx, 0, 0, &t), PJ_SUCCESS);
    for (auto &t : threads)
        ASSERT_EQ(pj_thread_join(t), PJ_SUCCESS);
    EXPECT_EQ(cp.used_count, 1u);
    EXPECT_EQ(cp.used_size, pj_pool_get_capacity(owner));
    // One owner plus 4 × 200 worker pools gives 801 creations, and used_count back at 1 shows
    // every worker release was counted.
    EXPECT_EQ(cp.created_total, 1u + k_threads * k_rounds);
    pj_pool_release(owner);
}

TEST_F(PoolTest, DumpStatusLogsOneSummaryLineAtLevelThree) {
    log_capture::lines.clear();
    pj_log_set_log_func(log_capture::writer);
    pj_pool_t *pool = pj_pool_create(&cp.factory, "p", 1024, 1024, nullptr);
    ASSERT_NE(pool, nullptr);

    // Below level 3 the summary is suppressed even when detailed output is asked for.
    pj_log_set_level(2);
    cp.factory.dump_status(&cp.factory, PJ_TRUE);
    EXPECT_TRUE(log_capture::lines.empty());

    pj_log_set_level(3);
    cp.factory.dump_status(&cp.factory, PJ_FALSE);
    ASSERT_EQ(log_capture::lines.size(), 1u);
    const std::string &line = log_capture::lines[0];
    EXPECT_NE(line.find("cachpool"), std::string::npos) << line;
    // One live pool of 1024 bytes, so both held bytes and peak read 1024.
    EXPECT_NE(line.find("pools alive: 1,"), std::string::npos) << line;
    EXPECT_NE(line.find("bytes held: 1024,"), std::string::npos) << line;
    EXPECT_NE(line.find("peak: 1024"), std::string::npos) << line;
    pj_pool_release(pool);
}

// A factory that can make no pool, and one that records releases.
struct test_factory {
    // f must stay the first member: counting_release casts the factory pointer back to
    // test_factory.
    pj_pool_factory f;
    int releases;
};
pj_pool_t *failing_create(pj_pool_factory *, const char *, pj_size_t, pj_size_t,
                          pj_pool_callback *) {
    return nullptr;
}
pj_pool_t *plain_create(pj_pool_factory *f, const char *name, pj_size_t init, pj_size_t inc,
                        pj_pool_callback *cb) {
    return pj_pool_create_int(f, name, init, inc, cb);
}
void counting_release(pj_pool_factory *f, pj_pool_t *pool) {
    reinterpret_cast<test_factory *>(f)->releases++;
    pj_pool_destroy_int(pool);
}
void no_dump(pj_pool_factory *, pj_bool_t) {}

TEST(PoolFactory, FailingFactoryYieldsNull) {
    // Positional initialisation follows pj_pool_factory's field order: create, release, then dump.
    test_factory tf{{failing_create, counting_release, no_dump}, 0};
    EXPECT_EQ(pj_pool_create(&tf.f, "x", 1024, 1024, nullptr), nullptr);
    // A null factory also gives null.
    EXPECT_EQ(pj_pool_create(nullptr, "x", 1024, 1024, nullptr), nullptr);
    EXPECT_EQ(tf.releases, 0);
}

TEST(PoolFactory, ReleaseGoesBackToTheOwningFactory) {
    test_factory tf{{plain_create, counting_release, no_dump}, 0};
    pj_pool_t *pool = pj_pool_create(&tf.f, "mine", 128, 128, nullptr);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pj_pool_get_factory(pool), &tf.f);
    // 1000 exceeds the 128-byte start and increment, so the pool has to grow before it is
    // released.
    ASSERT_NE(pj_pool_alloc(pool, 1000), nullptr);
    pj_pool_release(pool);
    EXPECT_EQ(tf.releases, 1);
}

TEST(PoolFactory, LongPoolNameIsCutNotOverrun) {
    pj_caching_pool cp;
    // A separate caching pool with a null policy and a 1 MiB cache limit.
    pj_caching_pool_init(&cp, nullptr, 1 << 20);
    std::string name(100, 'n');
    pj_pool_t *pool = pj_pool_create(&cp.factory, name.c_str(), 64, 64, nullptr);
    ASSERT_NE(pool, nullptr);
    // The 100-character name is expected back as its first 31 characters.
    EXPECT_EQ(std::string(pj_pool_getobjname(pool)), std::string(31, 'n'));
    pj_pool_release(pool);
    pj_caching_pool_destroy(&cp);
}

}  // namespace
