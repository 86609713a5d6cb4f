/*
 * Receives uploaded files on one connection. on_rx_data hands each chunk to consume, which cuts it
 * into messages; whole messages are handled where they lie, and a partial message waits in the
 * ring or is assembled in msg_buf. A file-begin checks and converts the name, builds NAME and
 * NAME.tmp, claims the name in the shared name table, picks a resume offset from what is on disk
 * and acknowledges it. Data gathers in wr_buf, which flush_wr_buf appends to NAME.tmp, and an
 * empty data message flushes, renames NAME.tmp to NAME and frees the name. File operations run
 * between name_table_begin_io and name_table_end_io, and recv_file_kill sets dead, which every
 * path checks before going on.
 */
#include "recv/file_receiver.h"

#include "platform/codepage.h"
#include "recv/name_table.h"
#include "recv/recv_msg.h"
#include "recv/recv_path.h"
#include "util/path_util.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#define THIS_FILE "recv_file"

namespace {

// A name fit for a log line: control bytes, and every non-ASCII byte of a
// name that is not UTF-8, as \xNN.
const char *printable_name(const char *name, size_t max, char *out, size_t size) {
    size_t n = strnlen(name, max);
    // One check covers the whole name: in valid UTF-8 the high bytes are kept, otherwise every
    // high byte is escaped.
    bool utf8 = codepage_valid_utf8(name, n) != 0;
    size_t o = 0;
    // The test o + 5 < size keeps room for one 4-byte escape plus the NUL, so a long name is cut
    // short rather than overrun. Example: with size 12, two escapes fit (o goes 0, 4, 8) and the
    // third is not written, since 8 + 5 is not below 12.
    for (size_t i = 0; i < n && o + 5 < size; ++i) {
        unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
            std::snprintf(out + o, size - o, "\\x%02x", c);
            o += 4;
        } else {
            out[o++] = (char)c;
        }
    }
    out[o] = '\0';
    return out;
}

// True when no byte of s[0..n) has the high bit set; an empty range counts as ASCII.
bool is_ascii(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if ((unsigned char)s[i] >= 0x80)
            return false;
    return true;
}

// Null, empty, "UTF-8" and "UTF8", in any letter case, all mean UTF-8.
bool charset_is_utf8(const char *cs) {
    return cs == nullptr || cs[0] == '\0' || strcasecmp(cs, "UTF-8") == 0 ||
           strcasecmp(cs, "UTF8") == 0;
}

// What lies at a path, without following a final link; size for files.
pj_file_kind file_lstat(const char *path, pj_off_t *size) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? PJ_FILE_NONE : PJ_FILE_ERROR;
    // A symbolic link is PJ_FILE_OTHER, because lstat does not follow it. size is written only for
    // regular files.
    if (!S_ISREG(st.st_mode))
        return PJ_FILE_OTHER;
    *size = (pj_off_t)st.st_size;
    return PJ_FILE_REGULAR;
}

// Returns -1 so that receive paths can end with return on_failed(...).
int on_failed(recv_file_ctx *ctx, pj_status_t status) {
    PJ_LOG(1, (THIS_FILE, "[on_failed]: on_receive failed, status:%d", status));
    recv_file_kill(ctx);
    return -1;
}

// The name was taken over by a newer connection: what is held for it is
// dropped and this connection ends.
void lost_name(recv_file_ctx *ctx) {
    PJ_LOG(3, (THIS_FILE, "the file is taken over by another connection, file:%s",
               ctx->file_path));
    // Buffered bytes are dropped unwritten. name_entry is cleared so that recv_file_kill does not
    // try to release an entry that now belongs to the newer connection.
    ctx->wr_fill = 0;
    ctx->name_entry = -1;
    recv_file_kill(ctx);
}

void refuse(recv_file_ctx *ctx, const char *reason, const char *name) {
    // The name is escaped only when level-2 lines are logged, because the buffer and the escaping
    // cost something on every refusal.
    if (pj_log_get_level() >= 2) {
        char shown[RECV_FILE_PATH_SIZE * 4];
        printable_name(name, FILE_BEGIN_NAME_SIZE, shown, sizeof shown);
        pj_log_2(THIS_FILE, "refuse the file (%s), file:%s", reason, shown);
    }
    // A refusal ends the whole connection, not just this file.
    recv_file_kill(ctx);
}

