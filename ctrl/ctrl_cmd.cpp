// Control commands: datagrams on the control port, read as a message header.
#include "ctrl/ctrl_cmd.h"

#include "conn/msg_header.h"
#include "ctrl/filter.h"
#include "ctrl/packet_recv.h"

#include <cstring>

#define THIS_FILE "ctrl_cmd"

#define CTRL_CMD_BUF_SIZE 20480
#define CTRL_CMD_POOL_SIZE 4000
#define CTRL_CMD_POOL_INC 4000

// Offsets of the header fields the control channel reads. Decoded here so
// that the control channel needs nothing of the connection layer's code.
#define CTRL_OFF_CMD 8
#define CTRL_OFF_PARAM 16
#define CTRL_OFF_WORD_COUNT 32
#define CTRL_OFF_PAYLOAD_LEN 36

// Null while the module is stopped.
static pj_pool_t *ctrl_pool = nullptr;
static packet_param ctrl_param;

static pj_uint32_t ctrl_get_u32(const pj_uint8_t *p) {
    return (pj_uint32_t)p[0] | ((pj_uint32_t)p[1] << 8) | ((pj_uint32_t)p[2] << 16) |
           ((pj_uint32_t)p[3] << 24);
}

pj_status_t ctrl_cmd_start(pj_pool_factory *factory, pj_uint16_t port) {
    if (factory == nullptr)
        return PJ_EINVAL;
    pj_pool_t *pool =
        pj_pool_create(factory, "ctrl_cmd", CTRL_CMD_POOL_SIZE, CTRL_CMD_POOL_INC, nullptr);
    if (pool == nullptr) {
        PJ_LOG(2, (THIS_FILE, "Not enough memory, create pool failed!"));
        return PJ_ENOMEM;
    }

    ctrl_param.pool = pool;
    ctrl_param.port = port;
    ctrl_param.buf_size = CTRL_CMD_BUF_SIZE;
    ctrl_param.buf = nullptr;
    ctrl_param.thread = nullptr;
    ctrl_param.user_data = nullptr;
    ctrl_param.on_packet = &ctrl_cmd_on_packet;

    pj_status_t status = packet_recv_start(&ctrl_param);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "packet_recv_start failed, status: 0x%x", (unsigned)status));
        PJ_LOG(2, (THIS_FILE, "create ctrl_cmd module failed, status=%d", status));
        pj_pool_release(pool);
        ctrl_param.pool = nullptr;
        ctrl_param.buf = nullptr;
        return status;
    }

    ctrl_pool = pool;
    PJ_LOG(4, (THIS_FILE, "create ctrl_cmd module (recv and parse) successfully"));
    return PJ_SUCCESS;
}

pj_status_t ctrl_cmd_stop(void) {
    if (ctrl_pool == nullptr)
        return PJ_EINVALIDOP;
    packet_recv_stop(&ctrl_param);
    pj_pool_release(ctrl_pool);
    ctrl_pool = nullptr;
    ctrl_param.pool = nullptr;
    ctrl_param.buf = nullptr;
    PJ_LOG(4, (THIS_FILE, "ctrl_cmd stop."));
    return PJ_SUCCESS;
}

int ctrl_cmd_on_packet(const void *pkt, pj_ssize_t len, const pj_sockaddr_t *src_addr,
                       int src_addr_len, void *user_data) {
    (void)src_addr;
    (void)src_addr_len;
    (void)user_data;
    if (pkt == nullptr || len < MSG_HEADER_LEN)
        return PJ_EINVAL;

    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    pj_uint32_t word_count = ctrl_get_u32(p + CTRL_OFF_WORD_COUNT);
    pj_uint32_t payload_len = ctrl_get_u32(p + CTRL_OFF_PAYLOAD_LEN);
    // The datagram rule, summed in 32 bits as the header's fields are.
    pj_uint32_t expected = (pj_uint32_t)MSG_HEADER_LEN + 4u * word_count + payload_len;
    if ((pj_uint64_t)len != (pj_uint64_t)expected)
        return PJ_EINVAL;

    pj_int32_t cmd = (pj_int32_t)ctrl_get_u32(p + CTRL_OFF_CMD);
    pj_int32_t param = (pj_int32_t)ctrl_get_u32(p + CTRL_OFF_PARAM);
    if (cmd == CMD_SET_VALID_DURATION && param >= 0)
        filter_valid_duration_set(param);
    return PJ_SUCCESS;
}
