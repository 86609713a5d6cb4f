/*
 * Checks a fixed-capacity byte ring over caller-supplied storage, driven through kq_circ_buf_init,
 * write, peek, read, skip and free_len. Most cases use a 16-byte fixture whose load helper places
 * data at a chosen read position, so that it wraps past the end of storage. One case uses the full
 * KQ_CIRC_BUF_SIZE, and a randomized case compares every operation with a std::deque. The tests
 * require that oversized writes, peeks and reads return PJ_ETOOBIG and change nothing, that skip
 * clamps to the stored length, and that read_pos returns to buf whenever the ring empties or a
 * consume reaches the end of storage.
 */
#include "conn/kq_circ_buf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

// Returns n bytes counting up from start; the cast wraps values past 255 to 0, so any length still
// gives a recognisable order.
std::vector<pj_uint8_t> seq(size_t n, pj_uint8_t start)
{
    std::vector<pj_uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (pj_uint8_t)(start + i);
    return v;
}

// Each test gets a zeroed 16-byte storage array wrapped by cb; SetUp can be called again inside a
// test to reset both.
class KqCircBufSmall : public testing::Test {
protected:
    static constexpr pj_uint32_t CAP = 16;
    pj_uint8_t storage[CAP];
    kq_circ_buf cb;

    void SetUp() override
    {
        memset(storage, 0, sizeof(storage));
        kq_circ_buf_init(&cb, storage, CAP);
    }
    pj_uint32_t rpos() const { return (pj_uint32_t)(cb.read_pos - cb.buf); }
    // Leaves `data` stored from read_pos == pos on (an empty ring always
    // restarts at buf, so there must be data to place it elsewhere).
    void load(pj_uint32_t pos, const std::vector<pj_uint8_t> &data)
    {
        ASSERT_LE(data.size(), CAP);
        // Junk bytes fill storage[0, pos) so the real data starts at pos; with pos 0 this writes
        // nothing.
        std::vector<pj_uint8_t> junk(pos, 0xEE);
        ASSERT_EQ(kq_circ_buf_write(&cb, junk.data(), pos), PJ_SUCCESS);
        // k is how much of data fits between pos and the end of storage; e.g. pos 10 with 9 bytes
        // gives k 6, and the other 3 go to storage[0..2] in the later write.
        pj_uint32_t k = std::min<pj_uint32_t>((pj_uint32_t)data.size(), CAP - pos);
        ASSERT_EQ(kq_circ_buf_write(&cb, data.data(), k), PJ_SUCCESS);
        // Discarding the junk only after the data is in keeps the ring non-empty, so read_pos
        // lands on pos instead of being sent back to buf.
        ASSERT_EQ(kq_circ_buf_skip(&cb, pos), PJ_SUCCESS);
        // The write position is now pos + k, which equals CAP when data was cut, so this remainder
        // starts at storage[0].
        ASSERT_EQ(kq_circ_buf_write(&cb, data.data() + k, (pj_uint32_t)data.size() - k), PJ_SUCCESS);
        ASSERT_EQ(cb.used, data.size());
        // With no data, the skip emptied the ring and read_pos is at buf, not pos.
        if (!data.empty()) {
            ASSERT_EQ(rpos(), pos);
        }
    }
};

TEST_F(KqCircBufSmall, InitStartsEmpty)
{
    EXPECT_EQ(cb.buf, storage);
    EXPECT_EQ(cb.read_pos, storage);
    EXPECT_EQ(cb.capacity, CAP);
    EXPECT_EQ(cb.used, 0u);
    EXPECT_EQ(kq_circ_buf_free_len(&cb), CAP);
}

TEST_F(KqCircBufSmall, WriteExactlyFreeLengthFillsThenRefusesOneMore)
{
    auto data = seq(CAP, 1);
    ASSERT_EQ(kq_circ_buf_write(&cb, data.data(), CAP), PJ_SUCCESS);
    EXPECT_EQ(cb.used, CAP);
    EXPECT_EQ(kq_circ_buf_free_len(&cb), 0u);

    pj_uint8_t one = 0x55;
    // The refusal must leave the count, the read position and the stored bytes untouched.
    EXPECT_EQ(kq_circ_buf_write(&cb, &one, 1), PJ_ETOOBIG);
    EXPECT_EQ(cb.used, CAP);
    EXPECT_EQ(cb.read_pos, storage);
    EXPECT_EQ(memcmp(storage, data.data(), CAP), 0);
}