// Appends wr_buf to NAME.tmp. On a failed write NAME.tmp is cut back to
// what it held before, so that a retried flush cannot repeat bytes.
pj_status_t flush_wr_buf(recv_file_ctx *ctx) {
    // Each flush opens, writes and closes NAME.tmp itself, so any handle left open is closed
    // first.
    if (ctx->fd != nullptr) {
        pj_file_close(ctx->fd);
        ctx->fd = nullptr;
    }
    // From here until name_table_end_io the entry is busy, so a connection claiming the same name
    // waits instead of taking it mid-write. Each return after this check calls end_io.
    if (!name_table_begin_io(ctx->name_entry, ctx->conn_id, ctx->conn_gen)) {
        lost_name(ctx);
        return PJ_EBUSY;
    }
    const unsigned flags = PJ_O_WRONLY | PJ_O_APPEND;
    pj_status_t st = pj_file_open(nullptr, ctx->tmp_path, flags, &ctx->fd);
    if (st != PJ_SUCCESS) {
        // Directories are made only when they are missing, not per flush.
        make_dirs(ctx->tmp_path);
        st = pj_file_open(nullptr, ctx->tmp_path, flags, &ctx->fd);
    }
    if (st != PJ_SUCCESS) {
        ctx->fd = nullptr;
        PJ_LOG(2, (THIS_FILE, "pj_file_open failed, status:%d, file:%s", st, ctx->tmp_path));
        name_table_end_io(ctx->name_entry);
        return st;
    }
    // size goes in as the byte count and comes back as the count pj_file_write reports.
    pj_ssize_t size = (pj_ssize_t)ctx->wr_fill;
    st = pj_file_write(ctx->fd, ctx->wr_buf, &size);
    pj_file_close(ctx->fd);
    ctx->fd = nullptr;
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "write data [%d] to file failed, status:%d, file:%s",
                   (int)ctx->wr_fill, st, ctx->tmp_path));
        // The file is cut back to tmp_size, its length before this flush, only when some bytes
        // reached it. wr_fill stays as it was, so a later flush writes the same buffer again from
        // that length.
        if (size > 0) {
            pj_status_t tst = pj_file_truncate(ctx->tmp_path, ctx->tmp_size);
            if (tst != PJ_SUCCESS)
                log_status(THIS_FILE, "truncate temp file failed!", tst);
        }
        name_table_end_io(ctx->name_entry);
        return st;
    }
    // tmp_size follows the file length so that the next failed flush knows where to truncate.
    // Example: 400 + 100 buffered bytes gives 500. wr_fill is reset by the caller, not here.
    ctx->tmp_size += ctx->wr_fill;
    name_table_end_io(ctx->name_entry);
    return PJ_SUCCESS;
}

pj_status_t rename_tmp(recv_file_ctx *ctx) {
    // The move also runs under the busy mark, so no claimer can take the name between the
    // ownership check and the rename. A failed move is only logged; its status goes back to
    // write_payload, which stores it in rename_status.
    if (!name_table_begin_io(ctx->name_entry, ctx->conn_id, ctx->conn_gen)) {
        lost_name(ctx);
        return PJ_EBUSY;
    }
    pj_status_t st = pj_file_move(ctx->tmp_path, ctx->file_path);
    name_table_end_io(ctx->name_entry);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "cannot rename the file:%s to file%s, error code:%d", ctx->tmp_path,
                   ctx->file_path, st));
    } else {
        PJ_LOG(4, (THIS_FILE, "rename file[%s] to [%s] ok.", ctx->tmp_path, ctx->file_path));
    }
    return st;
}

// Ends the current file without renaming it: its buffered bytes go to its
// own NAME.tmp (dropped when that fails) and the name is given up.
void end_file_unfinished(recv_file_ctx *ctx) {
    // Only a file that is open or broken is flushed. A flush failure is ignored, and the next line
    // drops its bytes. flush_wr_buf may end the connection through lost_name.
    if (ctx->state != RECV_FILE_NONE && ctx->wr_fill > 0)
        flush_wr_buf(ctx);
    ctx->wr_fill = 0;
    ctx->state = RECV_FILE_NONE;
    recv_file_release_name(ctx);
}

// Removes a NAME.tmp that must not end up ahead of new data.
pj_status_t remove_stale_tmp(recv_file_ctx *ctx) {
    // When deletion fails the file is emptied instead, and that result decides. Either way new
    // data starts at offset 0.
    pj_status_t st = pj_file_delete(ctx->tmp_path);
    if (st == PJ_SUCCESS)
        return PJ_SUCCESS;
    log_status(THIS_FILE, "delete temp file failed!", st);
    return pj_file_truncate(ctx->tmp_path, 0);
}

