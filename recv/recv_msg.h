// The four messages of the upload protocol: file-begin and data from the
// device, and the two replies of the server.
#pragma once

#include "base/pj_types.h"
#include "conn/msg_header.h"

// Largest message the receiver takes, and its write buffer.
#define RECV_MSG_BUF_SIZE 131072u
#define RECV_WR_BUF_SIZE 1048576u

// CMD_FILE_BEGIN body, offsets from the start of the message.
#define FILE_BEGIN_OFF_FILE_ID 40
#define FILE_BEGIN_OFF_ABS_PATH 48
#define FILE_BEGIN_OFF_FILE_SIZE 56
#define FILE_BEGIN_OFF_FILE_NAME 64
#define FILE_BEGIN_NAME_SIZE 260
// Nothing beyond byte 323 is read, so a shorter file-begin cannot be used.
#define FILE_BEGIN_MIN_LEN 324u

// CMD_FILE_DATA: file_id follows the header when the fixed body has room.
#define FILE_DATA_OFF_FILE_ID 40

#define FILE_BEGIN_ACK_LEN 56
#define FILE_DATA_ACK_LEN 48

struct file_begin_msg {
    pj_uint32_t file_id;
    pj_int32_t abs_path;
    pj_int64_t file_size;
    const char *file_name;  // FILE_BEGIN_NAME_SIZE bytes inside the message
};

struct file_data_msg {
    pj_uint32_t file_id;  // 0 when fixed_len leaves no room for it
    const pj_uint8_t *payload;
    pj_uint32_t payload_len;
};

// Reads the body of a file-begin of len bytes; PJ_EINVAL when it is shorter
// than FILE_BEGIN_MIN_LEN.
pj_status_t recv_msg_parse_file_begin(const void *msg, pj_uint32_t len, file_begin_msg *out);
// hdr must have passed msg_header_stream_ok, and msg hold all its bytes.
void recv_msg_parse_file_data(const void *msg, const msg_header *hdr, file_data_msg *out);
// 1 when the name is NUL-terminated within its 260 bytes.
int recv_msg_name_terminated(const file_begin_msg *fb);

void recv_msg_build_file_begin_ack(void *buf, pj_uint32_t file_id, pj_int64_t offset);
void recv_msg_build_file_data_ack(void *buf, pj_uint32_t file_id, pj_int32_t status);