TEST_F(KqCircBufSmall, WriteAcrossTheEndIsSplitAndPeekedInOrder)
{
    // Leaves one byte at storage[12] with the write position at 13, so a 10-byte write puts 3
    // bytes in 13..15 and 7 in 0..6.
    load(12, {0x7F});  // write position 13: 3 bytes to the end
    auto data = seq(10, 0x30);
    ASSERT_EQ(kq_circ_buf_write(&cb, data.data(), 10), PJ_SUCCESS);
    EXPECT_EQ(cb.used, 11u);
    EXPECT_EQ(storage[12], 0x7F);
    EXPECT_EQ(memcmp(storage + 13, data.data(), 3), 0);
    EXPECT_EQ(memcmp(storage, data.data() + 3, 7), 0);

    // Every window of the stored bytes comes back in order.
    data.insert(data.begin(), 0x7F);
    for (pj_uint32_t off = 0; off <= 11; ++off) {
        for (pj_uint32_t len = 0; off + len <= 11; ++len) {
            // One extra sentinel byte past len catches a peek that copies more than asked.
            std::vector<pj_uint8_t> out(len + 1, 0xCC);
            ASSERT_EQ(kq_circ_buf_peek(&cb, off, len, out.data()), PJ_SUCCESS) << off << "+" << len;
            EXPECT_EQ(memcmp(out.data(), data.data() + off, len), 0) << off << "+" << len;
            EXPECT_EQ(out[len], 0xCC);
        }
    }
    EXPECT_EQ(cb.used, 11u);
    EXPECT_EQ(rpos(), 12u);
}

TEST_F(KqCircBufSmall, PeekUpToUsedSucceedsOneMoreIsRefused)
{
    auto data = seq(9, 0x60);
    load(10, data);  // 6 bytes at the end, 3 at the start

    // Nine bytes are stored. An offset equal to used is accepted only with zero length, and one
    // past it is refused. The 0xFFFFFFFF rows would wrap to a small sum in 32-bit arithmetic and
    // must still be refused.
    struct { pj_uint32_t off, len; pj_status_t st; } cases[] = {
        {0, 9, PJ_SUCCESS}, {0, 10, PJ_ETOOBIG}, {5, 4, PJ_SUCCESS}, {5, 5, PJ_ETOOBIG},
        {9, 0, PJ_SUCCESS}, {9, 1, PJ_ETOOBIG},  {10, 0, PJ_ETOOBIG},
        {0xFFFFFFFFu, 1, PJ_ETOOBIG}, {1, 0xFFFFFFFFu, PJ_ETOOBIG},
    };
    for (auto &c : cases) {
        std::vector<pj_uint8_t> out(16, 0xCC);
        // A refused peek must leave the output untouched, so the whole buffer is compared with
        // this copy.
        std::vector<pj_uint8_t> before = out;
        pj_status_t st = kq_circ_buf_peek(&cb, c.off, c.len, out.data());
        EXPECT_EQ(st, c.st) << c.off << "+" << c.len;
        if (st != PJ_SUCCESS) {
            EXPECT_EQ(out, before) << "a refused peek copied something";
        } else {
            EXPECT_EQ(memcmp(out.data(), data.data() + c.off, c.len), 0);
        }
    }
    EXPECT_EQ(cb.used, 9u);
    EXPECT_EQ(rpos(), 10u);
}

TEST_F(KqCircBufSmall, ReadingEverythingReturnsToStart)
{
    auto data = seq(12, 0x10);
    // Reading all 12 makes the read cross the end of storage and then empty the ring.
    load(7, data);  // wraps: 9 at the end, 3 at the start
    std::vector<pj_uint8_t> out(12);
    ASSERT_EQ(kq_circ_buf_read(&cb, out.data(), 12), PJ_SUCCESS);
    EXPECT_EQ(out, data);
    EXPECT_EQ(cb.used, 0u);
    EXPECT_EQ(cb.read_pos, cb.buf);
}

TEST_F(KqCircBufSmall, RefusedReadConsumesNothing)
{
    auto data = seq(5, 1);
    ASSERT_EQ(kq_circ_buf_write(&cb, data.data(), 5), PJ_SUCCESS);
    pj_uint8_t out[8] = {0};
    EXPECT_EQ(kq_circ_buf_read(&cb, out, 6), PJ_ETOOBIG);
    EXPECT_EQ(cb.used, 5u);
    EXPECT_EQ(out[0], 0);
}