void handle_file_begin(recv_file_ctx *ctx, const msg_header *hdr, const pj_uint8_t *msg,
                       pj_uint32_t total) {
    // A new file-begin first ends the current file, so its buffered bytes reach its own NAME.tmp
    // before file_path and tmp_path are replaced.
    end_file_unfinished(ctx);

    file_begin_msg fb;
    if (recv_msg_parse_file_begin(msg, total, &fb) != PJ_SUCCESS) {
        refuse(ctx, "short file-begin", "");
        return;
    }
    // A name that fails recv_msg_name_terminated is refused before the strlen below reads it.
    if (!recv_msg_name_terminated(&fb)) {
        refuse(ctx, "name not NUL-terminated", fb.file_name);
        return;
    }
    char name[FILE_BEGIN_NAME_SIZE];
    std::memcpy(name, fb.file_name, std::strlen(fb.file_name) + 1);
    // param 2 marks a UTF-8 name, which is only checked. Any other value means the device charset,
    // converted to UTF-8 in place.
    pj_status_t st = hdr->param == 2 ? utf8_name_to_ansi(name, sizeof name)
                                     : device_name_to_utf8(name, sizeof name, ctx->charset);
    if (st != PJ_SUCCESS) {
        refuse(ctx, "name conversion failed", fb.file_name);
        return;
    }
    char path[RECV_FILE_PATH_SIZE];
    int r = recv_path_build(ctx->save_root, ctx->abs_root, name, fb.abs_path, path, sizeof path);
    if (r != RECV_PATH_OK) {
        refuse(ctx, recv_path_reason(r), name);
        return;
    }

    // A handle still open from the previous file is closed before its paths are replaced.
    if (ctx->fd != nullptr) {
        pj_file_close(ctx->fd);
        ctx->fd = nullptr;
        PJ_LOG(2, (THIS_FILE, "close the incompleted file, file:%s", ctx->file_path));
    }
    // tmp_path is file_path with ".tmp" appended; the 5 bytes copied include the NUL.
    size_t plen = std::strlen(path);
    std::memcpy(ctx->file_path, path, plen + 1);
    std::memcpy(ctx->tmp_path, path, plen);
    std::memcpy(ctx->tmp_path + plen, ".tmp", 5);

    pj_int32_t from = -1;
    // The claim may block while another connection is writing the same name. from receives that
    // connection's id when the name is taken over from it.
    st = name_table_claim(ctx->file_path, ctx->conn_id, ctx->conn_gen, &ctx->name_entry, &from);
    if (st != PJ_SUCCESS) {
        // name_entry is cleared before refuse so that recv_file_kill has nothing to release.
        ctx->name_entry = -1;
        refuse(ctx, "too many files being written", name);
        return;
    }
    if (from >= 0)
        PJ_LOG(3, (THIS_FILE, "take the file over from connection %d, file:%s", from,
                   ctx->file_path));

    pj_off_t size = 0, tmp_size = 0;
    pj_int64_t offset = 0;
    // Choosing the offset works like this. A NAME of the announced size is acknowledged with -1
    // and not received again. A NAME of another size is received anew from 0. With no NAME, a
    // NAME.tmp no longer than file_size is resumed from its end. Anything else is refused.
    pj_file_kind kind = file_lstat(ctx->file_path, &size);
    if (kind == PJ_FILE_REGULAR) {
        if (size == fb.file_size) {
            send_file_begin_ack(ctx, fb.file_id, -1);
            PJ_LOG(4, (THIS_FILE, "the file exists, file:%s", ctx->file_path));
            // state is already NONE from end_file_unfinished, so data sent for this file is
            // answered with -1.
            recv_file_release_name(ctx);
            return;
        }
        PJ_LOG(2, (THIS_FILE, "error, the size of file mismatch, file:%s, old_size:%d, new_size",
                   ctx->file_path, (int)size));
        // A NAME.tmp beside a mismatched NAME is removed so the new bytes start at 0. A NAME.tmp
        // that is not a regular file, or that cannot be examined, refuses the file.
        pj_file_kind tkind = file_lstat(ctx->tmp_path, &tmp_size);
        if (tkind == PJ_FILE_REGULAR) {
            if (remove_stale_tmp(ctx) != PJ_SUCCESS) {
                refuse(ctx, "stale temp file cannot be removed", ctx->tmp_path);
                return;
            }
        } else if (tkind != PJ_FILE_NONE) {
            refuse(ctx, "not a regular file", ctx->tmp_path);
            return;
        }
    } else if (kind == PJ_FILE_NONE) {
        pj_file_kind tkind = file_lstat(ctx->tmp_path, &tmp_size);
        if (tkind == PJ_FILE_REGULAR) {
            // Example: file_size 1000 and a 400-byte NAME.tmp give offset 400, and the sender
            // resumes at byte 400. A 1200-byte NAME.tmp is removed and the file starts at 0.
            if (tmp_size <= fb.file_size) {
                offset = tmp_size;
                PJ_LOG(4, (THIS_FILE, "the file exists, file:%s", ctx->tmp_path));
            } else {
                PJ_LOG(2, (THIS_FILE,
                           "error, the size of file(temp) mismatch, file:%s, old_size:%d, new_size",
                           ctx->tmp_path, (int)tmp_size));
                if (remove_stale_tmp(ctx) != PJ_SUCCESS) {
                    refuse(ctx, "stale temp file cannot be removed", ctx->tmp_path);
                    return;
                }
            }
        } else if (tkind != PJ_FILE_NONE) {
            refuse(ctx, tkind == PJ_FILE_OTHER ? "not a regular file" : "cannot examine the file",
                   ctx->tmp_path);
            return;
        }
    } else {
        // NAME exists but is not a regular file, or lstat failed for a reason other than its
        // absence.
        refuse(ctx, kind == PJ_FILE_OTHER ? "not a regular file" : "cannot examine the file",
               ctx->file_path);
        return;
    }

    // tmp_size starts as the length NAME.tmp should have, so a failed first flush truncates back
    // to the part being resumed.
    ctx->tmp_size = offset;
    ctx->wr_fill = 0;
    ctx->state = RECV_FILE_OPEN;
    send_file_begin_ack(ctx, fb.file_id, offset);
    recv_file_raise_event(ctx, RECV_EVT_FILE_BEGIN);
}

