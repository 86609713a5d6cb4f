// The 40-byte message header: wire layout, the two length rules and the
// headers of outgoing replies. Integers travel little-endian on any host.
#include "conn/msg_header.h"

#include <cstring>

// Byte offsets of the ten 32-bit fields in the 40-byte wire header; each is 4 past the previous
// one, so OFF_PAYLOAD_LEN + 4 equals MSG_HEADER_LEN.
enum {
    OFF_MAGIC = 0,
    OFF_RESERVED1 = 4,
    OFF_CMD = 8,
    OFF_RESERVED2 = 12,
    OFF_PARAM = 16,
    OFF_RESERVED3 = 20,
    OFF_RESERVED4 = 24,
    OFF_FIXED_LEN = 28,
    OFF_WORD_COUNT = 32,
    OFF_PAYLOAD_LEN = 36,
};

// Builds the value from single bytes, so the result depends neither on host byte order nor on p
// being aligned; bytes 01 00 00 00 give 1.
pj_uint32_t msg_get_u32(const void *p)
{
    const pj_uint8_t *b = (const pj_uint8_t *)p;
    return (pj_uint32_t)b[0] | ((pj_uint32_t)b[1] << 8) | ((pj_uint32_t)b[2] << 16) |
           ((pj_uint32_t)b[3] << 24);
}

// The low word comes first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
pj_uint64_t msg_get_u64(const void *p)
{
    const pj_uint8_t *b = (const pj_uint8_t *)p;
    return (pj_uint64_t)msg_get_u32(b) | ((pj_uint64_t)msg_get_u32(b + 4) << 32);
}

void msg_put_u32(void *p, pj_uint32_t v)
{
    pj_uint8_t *b = (pj_uint8_t *)p;
    b[0] = (pj_uint8_t)v;
    b[1] = (pj_uint8_t)(v >> 8);
    b[2] = (pj_uint8_t)(v >> 16);
    b[3] = (pj_uint8_t)(v >> 24);
}

void msg_put_u64(void *p, pj_uint64_t v)
{
    pj_uint8_t *b = (pj_uint8_t *)p;
    msg_put_u32(b, (pj_uint32_t)v);
    msg_put_u32(b + 4, (pj_uint32_t)(v >> 32));
}

// Always reads exactly MSG_HEADER_LEN bytes from wire, so the caller must have checked that many
// exist. Signed fields take the unsigned word's bits, so FF FF FF FF in the param slot decodes as
// -1.
void msg_header_decode(const void *wire, msg_header *hdr)
{
    const pj_uint8_t *b = (const pj_uint8_t *)wire;
    hdr->magic = msg_get_u32(b + OFF_MAGIC);
    hdr->reserved1 = msg_get_u32(b + OFF_RESERVED1);
    hdr->cmd = (pj_int32_t)msg_get_u32(b + OFF_CMD);
    hdr->reserved2 = msg_get_u32(b + OFF_RESERVED2);
    hdr->param = (pj_int32_t)msg_get_u32(b + OFF_PARAM);
    hdr->reserved3 = msg_get_u32(b + OFF_RESERVED3);
    hdr->reserved4 = msg_get_u32(b + OFF_RESERVED4);
    hdr->fixed_len = msg_get_u32(b + OFF_FIXED_LEN);
    hdr->word_count = msg_get_u32(b + OFF_WORD_COUNT);
    hdr->payload_len = msg_get_u32(b + OFF_PAYLOAD_LEN);
}

void msg_header_encode(const msg_header *hdr, void *wire)
{
    pj_uint8_t *b = (pj_uint8_t *)wire;
    msg_put_u32(b + OFF_MAGIC, hdr->magic);
    msg_put_u32(b + OFF_RESERVED1, hdr->reserved1);
    msg_put_u32(b + OFF_CMD, (pj_uint32_t)hdr->cmd);
    msg_put_u32(b + OFF_RESERVED2, hdr->reserved2);
    msg_put_u32(b + OFF_PARAM, (pj_uint32_t)hdr->param);
    msg_put_u32(b + OFF_RESERVED3, hdr->reserved3);
    msg_put_u32(b + OFF_RESERVED4, hdr->reserved4);
    msg_put_u32(b + OFF_FIXED_LEN, hdr->fixed_len);
    msg_put_u32(b + OFF_WORD_COUNT, hdr->word_count);
    msg_put_u32(b + OFF_PAYLOAD_LEN, hdr->payload_len);
}

pj_uint32_t msg_header_stream_len(const msg_header *hdr)
{
    // The sum is unsigned 32-bit: fixed_len 40, word_count 2 and payload_len 100 give 40 + 8 + 100
    // = 148, and sums of 2^32 or more wrap.
    return hdr->fixed_len + 4u * hdr->word_count + hdr->payload_len;
}

pj_uint64_t msg_header_stream_len64(const msg_header *hdr)
{
    return (pj_uint64_t)hdr->fixed_len + 4ull * hdr->word_count + hdr->payload_len;
}

// Rejects a fixed part shorter than the header itself, and the 64-bit total rejects any sum of
// 2^32 or more that msg_header_stream_len would wrap.
pj_bool_t msg_header_stream_ok(const msg_header *hdr)
{
    pj_uint64_t total = msg_header_stream_len64(hdr);
    if (hdr->fixed_len < MSG_HEADER_LEN)
        return PJ_FALSE;
    return total >= MSG_HEADER_LEN && total <= 0xFFFFFFFFull;
}

// Unlike the stream rule, this one ignores fixed_len and counts the header as 40 bytes; with
// word_count 3 and payload_len 8, only a 60-byte datagram passes.
pj_bool_t msg_header_datagram_ok(const msg_header *hdr, pj_ssize_t len)
{
    // The sum wraps in 32 bits on purpose: that is the rule devices rely on.
    pj_uint32_t expect = (pj_uint32_t)MSG_HEADER_LEN + 4u * hdr->word_count + hdr->payload_len;
    if (len < MSG_HEADER_LEN)
        return PJ_FALSE;
    // Both sides are widened, so a pj_ssize_t above 32 bits cannot match a wrapped expect by
    // truncation.
    return (pj_uint64_t)len == (pj_uint64_t)expect;
}

void msg_header_fill(void *msg, pj_int32_t cmd, pj_uint32_t total_len)
{
    pj_uint8_t *b = (pj_uint8_t *)msg;
    // Clearing all total_len bytes sends every reserved field, word_count and payload_len of the
    // reply as zero.
    memset(b, 0, total_len);
    // A buffer shorter than a header cannot carry one.
    if (total_len < MSG_HEADER_LEN)
        return;
    memcpy(b + OFF_MAGIC, "DMCC", 4);
    msg_put_u32(b + OFF_CMD, (pj_uint32_t)cmd);
    msg_put_u32(b + OFF_FIXED_LEN, total_len);
}
