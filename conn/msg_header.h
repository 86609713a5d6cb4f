// The 40-byte header at the start of every message on both ports.
// All fields are little-endian on the wire.
#pragma once

#include "base/pj_types.h"

#define MSG_MAGIC 0x43434D44u  // "DMCC" read as a little-endian integer
#define MSG_HEADER_LEN 40

enum {
    CMD_FILE_BEGIN = 1,
    CMD_FILE_BEGIN_ACK = 2,
    CMD_FILE_DATA = 3,
    CMD_FILE_DATA_ACK = 4,
    CMD_SET_VALID_DURATION = 257,
};

// Host view of the header; use msg_header_decode/encode to move it to and
// from wire bytes.
struct msg_header {
    pj_uint32_t magic;
    pj_uint32_t reserved1;
    pj_int32_t cmd;
    pj_uint32_t reserved2;
    pj_int32_t param;
    pj_uint32_t reserved3;
    pj_uint32_t reserved4;
    pj_uint32_t fixed_len;
    pj_uint32_t word_count;
    pj_uint32_t payload_len;
};

// Little-endian helpers for message bodies.
pj_uint32_t msg_get_u32(const void *p);
pj_uint64_t msg_get_u64(const void *p);
void msg_put_u32(void *p, pj_uint32_t v);
void msg_put_u64(void *p, pj_uint64_t v);

void msg_header_decode(const void *wire, msg_header *hdr);
void msg_header_encode(const msg_header *hdr, void *wire);

// Stream rule: fixed_len + 4 * word_count + payload_len, in unsigned 32 bits.
pj_uint32_t msg_header_stream_len(const msg_header *hdr);
// The same sum in 64 bits, for checking that it is well formed.
pj_uint64_t msg_header_stream_len64(const msg_header *hdr);
// Well-formed upload header: fixed_len >= 40, total >= 40 and fits 32 bits.
pj_bool_t msg_header_stream_ok(const msg_header *hdr);
// Datagram rule: len >= 40 and len == 40 + 4 * word_count + payload_len (32 bits).
pj_bool_t msg_header_datagram_ok(const msg_header *hdr, pj_ssize_t len);

// Outgoing header: zeroes the whole message of total_len bytes, then sets
// magic, cmd and fixed_len = total_len.
void msg_header_fill(void *msg, pj_int32_t cmd, pj_uint32_t total_len);