// A data message's payload, in one piece or in two (the start of a message
// kept in the ring, the rest in the received chunk).
struct data_payload {
    pj_uint32_t file_id;
    // Byte count of the whole payload; 0 marks the end of the file.
    pj_uint32_t payload_len;
    // write_payload copies len1 bytes and then len2 bytes but counts payload_len, so len1 + len2
    // must equal it. part2 is null when len2 is 0.
    const pj_uint8_t *part1;
    pj_uint32_t len1;
    const pj_uint8_t *part2;
    pj_uint32_t len2;
};

// write_data_to_file for a payload in up to two pieces.
pj_status_t write_payload(recv_file_ctx *ctx, const data_payload *d) {
    const pj_uint32_t len = d->payload_len;
    // A nonempty payload that fits in the free part of wr_buf is only appended. Example:
    // wr_buf_size 65536 with wr_fill 60000 takes up to 5536 bytes.
    if (len != 0 && len <= ctx->wr_buf_size - ctx->wr_fill) {
        std::memcpy(ctx->wr_buf + ctx->wr_fill, d->part1, d->len1);
        if (d->len2 != 0)
            std::memcpy(ctx->wr_buf + ctx->wr_fill + d->len1, d->part2, d->len2);
        ctx->wr_fill += len;
        return PJ_SUCCESS;
    }
    // Otherwise the buffer goes to NAME.tmp first. On failure none of this payload is kept, and
    // the buffer still holds the old bytes.
    pj_status_t st = flush_wr_buf(ctx);
    if (st != PJ_SUCCESS)
        return st;
    // An empty payload ends the file, and NAME.tmp is renamed after the flush. A rename failure is
    // kept in rename_status while the call still returns success; a lost name (dead) returns at
    // once.
    if (len == 0) {
        ctx->rename_status = rename_tmp(ctx);
        if (ctx->dead)
            return ctx->rename_status;
    }
    // The payload then starts the emptied buffer; at the end of a file this leaves wr_fill at 0.
    ctx->wr_fill = len;
    if (d->len1 != 0)
        std::memcpy(ctx->wr_buf, d->part1, d->len1);
    if (d->len2 != 0)
        std::memcpy(ctx->wr_buf + d->len1, d->part2, d->len2);
    return PJ_SUCCESS;
}

void handle_file_data(recv_file_ctx *ctx, const data_payload &d) {
    if (ctx->state != RECV_FILE_OPEN) {
        // No current file, or one that lost a message: nothing is stored.
        if (ctx->state == RECV_FILE_BROKEN && d.payload_len == 0) {
            end_file_unfinished(ctx);
            if (ctx->dead)
                return;
        }
        PJ_LOG(4, (THIS_FILE, "drop the data, no file to write, data len:%d", (int)d.payload_len));
        // Every dropped data message is answered with -1.
        send_file_data_ack(ctx, d.file_id, -1);
        return;
    }
    pj_status_t st = write_payload(ctx, &d);
    // A connection that was killed sends no ack.
    if (ctx->dead)
        return;
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "write_data_to_file failed, data len:%d", (int)d.payload_len));
        send_file_data_ack(ctx, d.file_id, -1);
        // After a failed write the file is BROKEN: later data is dropped and no rename happens.
        ctx->state = RECV_FILE_BROKEN;
        return;
    }
    // Only the end of a file changes state here. Data stored successfully gets no ack, and a
    // finished file gets -1 only when the rename failed.
    if (d.payload_len == 0) {
        ctx->state = RECV_FILE_NONE;
        recv_file_release_name(ctx);
        if (ctx->rename_status != PJ_SUCCESS)
            send_file_data_ack(ctx, d.file_id, -1);
    }
}

