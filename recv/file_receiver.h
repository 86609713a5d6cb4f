// The server side of the upload protocol on one connection: cuts received
// bytes into messages, answers file-begins with the resume offset, gathers
// data in a write buffer appended to NAME.tmp, and renames it to NAME at
// the end of each file.
#pragma once

#include "base/pjlib.h"
#include "conn/conn_module_mgr.h"
#include "conn/kq_circ_buf.h"
#include "conn/msg_header.h"
#include "recv/recv_file.h"

// What the connection does with data messages.
enum recv_file_state {
    RECV_FILE_NONE = 0,   // no current file: data is answered with -1
    RECV_FILE_OPEN = 1,   // receiving file_path
    RECV_FILE_BROKEN = 2  // a data message was lost: no rename until the next file-begin
};

struct recv_file_ctx {
    pj_oshandle_t fd;
    pj_pool_t *pool;
    kq_circ_buf *rx_ring;
    conn_module *conn;
    pj_uint8_t *msg_buf;
    pj_uint32_t msg_buf_size;
    pj_uint8_t *wr_buf;
    pj_uint32_t wr_buf_size;
    pj_uint32_t wr_fill;
    char file_path[RECV_FILE_PATH_SIZE];  // NAME, UTF-8
    char save_root[RECV_FILE_PATH_SIZE];  // joined with exactly one '/'
    pj_uint64_t rate_bytes;               // 64 bits: loopback passes 4 GB in 2 s
    pj_uint32_t rate_tick;
    pj_uint32_t rate;
    pj_uint32_t idle_tick;
    pj_int32_t idle_count;

    // Receiver state beyond the basic record.
    int rate_sampled;                      // 0 until the first sample
    int dead;                              // set on failure: every later chunk is dropped
    int state;                             // recv_file_state
    pj_uint32_t skip_left;                 // bytes of an over-long message still to drop
    char tmp_path[RECV_FILE_PATH_SIZE];    // NAME.tmp
    pj_off_t tmp_size;                     // size of NAME.tmp as far as this connection wrote it
    pj_status_t rename_status;             // of the last end of file
    int name_entry;                        // name_table entry owned, -1 none
    pj_int32_t conn_id;                    // slot id and generation of the connection
    pj_uint32_t conn_gen;
    char abs_root[RECV_FILE_PATH_SIZE];    // absolute form of save_root
    char charset[32];                      // device encoding of names with param != 2; "" = UTF-8
};

// Builds a context with its buffers in pool (logs its own failure lines).
// save_root may be null or empty; charset null or empty means UTF-8.
pj_status_t recv_file_ctx_create(pj_pool_t *pool, conn_module *conn, const char *save_root,
                                 const char *charset, recv_file_ctx **out);

// The connection's on_rx_data: 0 when the chunk was taken, -1 when the
// connection is closed, PJ_EBUG without ring or with len 0.
int on_rx_data(void *reserved, void *user_data, const void *data, pj_ssize_t len);
pj_status_t write_data_to_file(recv_file_ctx *ctx, const void *data, pj_uint32_t len);
// Checks a UTF-8 name in place (size bytes); PJ_EINVAL when it is not UTF-8.
pj_status_t utf8_name_to_ansi(char *name, int size);
// Converts a name in the device's encoding to UTF-8 in place.
pj_status_t device_name_to_utf8(char *name, int size, const char *charset);
pj_status_t send_file_begin_ack(recv_file_ctx *ctx, pj_uint32_t file_id, pj_int64_t offset);
pj_status_t send_file_data_ack(recv_file_ctx *ctx, pj_uint32_t file_id, pj_int32_t status);
// Gives up the name owned by the connection (connection end).
void recv_file_release_name(recv_file_ctx *ctx);
// Marks the connection dead and asks the manager to end it.
void recv_file_kill(recv_file_ctx *ctx);
// When a newer connection took this one's name over: ends this connection
// and returns PJ_TRUE.
pj_bool_t recv_file_check_evicted(recv_file_ctx *ctx);

// Service side (recv_file.cpp): the connection manager's hooks, the rate
// meter and event delivery.
pj_status_t recv_file_on_accept(conn_module *conn, void *user_data);
int recv_file_on_close(void *cb, void *user_data);
int recv_file_on_idle(void *cb, void *user_data);
void recv_file_rate_update(recv_file_ctx *ctx, int interval, pj_uint32_t bytes);
void recv_file_raise_event(recv_file_ctx *ctx, int event);