TEST_F(KqCircBufSmall, SkipTable)
{
    // Each row loads `stored` bytes at read position `start`, skips `skip`, and gives the expected
    // count and read offset. Skipping more than is stored empties the ring without an error, and a
    // read position reaching 16 becomes 0: for 14 + 2 the result is offset 0 with 4 bytes left.
    struct { pj_uint32_t start, stored, skip, used_after, rpos_after; } cases[] = {
        {0, 5, 2, 3, 2},
        {0, 5, 5, 0, 0},            // exactly used empties
        {3, 5, 6, 0, 0},            // more than stored empties
        {3, 5, 0xFFFFFFFFu, 0, 0},
        {14, 6, 1, 5, 15},
        {14, 6, 2, 4, 0},           // ends exactly at the end of the storage
        {14, 6, 3, 3, 1},
        {10, 10, 6, 4, 0},
        {5, 0, 0, 0, 0},            // empty buffer: back to the start
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " stored " << c.stored << " skip " << c.skip);
        // Reinitialises cb and storage so each row starts from an empty ring.
        SetUp();
        auto data = seq(c.stored, 0x40);
        load(c.start, data);
        EXPECT_EQ(kq_circ_buf_skip(&cb, c.skip), PJ_SUCCESS);
        EXPECT_EQ(cb.used, c.used_after);
        EXPECT_EQ(rpos(), c.rpos_after);
        // With bytes left, the skip was at most `stored`, so data + skip stays inside data.
        if (c.used_after > 0) {
            std::vector<pj_uint8_t> rest(c.used_after);
            ASSERT_EQ(kq_circ_buf_peek(&cb, 0, c.used_after, rest.data()), PJ_SUCCESS);
            EXPECT_EQ(memcmp(rest.data(), data.data() + c.skip, c.used_after), 0);
        }
    }
}

TEST_F(KqCircBufSmall, ReadEndingAtStorageEndLeavesReadPosAtBuf)
{
    // Filling all 16 bytes leaves the write position at the end, so after reading 10 the next 4
    // bytes go to storage[0..3].
    auto data = seq(CAP, 0);
    ASSERT_EQ(kq_circ_buf_write(&cb, data.data(), CAP), PJ_SUCCESS);
    pj_uint8_t out[CAP];
    ASSERT_EQ(kq_circ_buf_read(&cb, out, 10), PJ_SUCCESS);
    auto more = seq(4, 0x90);
    ASSERT_EQ(kq_circ_buf_write(&cb, more.data(), 4), PJ_SUCCESS);
    ASSERT_EQ(kq_circ_buf_read(&cb, out, 6), PJ_SUCCESS);  // bytes 10..15
    EXPECT_EQ(memcmp(out, data.data() + 10, 6), 0);
    // The read ended at storage[16] while 4 bytes remain, so read_pos wraps to buf even though the
    // ring is not empty.
    EXPECT_EQ(cb.read_pos, cb.buf);
    EXPECT_EQ(cb.used, 4u);
    ASSERT_EQ(kq_circ_buf_read(&cb, out, 4), PJ_SUCCESS);
    EXPECT_EQ(memcmp(out, more.data(), 4), 0);
}

