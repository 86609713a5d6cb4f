/*
 * Exercises the message-header routines: the 32-bit and 64-bit stream lengths, the stream and
 * datagram acceptance checks, little-endian encode and decode of the 40-byte header with its
 * integer helpers, and msg_header_fill for short replies. Headers are built in memory by
 * make_header and passed straight to the functions. Table-driven cases are tagged per entry
 * through SCOPED_TRACE. The wire and fill tests decode what they encoded, so each pair is checked
 * in both directions.
 */
#include "conn/msg_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

msg_header make_header(pj_uint32_t fixed_len, pj_uint32_t word_count, pj_uint32_t payload_len)
{
    msg_header h;
    // Zeroing first leaves every field not set below at 0, including cmd, param and the reserved
    // words, so the length rules see only the three sizes.
    memset(&h, 0, sizeof(h));
    h.magic = MSG_MAGIC;
    h.fixed_len = fixed_len;
    h.word_count = word_count;
    h.payload_len = payload_len;
    return h;
}

struct stream_case {
    pj_uint32_t fixed_len, word_count, payload_len;
    pj_uint32_t len32;
    pj_uint64_t len64;
    bool ok;
};

TEST(MsgHeader, StreamRule)
{
    // Each length is fixed_len + 4 * word_count + payload_len, once wrapped to 32 bits and once in
    // 64 bits; e.g. 48 + 4 * 2 + 100 = 156. In this table ok holds only where fixed_len is at
    // least 40 and the two sums agree. The all-ones row gives 6 * 0xFFFFFFFF = 0x5FFFFFFFA, whose
    // low 32 bits are 0xFFFFFFFA.
    const stream_case cases[] = {
        {40, 0, 0, 40, 40, true},
        {48, 2, 100, 156, 156, true},
        {56, 0, 0, 56, 56, true},
        {39, 0, 1, 40, 40, false},             // fixed body shorter than the header
        {0, 10, 0, 40, 40, false},
        {40, 0, 0xFFFFFFD7u, 0xFFFFFFFFu, 0xFFFFFFFFull, true},  // largest that fits
        {40, 0, 0xFFFFFFD8u, 0u, 0x100000000ull, false},         // wraps to 0
        {40, 0x40000000u, 0, 40, 0x100000028ull, false},         // 4 * words wraps
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFAu, 0x5FFFFFFFAull, false},
    };
    for (const stream_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fixed_len << "/" << c.word_count << "/" << c.payload_len);
        msg_header h = make_header(c.fixed_len, c.word_count, c.payload_len);
        EXPECT_EQ(msg_header_stream_len(&h), c.len32);
        EXPECT_EQ(msg_header_stream_len64(&h), c.len64);
        // The double negation turns the int result into a bool so it compares with ok.
        EXPECT_EQ(!!msg_header_stream_ok(&h), c.ok);
    }
}

TEST(MsgHeader, PayloadFollowsFixedBodyAndWords)
{
    msg_header h = make_header(48, 2, 100);
    // The payload starts after the fixed body and the 4-byte words: 48 + 4 * 2 = 56, and 100
    // payload bytes then end the message at 156.
    EXPECT_EQ(h.fixed_len + 4 * h.word_count, 56u);
    EXPECT_EQ(msg_header_stream_len(&h), 156u);
}

struct datagram_case {
    pj_uint32_t fixed_len, word_count, payload_len;
    pj_ssize_t len;
    bool ok;
};

TEST(MsgHeader, DatagramRule)
{
    // Here the received length must equal 40 + 4 * word_count + payload_len taken in 32 bits,
    // whatever fixed_len says; e.g. 12345/1/3 needs 40 + 4 + 3 = 47. A negative or zero length
    // never passes in these cases.
    const datagram_case cases[] = {
        {40, 0, 0, 40, true},
        {40, 0, 0, 39, false},
        {0, 0, 0, 39, false},
        {40, 1, 0, 44, true},
        {40, 0, 0, 44, false},
        {40, 0, 4, 44, true},
        {0, 0, 0, 40, true},            // fixed_len plays no part
        {0xFFFFFFFFu, 0, 0, 40, true},
        {12345, 1, 3, 47, true},
        {40, 0, 0, -1, false},
        {40, 0, 0, 0, false},
        {40, 0x40000000u, 0, 40, true},  // the sum is taken in 32 bits
    };
    for (const datagram_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fixed_len << "/" << c.word_count << "/" << c.payload_len
                                        << " len " << c.len);
        msg_header h = make_header(c.fixed_len, c.word_count, c.payload_len);
        EXPECT_EQ(!!msg_header_datagram_ok(&h, c.len), c.ok);
    }
}