void handle_message(recv_file_ctx *ctx, const msg_header *hdr, const pj_uint8_t *msg,
                    pj_uint32_t total) {
    if (hdr->cmd == CMD_FILE_BEGIN)
        handle_file_begin(ctx, hdr, msg, total);
    else if (hdr->cmd == CMD_FILE_DATA) {
        file_data_msg m;
        recv_msg_parse_file_data(msg, hdr, &m);
        // A message assembled in one place has a one-piece payload.
        data_payload d = {m.file_id, m.payload_len, m.payload, m.payload_len, nullptr, 0};
        handle_file_data(ctx, d);
    } else
        PJ_LOG(4, (THIS_FILE, "Iguore the cmd:%d.", hdr->cmd));
}

// A header that cannot frame a message ends the connection.
bool check_header(recv_file_ctx *ctx, const msg_header *hdr) {
    if (msg_header_stream_ok(hdr))
        return true;
    PJ_LOG(2, (THIS_FILE, "bad message header, cmd:%d, fixed_len:%u, word_count:%u, payload_len:%u",
               hdr->cmd, hdr->fixed_len, hdr->word_count, hdr->payload_len));
    on_failed(ctx, PJ_EINVAL);
    return false;
}

// A message longer than msg_buf: a data message ends the connection, any
// other is dropped as its bytes arrive. already: bytes of it consumed.
int start_skip(recv_file_ctx *ctx, const msg_header *hdr, pj_uint32_t total, pj_uint32_t already) {
    // A data message cannot be dropped without losing file bytes, so it ends the connection. An
    // over-long file-begin is dropped with no ack.
    if (hdr->cmd == CMD_FILE_DATA)
        return on_failed(ctx, 0);
    if (hdr->cmd != CMD_FILE_BEGIN)
        PJ_LOG(4, (THIS_FILE, "Iguore the cmd:%d.", hdr->cmd));
    // consume drains skip_left at the top of its loop, across later chunks when needed. Example:
    // total 70000 with 10 bytes already taken leaves 69990 to skip.
    ctx->skip_left = total - already;
    return 0;
}

// chunk_len is used only in the log line. A failed write ends the connection and returns -1.
int ring_put(recv_file_ctx *ctx, const pj_uint8_t *p, pj_uint32_t n, pj_uint32_t chunk_len) {
    pj_status_t st = kq_circ_buf_write(ctx->rx_ring, p, n);
    if (st == PJ_SUCCESS)
        return 0;
    PJ_LOG(2, (THIS_FILE, "error: on_rx_data: kq_circ_buf_write failed, data size:%d",
               (int)chunk_len));
    return on_failed(ctx, st);
}

// A data message whose first ring->used bytes are in the ring and whose
// other `rest` bytes start at p: handles it without assembling it in
// msg_buf, then empties the ring. False (nothing done) when the ring's bytes
// are not in one piece.
bool handle_split_data(recv_file_ctx *ctx, const msg_header *hdr, const pj_uint8_t *p,
                       pj_uint32_t rest) {
    kq_circ_buf *ring = ctx->rx_ring;
    const pj_uint32_t held = ring->used;
    // Held bytes that wrap past the end of the ring storage are not one piece, and the caller then
    // assembles the message in msg_buf instead.
    if (ring->read_pos + held > ring->buf + ring->capacity)
        return false;
    const pj_uint8_t *start = ring->read_pos;
    // Byte i of the message.
    auto at = [&](pj_uint32_t i) { return i < held ? start[i] : p[i - held]; };

    data_payload d;
    d.file_id = 0;
    // The four file_id bytes may straddle the ring and the chunk, so they are gathered through
    // at(). A fixed part too short to hold them leaves file_id 0.
    if (hdr->fixed_len >= FILE_DATA_OFF_FILE_ID + 4) {
        pj_uint8_t id[4];
        for (pj_uint32_t i = 0; i < 4; ++i)
            id[i] = at(FILE_DATA_OFF_FILE_ID + i);
        d.file_id = msg_get_u32(id);
    }
    // off is where the payload starts: the fixed part plus 4 bytes per word.
    const pj_uint32_t off = hdr->fixed_len + 4u * hdr->word_count;
    d.payload_len = hdr->payload_len;
    // Example: held 10 and off 20 put the whole payload in the chunk at p + 10, with rest - 10
    // bytes. held 30 and off 20 give 10 bytes from the ring, then rest bytes from p.
    if (off < held) {
        d.part1 = start + off;
        d.len1 = held - off;
        d.part2 = p;
        d.len2 = rest;
    } else {
        d.part1 = p + (off - held);
        d.len1 = held + rest - off;
        d.part2 = nullptr;
        d.len2 = 0;
    }
    handle_file_data(ctx, d);
    // The ring is emptied only after handle_file_data has copied the payload, since part1 may
    // point into it.
    kq_circ_buf_skip(ring, held);
    return true;
}

