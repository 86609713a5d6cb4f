// Fixed-size circular byte buffer that a connection's receive thread uses to
// cut its byte stream into messages. Every operation copies at most twice.
#include "conn/kq_circ_buf.h"

#include "base/pj_types.h"

#include <cstring>

void kq_circ_buf_init(kq_circ_buf *cb, pj_uint8_t *storage, pj_uint32_t capacity)
{
    cb->buf = storage;
    cb->read_pos = storage;
    cb->capacity = capacity;
    cb->used = 0;
}

pj_uint32_t kq_circ_buf_free_len(const kq_circ_buf *cb)
{
    return cb->capacity - cb->used;
}

// Drops the n oldest bytes; an emptied buffer starts over at buf.
static void kq_circ_buf_consume(kq_circ_buf *cb, pj_uint32_t n)
{
    if (n < cb->used) {
        pj_uint32_t r = (pj_uint32_t)(cb->read_pos - cb->buf) + n;
        if (r >= cb->capacity)
            r -= cb->capacity;
        cb->read_pos = cb->buf + r;
        cb->used -= n;
    } else {
        cb->read_pos = cb->buf;
        cb->used = 0;
    }
}

pj_status_t kq_circ_buf_write(kq_circ_buf *cb, const void *src, pj_uint32_t len)
{
    pj_uint32_t free_len = kq_circ_buf_free_len(cb);
    if (len > free_len)
        return PJ_ETOOBIG;
    if (len == 0)
        return PJ_SUCCESS;

    // Offsets rather than pointers: read_pos + used may lie past the end.
    pj_uint32_t w = (pj_uint32_t)(cb->read_pos - cb->buf) + cb->used;
    if (w >= cb->capacity)
        w -= cb->capacity;
    pj_uint32_t first = free_len;
    if ((pj_uint64_t)w + free_len > cb->capacity)
        first = cb->capacity - w;

    const pj_uint8_t *s = (const pj_uint8_t *)src;
    if (len <= first) {
        memcpy(cb->buf + w, s, len);
    } else {
        memcpy(cb->buf + w, s, first);
        memcpy(cb->buf, s + first, len - first);
    }
    cb->used += len;
    return PJ_SUCCESS;
}

pj_status_t kq_circ_buf_peek(const kq_circ_buf *cb, pj_uint32_t offset, pj_uint32_t len, void *dst)
{
    if ((pj_uint64_t)offset + len > cb->used)
        return PJ_ETOOBIG;
    if (len == 0)
        return PJ_SUCCESS;

    pj_uint32_t r = (pj_uint32_t)(cb->read_pos - cb->buf);
    // Stored bytes that run from read_pos without wrapping.
    pj_uint32_t contig = cb->used;
    if ((pj_uint64_t)r + cb->used > cb->capacity)
        contig = cb->capacity - r;

    pj_uint8_t *d = (pj_uint8_t *)dst;
    if (offset < contig) {
        pj_uint32_t k = contig - offset;
        if (k > len)
            k = len;
        memcpy(d, cb->read_pos + offset, k);
        if (k < len)
            memcpy(d + k, cb->buf, len - k);
    } else {
        memcpy(d, cb->buf + (offset - contig), len);
    }
    return PJ_SUCCESS;
}

pj_status_t kq_circ_buf_read(kq_circ_buf *cb, void *dst, pj_uint32_t len)
{
    pj_status_t status = kq_circ_buf_peek(cb, 0, len, dst);
    if (status != PJ_SUCCESS)
        return status;
    kq_circ_buf_consume(cb, len);
    return PJ_SUCCESS;
}

pj_status_t kq_circ_buf_skip(kq_circ_buf *cb, pj_uint32_t count)
{
    kq_circ_buf_consume(cb, count);
    return PJ_SUCCESS;
}
