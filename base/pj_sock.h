// Sockets and select. Every descriptor is close-on-exec, sends never raise
// SIGPIPE, and calls interrupted by a signal are retried.
#pragma once

#include "base/pj_types.h"
#include "base/pj_os.h"
#include <netinet/in.h>
#include <sys/socket.h>

typedef int pj_sock_t;
typedef struct sockaddr_in pj_sockaddr_in;
typedef void pj_sockaddr_t;

#define PJ_INVALID_SOCKET (-1)

#define PJ_AF_INET AF_INET
#define PJ_SOCK_STREAM SOCK_STREAM
#define PJ_SOCK_DGRAM SOCK_DGRAM
#define PJ_SOL_SOCKET SOL_SOCKET
#define PJ_SO_RCVBUF SO_RCVBUF
#define PJ_SO_SNDBUF SO_SNDBUF
#define PJ_SO_REUSEADDR SO_REUSEADDR
#define PJ_SO_SNDTIMEO SO_SNDTIMEO

// Descriptor sets for pj_sock_select, built on poll(): any descriptor number works.
#define PJ_FD_SET_MAX 16
struct pj_fd_set_t {
    int count;
    pj_sock_t fd[PJ_FD_SET_MAX];
    unsigned char ready[PJ_FD_SET_MAX];
};

void PJ_FD_ZERO(pj_fd_set_t *set);
void PJ_FD_SET(pj_sock_t fd, pj_fd_set_t *set);
pj_bool_t PJ_FD_ISSET(pj_sock_t fd, const pj_fd_set_t *set);

// Returns the number of ready descriptors, 0 on timeout, -1 on error (the
// error is then in pj_get_netos_error). n is ignored. A null timeout waits for ever.
int pj_sock_select(int n, pj_fd_set_t *readfds, pj_fd_set_t *writefds, pj_fd_set_t *exceptfds,
                   const pj_time_val *timeout);

pj_status_t pj_sock_socket(int af, int type, int proto, pj_sock_t *sock);
pj_status_t pj_sock_bind(pj_sock_t sock, const pj_sockaddr_t *addr, int len);
pj_status_t pj_sock_listen(pj_sock_t sock, int backlog);
pj_status_t pj_sock_accept(pj_sock_t serverfd, pj_sock_t *newsock, pj_sockaddr_t *addr,
                           int *addrlen);
pj_status_t pj_sock_connect(pj_sock_t sock, const pj_sockaddr_t *addr, int len);
// *len: in, bytes wanted; out, bytes received (0 when the peer closed).
pj_status_t pj_sock_recv(pj_sock_t sock, void *buf, pj_ssize_t *len, unsigned flags);
// Sends with MSG_NOSIGNAL. *len: in, bytes to send; out, bytes sent.
pj_status_t pj_sock_send(pj_sock_t sock, const void *buf, pj_ssize_t *len, unsigned flags);
pj_status_t pj_sock_recvfrom(pj_sock_t sock, void *buf, pj_ssize_t *len, unsigned flags,
                             pj_sockaddr_t *from, int *fromlen);
pj_status_t pj_sock_sendto(pj_sock_t sock, const void *buf, pj_ssize_t *len, unsigned flags,
                           const pj_sockaddr_t *to, int tolen);
pj_status_t pj_sock_setsockopt(pj_sock_t sock, int level, int optname, const void *optval,
                               int optlen);
pj_status_t pj_sock_getsockname(pj_sock_t sock, pj_sockaddr_t *addr, int *len);
pj_status_t pj_sock_close(pj_sock_t sock);

// addr null or empty: every local address.
pj_status_t pj_sockaddr_in_init(pj_sockaddr_in *addr, const char *str_addr, pj_uint16_t port);
// flags bit 1 (value 1): append ":port". Returns buf.
char *pj_sockaddr_print(const pj_sockaddr_t *addr, char *buf, int size, unsigned flags);