// Cuts p[0..n) into messages. Whole messages that lie in the chunk are
// handled where they are; only an incomplete message goes through the ring,
// which therefore never holds more than the start of one message.
int consume(recv_file_ctx *ctx, const pj_uint8_t *p, pj_uint32_t n) {
    kq_circ_buf *ring = ctx->rx_ring;
    const pj_uint32_t chunk_len = n;
    for (;;) {
        // Bytes of an over-long message are dropped first, possibly using up the whole chunk.
        if (ctx->skip_left > 0) {
            pj_uint32_t k = ctx->skip_left < n ? ctx->skip_left : n;
            ctx->skip_left -= k;
            p += k;
            n -= k;
        }
        if (n == 0)
            return 0;

        msg_header hdr;
        pj_uint32_t total;
        const pj_uint8_t *msg;
        if (ring->used > 0) {
            // Only the header bytes are topped up at first, so the header can be read before
            // deciding how much more to take.
            if (ring->used < MSG_HEADER_LEN) {
                pj_uint32_t take = MSG_HEADER_LEN - ring->used;
                if (take > n)
                    take = n;
                if (ring_put(ctx, p, take, chunk_len) != 0)
                    return -1;
                p += take;
                n -= take;
                if (ring->used < MSG_HEADER_LEN)
                    return 0;
            }
            pj_uint8_t raw[MSG_HEADER_LEN];
            // peek leaves the bytes in the ring.
            kq_circ_buf_peek(ring, 0, MSG_HEADER_LEN, raw);
            msg_header_decode(raw, &hdr);
            if (!check_header(ctx, &hdr))
                return -1;
            total = msg_header_stream_len(&hdr);
            // A message too long to assemble: the start held in the ring is discarded, and the
            // remaining total - held bytes are skipped.
            if (total > ctx->msg_buf_size) {
                pj_uint32_t held = ring->used;
                kq_circ_buf_skip(ring, held);
                if (start_skip(ctx, &hdr, total, held) != 0)
                    return -1;
                continue;
            }
            // Only the missing part of the message has to be in this chunk. When handle_split_data
            // turns down a wrapped ring, the code below assembles the message in msg_buf.
            if (hdr.cmd == CMD_FILE_DATA && total - ring->used <= n) {
                // The rest of this data message is in the chunk: its payload
                // goes from the ring and the chunk straight to wr_buf.
                pj_uint32_t rest = total - ring->used;
                if (handle_split_data(ctx, &hdr, p, rest)) {
                    p += rest;
                    n -= rest;
                    if (ctx->dead)
                        return -1;
                    continue;
                }
            }
            // The ring takes at most the missing bytes, so it never gets a byte of the next
            // message.
            pj_uint32_t take = total - ring->used;
            if (take > n)
                take = n;
            if (ring_put(ctx, p, take, chunk_len) != 0)
                return -1;
            p += take;
            n -= take;
            // Still incomplete: wait for the next chunk.
            if (ring->used < total)
                return 0;
            // Reading total bytes empties the ring, since it held only this message.
            kq_circ_buf_read(ring, ctx->msg_buf, total);
            msg = ctx->msg_buf;
        } else {
            // Fewer bytes than a header go to the ring to wait for the rest.
            if (n < MSG_HEADER_LEN)
                return ring_put(ctx, p, n, chunk_len);
            msg_header_decode(p, &hdr);
            if (!check_header(ctx, &hdr))
                return -1;
            total = msg_header_stream_len(&hdr);
            if (total > ctx->msg_buf_size) {
                if (start_skip(ctx, &hdr, total, 0) != 0)
                    return -1;
                continue;
            }
            // An incomplete message, known to fit msg_buf, is kept in the ring until its rest
            // arrives.
            if (total > n)
                return ring_put(ctx, p, n, chunk_len);
            // A whole message is handled in place, with no copy.
            msg = p;
            p += total;
            n -= total;
        }
        handle_message(ctx, &hdr, msg, total);
        if (ctx->dead)
            return -1;
    }
}

}  // namespace

