// Control commands: datagrams on the control port, read as a message header.
#include "ctrl/ctrl_cmd.h"

#include "conn/msg_header.h"
#include "ctrl/filter.h"
#include "ctrl/packet_recv.h"

#define THIS_FILE "ctrl_cmd"

#define CTRL_CMD_BUF_SIZE 20480
#define CTRL_CMD_POOL_SIZE 4000
#define CTRL_CMD_POOL_INC 4000

// Null while the module is stopped.
static pj_pool_t *ctrl_pool = nullptr;
// Static because the receive thread reads this structure through a pointer for as long as it runs,
// so it must outlive each start until the matching stop.
static packet_param ctrl_param;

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
    // buf and thread start out null: packet_recv_start refuses a param whose thread is already
    // set, and it allocates buf itself.
    ctrl_param.buf = nullptr;
    ctrl_param.thread = nullptr;
    ctrl_param.user_data = nullptr;
    ctrl_param.on_packet = &ctrl_cmd_on_packet;

    pj_status_t status = packet_recv_start(&ctrl_param);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "packet_recv_start failed, status: 0x%x", (unsigned)status));
        PJ_LOG(2, (THIS_FILE, "create ctrl_cmd module failed, status=%d", status));
        // Releasing the pool also frees any buf that packet_recv_start already allocated from it.
        pj_pool_release(pool);
        ctrl_param.pool = nullptr;
        ctrl_param.buf = nullptr;
        return status;
    }

    // Set only after a successful start, so ctrl_cmd_stop returns PJ_EINVALIDOP unless the module
    // is running.
    ctrl_pool = pool;
    PJ_LOG(4, (THIS_FILE, "create ctrl_cmd module (recv and parse) successfully"));
    return PJ_SUCCESS;
}

pj_status_t ctrl_cmd_stop(void) {
    if (ctrl_pool == nullptr)
        return PJ_EINVALIDOP;
    // The thread is joined before the pool is released, because its receive buffer and thread
    // object were allocated from that pool.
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
    // Checked before decoding, because msg_header_decode always reads 40 bytes.
    if (pkt == nullptr || len < MSG_HEADER_LEN)
        return PJ_EINVAL;

    msg_header hdr;
    msg_header_decode(pkt, &hdr);
    if (!msg_header_datagram_ok(&hdr, len))
        return PJ_EINVAL;
    // Runs on the receive thread. A negative param is ignored, and any other well-formed command
    // is accepted with PJ_SUCCESS and has no effect.
    if (hdr.cmd == CMD_SET_VALID_DURATION && hdr.param >= 0)
        filter_valid_duration_set(hdr.param);
    return PJ_SUCCESS;
}
