// The receive ring buffer of an upload connection.
#pragma once

#include "base/pj_types.h"

#define KQ_CIRC_BUF_SIZE 131072u

struct kq_circ_buf {
    pj_uint8_t *buf;
    pj_uint32_t capacity;
    pj_uint8_t *read_pos;
    pj_uint32_t used;
};

// Sets up a ring over storage of capacity bytes (storage is not cleared).
void kq_circ_buf_init(kq_circ_buf *cb, pj_uint8_t *storage, pj_uint32_t capacity);
pj_status_t kq_circ_buf_write(kq_circ_buf *cb, const void *src, pj_uint32_t len);
pj_status_t kq_circ_buf_peek(const kq_circ_buf *cb, pj_uint32_t offset, pj_uint32_t len, void *dst);
pj_status_t kq_circ_buf_read(kq_circ_buf *cb, void *dst, pj_uint32_t len);
pj_status_t kq_circ_buf_skip(kq_circ_buf *cb, pj_uint32_t count);
pj_uint32_t kq_circ_buf_free_len(const kq_circ_buf *cb);