pj_status_t recv_file_ctx_create(pj_pool_t *pool, conn_module *conn, const char *save_root,
                                 const char *charset, recv_file_ctx **out) {
    // calloc zeroes the context, so dead, state (NONE), skip_left and charset ("" meaning UTF-8)
    // all start cleared.
    auto *ctx = static_cast<recv_file_ctx *>(pj_pool_calloc(pool, 1, sizeof(recv_file_ctx)));
    if (ctx == nullptr) {
        PJ_LOG(2, (THIS_FILE, "Alloc item failed, not enough memory!"));
        return PJ_ENOMEM;
    }
    auto *ring = static_cast<kq_circ_buf *>(pj_pool_calloc(pool, 1, sizeof(kq_circ_buf)));
    auto *storage = static_cast<pj_uint8_t *>(pj_pool_calloc(pool, 1, KQ_CIRC_BUF_SIZE));
    ctx->msg_buf = static_cast<pj_uint8_t *>(pj_pool_alloc(pool, RECV_MSG_BUF_SIZE));
    ctx->wr_buf = static_cast<pj_uint8_t *>(pj_pool_alloc(pool, RECV_WR_BUF_SIZE));
    // On failure *out is left unset, and what was already allocated stays in the pool.
    if (ring == nullptr || storage == nullptr || ctx->msg_buf == nullptr || ctx->wr_buf == nullptr) {
        PJ_LOG(2, (THIS_FILE, "Not enough memory, alloc memory failed!"));
        return PJ_ENOMEM;
    }
    kq_circ_buf_init(ring, storage, KQ_CIRC_BUF_SIZE);
    ctx->rx_ring = ring;
    ctx->msg_buf_size = RECV_MSG_BUF_SIZE;
    ctx->wr_buf_size = RECV_WR_BUF_SIZE;
    ctx->wr_fill = 0;
    ctx->pool = pool;
    ctx->conn = conn;
    // Entry 0 is a valid name-table entry, so "none" is -1 rather than the zeroed value.
    ctx->name_entry = -1;
    // Without conn, conn_id and conn_gen stay 0.
    if (conn != nullptr) {
        ctx->conn_id = conn->id;
        ctx->conn_gen = conn->generation;
    }
    recv_path_join_root(save_root, ctx->save_root, sizeof ctx->save_root);
    recv_path_abs_root(ctx->save_root, ctx->abs_root, sizeof ctx->abs_root);
    // Only a charset other than UTF-8 is stored, so an empty charset means UTF-8 everywhere. A
    // longer name is cut to fit the field.
    if (charset != nullptr && !charset_is_utf8(charset))
        std::snprintf(ctx->charset, sizeof ctx->charset, "%s", charset);
    *out = ctx;
    return PJ_SUCCESS;
}

int on_rx_data(void *reserved, void *user_data, const void *data, pj_ssize_t len) {
    (void)reserved;
    auto *ctx = static_cast<recv_file_ctx *>(user_data);
    // A null context, null data, a missing ring or a len of 0 or less is reported as PJ_EBUG
    // without closing the connection.
    if (ctx == nullptr || ctx->rx_ring == nullptr || len <= 0 || data == nullptr)
        return PJ_EBUG;
    // A dead connection drops every chunk. One whose name was taken over ends here, before
    // touching any file.
    if (ctx->dead || recv_file_check_evicted(ctx))
        return -1;
    // Any received chunk counts as activity for the idle check and the rate meter.
    ctx->idle_count = 0;
    recv_file_rate_update(ctx, 2, (pj_uint32_t)len);

    pj_uint32_t free_len = kq_circ_buf_free_len(ctx->rx_ring);
    // Every chunk must fit in the ring's free space, even when its whole messages would be handled
    // in place; a larger one ends the connection. Each chunk byte enters the ring at most once, so
    // this keeps every ring_put in consume within capacity.
    if ((pj_uint64_t)len > free_len) {
        PJ_LOG(2, (THIS_FILE, "failed: cicr buf overflow, recv_len:%d, free_len:%d", (int)len,
                   (int)free_len));
        return on_failed(ctx, 0);
    }
    return consume(ctx, static_cast<const pj_uint8_t *>(data), (pj_uint32_t)len);
}

pj_status_t write_data_to_file(recv_file_ctx *ctx, const void *data, pj_uint32_t len) {
    if (ctx == nullptr || data == nullptr)
        return PJ_EINVAL;
    // The payload is one piece with file_id 0; a len of 0 ends the file as in write_payload.
    data_payload d = {0, len, static_cast<const pj_uint8_t *>(data), len, nullptr, 0};
    return write_payload(ctx, &d);
}

