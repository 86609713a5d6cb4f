// The reception service: upload connections on TCP, control datagrams on
// UDP, events for the user interface.
#pragma once

#include "base/pjlib.h"

#define RECV_FILE_PORT 5090
#define RECV_FILE_CTRL_PORT 15090
#define RECV_FILE_PATH_SIZE 260

enum {
    RECV_EVT_FILE_BEGIN = 1,
    RECV_EVT_RATE = 2,
    RECV_EVT_CLOSED = 3,
};

// name: NUL-terminated path (UTF-8 on this platform), valid only during the call.
// data: the connection's rate in bytes per second, an unsigned 32-bit count.
typedef int (*recv_file_event_cb)(const char *name, int event, const pj_uint32_t *data,
                                  void *user_data);

pj_status_t recv_file_start(pj_pool_factory *factory, const char *root);
// The same with chosen ports (0 for the control port: no control channel).
pj_status_t recv_file_start_ports(pj_pool_factory *factory, const char *root,
                                  pj_uint16_t port, pj_uint16_t ctrl_port);
pj_status_t recv_file_stop(void);
pj_status_t recv_file_set_save_root(const char *path);
pj_status_t recv_file_set_event_cb(void *user_data, recv_file_event_cb cb);
// Encoding of names sent with param other than 2 (iconv name); null or
// empty: UTF-8. Returns PJ_EINVAL for an encoding iconv does not know.
pj_status_t recv_file_set_device_charset(const char *charset);
// After a start: 1 when the upload port listens, -1 when it could not be
// used, 0 when still undecided after timeout_ms.
int recv_file_wait_listening(unsigned timeout_ms);
