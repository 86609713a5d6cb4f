// Control datagrams: CMD_SET_VALID_DURATION sets the date filter.
#pragma once

#include "base/pjlib.h"

pj_status_t ctrl_cmd_start(pj_pool_factory *factory, pj_uint16_t port);
pj_status_t ctrl_cmd_stop(void);
int ctrl_cmd_on_packet(const void *pkt, pj_ssize_t len, const pj_sockaddr_t *src_addr,
                       int src_addr_len, void *user_data);