pj_status_t utf8_name_to_ansi(char *name, int size) {
    if (name == nullptr || size <= 0)
        return PJ_EINVAL;
    // The name passes only when its NUL lies within size bytes and it is valid UTF-8. It is never
    // changed.
    size_t n = strnlen(name, (size_t)size);
    if (n < (size_t)size && codepage_valid_utf8(name, n))
        return PJ_SUCCESS;
    if (pj_log_get_level() >= 2) {
        char shown[RECV_FILE_PATH_SIZE * 4];
        printable_name(name, (size_t)size, shown, sizeof shown);
        pj_log_2(THIS_FILE, "Call ansi_utf8_to_unicode failed, file:%s", shown);
    }
    return PJ_EINVAL;
}

pj_status_t device_name_to_utf8(char *name, int size, const char *charset) {
    if (name == nullptr || size <= 0)
        return PJ_EINVAL;
    size_t n = strnlen(name, (size_t)size);
    if (n >= (size_t)size)
        return PJ_EINVAL;
    // Pure ASCII is returned as it is, without conversion.
    if (is_ascii(name, n))
        return PJ_SUCCESS;
    bool ok;
    if (charset_is_utf8(charset)) {
        ok = codepage_valid_utf8(name, n) != 0;
    } else {
        char out[RECV_FILE_PATH_SIZE];
        // One byte of out is kept for the NUL. The result is accepted only when it fits in size
        // bytes together with its NUL, and name is rewritten only then.
        long r = codepage_convert(charset, "UTF-8", name, n, out, sizeof out - 1);
        ok = r >= 0 && r < size;
        if (ok) {
            out[r] = '\0';
            std::memcpy(name, out, (size_t)r + 1);
        }
    }
    if (ok)
        return PJ_SUCCESS;
    // The logged name is the original one, since a failed conversion leaves it unchanged.
    if (pj_log_get_level() >= 2) {
        char shown[RECV_FILE_PATH_SIZE * 4];
        printable_name(name, (size_t)size, shown, sizeof shown);
        pj_log_2(THIS_FILE, "the name is not valid in the device charset %s, file:%s",
                 charset_is_utf8(charset) ? "UTF-8" : charset, shown);
    }
    return PJ_EINVAL;
}

// Sends one whole reply on the context's connection; a failure is logged.
static pj_status_t send_reply(recv_file_ctx *ctx, const pj_uint8_t *buf, pj_ssize_t len) {
    // len is passed by address; its value after the call is not checked.
    pj_status_t st = conn_module_send(ctx->conn, buf, &len, 0);
    if (st != PJ_SUCCESS)
        log_status(THIS_FILE, "conn_module_send failed!", st);
    return st;
}

// handle_file_begin sends -1 for a NAME already of the announced size, and otherwise the offset to
// resume from.
pj_status_t send_file_begin_ack(recv_file_ctx *ctx, pj_uint32_t file_id, pj_int64_t offset) {
    if (ctx == nullptr)
        return PJ_EBUG;
    pj_uint8_t buf[FILE_BEGIN_ACK_LEN];
    recv_msg_build_file_begin_ack(buf, file_id, offset);
    return send_reply(ctx, buf, FILE_BEGIN_ACK_LEN);
}

// handle_file_data sends status -1 for dropped data, failed writes and failed renames.
pj_status_t send_file_data_ack(recv_file_ctx *ctx, pj_uint32_t file_id, pj_int32_t status) {
    if (ctx == nullptr)
        return PJ_EBUG;
    pj_uint8_t buf[FILE_DATA_ACK_LEN];
    recv_msg_build_file_data_ack(buf, file_id, status);
    return send_reply(ctx, buf, FILE_DATA_ACK_LEN);
}

void recv_file_release_name(recv_file_ctx *ctx) {
    // With no entry nothing happens. name_table_release frees only an entry still owned by this
    // connection and not busy, and name_entry is cleared either way.
    if (ctx == nullptr || ctx->name_entry < 0)
        return;
    name_table_release(ctx->name_entry, ctx->conn_id, ctx->conn_gen);
    ctx->name_entry = -1;
}

void recv_file_kill(recv_file_ctx *ctx) {
    // dead makes on_rx_data drop every later chunk. Buffered bytes are discarded unflushed, so
    // NAME.tmp keeps only what earlier flushes wrote, and a later file-begin resumes from there.
    ctx->dead = 1;
    ctx->state = RECV_FILE_NONE;
    ctx->wr_fill = 0;
    ctx->skip_left = 0;
    recv_file_release_name(ctx);
    if (ctx->conn != nullptr)
        conn_module_close(ctx->conn);
}

pj_bool_t recv_file_check_evicted(recv_file_ctx *ctx) {
    // Only a mark for this slot and this generation counts, so a mark left by an older connection
    // on the same slot does not end this one.
    if (!name_table_evicted(ctx->conn_id, ctx->conn_gen))
        return PJ_FALSE;
    lost_name(ctx);
    return PJ_TRUE;
}
