/*
 * Reads the upload protocol's file-begin and data messages at fixed byte offsets through
 * msg_get_u32 and msg_get_u64, and writes the two reply messages with msg_header_fill followed by
 * their fields. Parsing copies nothing: file_name and payload point into the caller's message
 * buffer, so they stay valid only as long as that buffer does.
 */
#include "recv/recv_msg.h"

#include "base/pj_errno.h"

#include <cstring>

pj_status_t recv_msg_parse_file_begin(const void *msg, pj_uint32_t len, file_begin_msg *out) {
    if (msg == nullptr || out == nullptr || len < FILE_BEGIN_MIN_LEN)
        return PJ_EINVAL;
    const pj_uint8_t *m = static_cast<const pj_uint8_t *>(msg);
    out->file_id = msg_get_u32(m + FILE_BEGIN_OFF_FILE_ID);
    // abs_path is a 32-bit field; recv_path_build treats any nonzero value as a complete path.
    out->abs_path = (pj_int32_t)msg_get_u32(m + FILE_BEGIN_OFF_ABS_PATH);
    out->file_size = (pj_int64_t)msg_get_u64(m + FILE_BEGIN_OFF_FILE_SIZE);
    out->file_name = reinterpret_cast<const char *>(m + FILE_BEGIN_OFF_FILE_NAME);
    return PJ_SUCCESS;
}

void recv_msg_parse_file_data(const void *msg, const msg_header *hdr, file_data_msg *out) {
    const pj_uint8_t *m = static_cast<const pj_uint8_t *>(msg);
    out->file_id = hdr->fixed_len >= FILE_DATA_OFF_FILE_ID + 4 ? msg_get_u32(m + FILE_DATA_OFF_FILE_ID)
                                                                : 0;
    // The payload follows the fixed body and word_count extra 4-byte words; for example, fixed_len
    // 44 and word_count 0 put it 44 bytes into the message.
    out->payload = m + hdr->fixed_len + 4u * hdr->word_count;
    out->payload_len = hdr->payload_len;
}

int recv_msg_name_terminated(const file_begin_msg *fb) {
    // Scanning exactly 260 bytes stays inside the message because FILE_BEGIN_MIN_LEN (324) is the
    // name offset 64 plus 260.
    return std::memchr(fb->file_name, 0, FILE_BEGIN_NAME_SIZE) != nullptr;
}

void recv_msg_build_file_begin_ack(void *buf, pj_uint32_t file_id, pj_int64_t offset) {
    pj_uint8_t *b = static_cast<pj_uint8_t *>(buf);
    msg_header_fill(b, CMD_FILE_BEGIN_ACK, FILE_BEGIN_ACK_LEN);
    msg_put_u32(b + 40, file_id);
    // The 64-bit offset sits at bytes 48 to 55, the end of the 56-byte reply.
    msg_put_u64(b + 48, (pj_uint64_t)offset);
}

void recv_msg_build_file_data_ack(void *buf, pj_uint32_t file_id, pj_int32_t status) {
    pj_uint8_t *b = static_cast<pj_uint8_t *>(buf);
    msg_header_fill(b, CMD_FILE_DATA_ACK, FILE_DATA_ACK_LEN);
    msg_put_u32(b + 40, file_id);
    msg_put_u32(b + 44, (pj_uint32_t)status);
}