TEST(KqCircBuf, FullSizeFillAndOverflow)
{
    std::vector<pj_uint8_t> storage(KQ_CIRC_BUF_SIZE);
    kq_circ_buf cb;
    kq_circ_buf_init(&cb, storage.data(), KQ_CIRC_BUF_SIZE);

    std::vector<pj_uint8_t> chunk(100000);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = (pj_uint8_t)(i * 7);
    ASSERT_EQ(kq_circ_buf_write(&cb, chunk.data(), 100000), PJ_SUCCESS);
    ASSERT_EQ(kq_circ_buf_skip(&cb, 60000), PJ_SUCCESS);
    pj_uint32_t free_len = kq_circ_buf_free_len(&cb);
    // After 100000 written and 60000 skipped, 40000 are stored from offset 60000 and the write
    // position is at 100000.
    EXPECT_EQ(free_len, KQ_CIRC_BUF_SIZE - 40000);
    EXPECT_EQ(kq_circ_buf_write(&cb, chunk.data(), free_len + 1), PJ_ETOOBIG);
    EXPECT_EQ(cb.used, 40000u);
    // This fills the ring only if KQ_CIRC_BUF_SIZE is 40000 + 91072 = 131072; the write runs 31072
    // bytes to the end of storage and 60000 from the start, up to the read position.
    ASSERT_EQ(kq_circ_buf_write(&cb, chunk.data(), 91072), PJ_SUCCESS);
    EXPECT_EQ(cb.used, KQ_CIRC_BUF_SIZE);
    pj_uint8_t one = 0;
    EXPECT_EQ(kq_circ_buf_write(&cb, &one, 1), PJ_ETOOBIG);

    std::vector<pj_uint8_t> out(KQ_CIRC_BUF_SIZE);
    ASSERT_EQ(kq_circ_buf_read(&cb, out.data(), KQ_CIRC_BUF_SIZE), PJ_SUCCESS);
    // The full read yields the 40000 kept bytes first, then the 91072 just written.
    EXPECT_EQ(memcmp(out.data(), chunk.data() + 60000, 40000), 0);
    EXPECT_EQ(memcmp(out.data() + 40000, chunk.data(), 91072), 0);
    EXPECT_EQ(cb.read_pos, cb.buf);
    EXPECT_EQ(cb.used, 0u);
}

// Random writes, peeks, reads and skips against a plain queue.
TEST(KqCircBuf, RandomSequencesMatchAQueue)
{
    for (pj_uint32_t cap : {1u, 7u, 64u, 1000u}) {
        SCOPED_TRACE(cap);
        std::vector<pj_uint8_t> storage(cap);
        kq_circ_buf cb;
        kq_circ_buf_init(&cb, storage.data(), cap);
        std::deque<pj_uint8_t> model;
        // Seeding from cap makes each capacity's sequence repeatable, so a failure can be
        // replayed.
        std::mt19937 rng(cap * 2654435761u);
        pj_uint8_t next = 0;

        for (int step = 0; step < 20000; ++step) {
            // Lengths run to cap + 2, so writes, peeks and reads sometimes exceed what could ever
            // fit and must be refused.
            std::uniform_int_distribution<pj_uint32_t> any_len(0, cap + 2);
            pj_uint32_t len = any_len(rng);
            unsigned op = rng() % 4;
            switch (op) {
            case 0: {
                std::vector<pj_uint8_t> src(len);
                for (auto &b : src)
                    b = next++;
                bool fits = len <= cap - model.size();
                ASSERT_EQ(kq_circ_buf_write(&cb, src.data(), len), fits ? PJ_SUCCESS : PJ_ETOOBIG);
                // On refusal the counter is rewound, keeping the stored bytes a gapless run of
                // values.
                if (fits)
                    model.insert(model.end(), src.begin(), src.end());
                else
                    next -= (pj_uint8_t)len;
                break;
            }
            case 1: {
                pj_uint32_t off = any_len(rng);
                std::vector<pj_uint8_t> out(len);
                bool fits = (size_t)off + len <= model.size();
                ASSERT_EQ(kq_circ_buf_peek(&cb, off, len, out.data()), fits ? PJ_SUCCESS : PJ_ETOOBIG);
                if (fits) {
                    ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin() + off));
                }
                break;
            }
            case 2: {
                std::vector<pj_uint8_t> out(len);
                bool fits = len <= model.size();
                ASSERT_EQ(kq_circ_buf_read(&cb, out.data(), len), fits ? PJ_SUCCESS : PJ_ETOOBIG);
                if (fits) {
                    ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
                    model.erase(model.begin(), model.begin() + len);
                }
                break;
            }
            default:
                // Skip succeeds for any length; the model drops at most what it holds, matching
                // the clamping checked in SkipTable.
                ASSERT_EQ(kq_circ_buf_skip(&cb, len), PJ_SUCCESS);
                model.erase(model.begin(), model.begin() + std::min<size_t>(len, model.size()));
                break;
            }
            ASSERT_EQ(cb.used, model.size());
            ASSERT_EQ(kq_circ_buf_free_len(&cb), cap - model.size());
            // After every step the read position must point inside storage, never at buf + cap.
            ASSERT_GE(cb.read_pos, cb.buf);
            ASSERT_LT(cb.read_pos, cb.buf + cap);
            // Every consume that empties the ring sends it back to the start.
            if (model.empty()) {
                ASSERT_EQ(cb.read_pos, cb.buf) << "op " << op;
            }
        }
    }
}

}  // namespace