TEST(MsgHeader, WireLayoutIsLittleEndian)
{
    msg_header h;
    h.magic = MSG_MAGIC;
    // Distinct byte values in the reserved words show both where each field sits and that its
    // bytes are not swapped.
    h.reserved1 = 0x04030201u;
    h.cmd = CMD_SET_VALID_DURATION;
    h.reserved2 = 0;
    h.param = -2;
    h.reserved3 = 0;
    h.reserved4 = 0xA1B2C3D4u;
    h.fixed_len = 0x11223344u;
    h.word_count = 7;
    h.payload_len = 0x00010000u;

    unsigned char wire[MSG_HEADER_LEN];
    msg_header_encode(&h, wire);
    // Byte offsets are magic 0, reserved1 4, cmd 8, reserved2 12, param 16, reserved3 20,
    // reserved4 24, fixed_len 28, word_count 32 and payload_len 36. Each 32-bit field goes least
    // significant byte first, so param -2 becomes FE FF FF FF.
    const unsigned char expect[MSG_HEADER_LEN] = {
        'D',  'M',  'C',  'C',  0x01, 0x02, 0x03, 0x04, 0x01, 0x01, 0x00, 0x00, 0, 0, 0, 0,
        0xFE, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0xD4, 0xC3, 0xB2, 0xA1, 0x44, 0x33, 0x22, 0x11,
        0x07, 0,    0,    0,    0x00, 0x00, 0x01, 0x00,
    };
    EXPECT_EQ(memcmp(wire, expect, sizeof(expect)), 0);

    msg_header back;
    msg_header_decode(wire, &back);
    // reserved2 and reserved3 are zero on both sides and are not compared.
    EXPECT_EQ(back.magic, MSG_MAGIC);
    EXPECT_EQ(back.reserved1, h.reserved1);
    EXPECT_EQ(back.cmd, CMD_SET_VALID_DURATION);
    EXPECT_EQ(back.param, -2);
    EXPECT_EQ(back.reserved4, h.reserved4);
    EXPECT_EQ(back.fixed_len, h.fixed_len);
    EXPECT_EQ(back.word_count, 7u);
    EXPECT_EQ(back.payload_len, 0x00010000u);
}

TEST(MsgHeader, IntegerHelpers)
{
    unsigned char b[8];
    // Least significant byte first, so 0x0102030405060708 is stored as 08 07 06 05 04 03 02 01.
    msg_put_u64(b, 0x0102030405060708ull);
    const unsigned char e64[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(b, e64, 8), 0);
    EXPECT_EQ(msg_get_u64(b), 0x0102030405060708ull);
    // All ones checks that the top bit survives the round trip.
    msg_put_u64(b, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(msg_get_u64(b), 0xFFFFFFFFFFFFFFFFull);

    msg_put_u32(b + 1, 0xDEADBEEFu);  // unaligned on purpose
    const unsigned char e32[4] = {0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(memcmp(b + 1, e32, 4), 0);
    EXPECT_EQ(msg_get_u32(b + 1), 0xDEADBEEFu);
}

struct ack_case {
    pj_int32_t cmd;
    pj_uint32_t total_len;
    unsigned char cmd_byte;
    unsigned char len_byte;
};

TEST(MsgHeader, FillRepliesZeroesEverythingButMagicCmdAndLength)
{
    const ack_case cases[] = {
        {CMD_FILE_BEGIN_ACK, 56, 0x02, 0x38},
        {CMD_FILE_DATA_ACK, 48, 0x04, 0x30},
        {CMD_FILE_BEGIN, 40, 0x01, 0x28},
    };
    for (const ack_case &c : cases) {
        SCOPED_TRACE(c.cmd);
        // Eight guard bytes of 0xAA after total_len show whether fill writes past the message.
        std::vector<unsigned char> msg(c.total_len + 8, 0xAA);
        msg_header_fill(msg.data(), c.cmd, c.total_len);

        // The expected image is all zeros except the four magic bytes, the low cmd byte at offset
        // 8 and the low byte of total_len at offset 28, the fixed_len field. Every total_len here
        // is below 256, so the higher bytes stay 0.
        std::vector<unsigned char> expect(c.total_len, 0);
        const unsigned char head[12] = {0x44, 0x4D, 0x43, 0x43, 0, 0, 0, 0, c.cmd_byte, 0, 0, 0};
        memcpy(expect.data(), head, sizeof(head));
        expect[28] = c.len_byte;
        EXPECT_EQ(memcmp(msg.data(), expect.data(), c.total_len), 0);
        // Nothing beyond the message is touched.
        for (size_t i = c.total_len; i < msg.size(); ++i)
            EXPECT_EQ(msg[i], 0xAA) << "byte " << i;

        msg_header h;
        msg_header_decode(msg.data(), &h);
        EXPECT_EQ(h.magic, MSG_MAGIC);
        EXPECT_EQ(h.cmd, c.cmd);
        EXPECT_EQ(h.fixed_len, c.total_len);
        EXPECT_EQ(h.word_count, 0u);
        EXPECT_EQ(h.payload_len, 0u);
        EXPECT_EQ(h.param, 0);
        // With no words and no payload, the stream length is just fixed_len, which is the
        // total_len that was asked for.
        EXPECT_EQ(msg_header_stream_len(&h), c.total_len);
    }
}

}  // namespace
