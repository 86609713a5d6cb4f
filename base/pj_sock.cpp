// Sockets and a poll()-based select.
#include "base/pj_sock.h"

#include "base/pj_errno.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

// Resets the set to empty and clears every ready flag; the fd array is left as is because count
// alone bounds the entries read later. A null set is ignored.
void PJ_FD_ZERO(pj_fd_set_t *set) {
    if (set == nullptr)
        return;
    set->count = 0;
    std::memset(set->ready, 0, sizeof set->ready);
}

// Adds fd at most once, found by a linear scan. Negative descriptors are ignored, and once
// PJ_FD_SET_MAX entries are held, further descriptors are dropped without any error.
void PJ_FD_SET(pj_sock_t fd, pj_fd_set_t *set) {
    if (set == nullptr || fd < 0)
        return;
    for (int i = 0; i < set->count; ++i) {
        if (set->fd[i] == fd)
            return;
    }
    if (set->count < PJ_FD_SET_MAX) {
        set->fd[set->count] = fd;
        set->ready[set->count] = 0;
        set->count++;
    }
}

// Reports the ready flag that the last pj_sock_select stored for this descriptor; a descriptor not
// in the set, or a null set, reads as not ready.
pj_bool_t PJ_FD_ISSET(pj_sock_t fd, const pj_fd_set_t *set) {
    if (set == nullptr)
        return PJ_FALSE;
    for (int i = 0; i < set->count; ++i) {
        if (set->fd[i] == fd)
            return set->ready[i] ? PJ_TRUE : PJ_FALSE;
    }
    return PJ_FALSE;
}

// Milliseconds on the monotonic clock, so wall-clock changes cannot stretch or cut a wait; 2 s
// plus 500000000 ns gives 2500.
static pj_int64_t mono_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (pj_int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000L;
}

// Flattens the read, write and except sets, in that order, into one pollfd array, one entry per
// descriptor with that set's event. After poll() it walks the sets in the same order with a
// running index k, so pfd[k] maps back to set->fd[i]. A descriptor ready in two sets counts twice
// in the result.
int pj_sock_select(int n, pj_fd_set_t *readfds, pj_fd_set_t *writefds, pj_fd_set_t *exceptfds,
                   const pj_time_val *timeout) {
    (void)n;
    pj_fd_set_t *sets[3] = {readfds, writefds, exceptfds};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    struct pollfd pfd[3 * PJ_FD_SET_MAX];
    nfds_t npfd = 0;

    for (int s = 0; s < 3; ++s) {
        pj_fd_set_t *set = sets[s];
        if (set == nullptr)
            continue;
        // An out-of-range count fails before any entry is copied, which keeps npfd within the 3 *
        // PJ_FD_SET_MAX entries of pfd.
        if (set->count < 0 || set->count > PJ_FD_SET_MAX) {
            errno = EINVAL;
            return -1;
        }
        // Flags are cleared before polling, so a timeout or error leaves no stale ready marks from
        // an earlier call.
        std::memset(set->ready, 0, sizeof set->ready);
        for (int i = 0; i < set->count; ++i) {
            pfd[npfd].fd = set->fd[i];
            pfd[npfd].events = events[s];
            pfd[npfd].revents = 0;
            npfd++;
        }
    }

    pj_int64_t wait_ms = -1;
    if (timeout != nullptr) {
        // A timeout of 1 s and 500 ms gives 1500 ms; a negative total is clamped to 0, which polls
        // once without blocking.
        wait_ms = (pj_int64_t)timeout->sec * 1000 + timeout->msec;
        if (wait_ms < 0)
            wait_ms = 0;
    }
    const pj_int64_t deadline = wait_ms >= 0 ? mono_ms() + wait_ms : 0;

    int rc;
    for (;;) {
        // poll() takes an int, so longer waits are capped at the largest int; -1 means no limit.
        int t = wait_ms < 0 ? -1 : (wait_ms > 0x7fffffff ? 0x7fffffff : (int)wait_ms);
        rc = poll(pfd, npfd, t);
        if (rc >= 0 || errno != EINTR)
            break;
        // After a signal, the remaining time is taken from the fixed deadline so repeated
        // interruptions cannot extend the wait: with a deadline of 10000 and an interruption at
        // 9400, the next poll waits 600 ms.
        if (wait_ms >= 0) {
            wait_ms = deadline - mono_ms();
            if (wait_ms < 0)
                wait_ms = 0;
        }
    }
    // A timeout (0) or failure (-1) returns with every ready flag still zero.
    if (rc <= 0)
        return rc;

    // select() reports a hang-up or an error as readable and writable.
    const short ready_mask[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};
    int count = 0;
    nfds_t k = 0;
    for (int s = 0; s < 3; ++s) {
        pj_fd_set_t *set = sets[s];
        if (set == nullptr)
            continue;
        for (int i = 0; i < set->count; ++i, ++k) {
            // POLLNVAL marks a descriptor that is not open; it fails the whole call with EBADF, as
            // select() does.
            if (pfd[k].revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            // ready_mask is indexed by set, so a hang-up marks the read and write sets but never
            // the except set.
            if (pfd[k].revents & ready_mask[s]) {
                set->ready[i] = 1;
                count++;
            }
        }
    }
    return count;
}

pj_status_t pj_sock_socket(int af, int type, int proto, pj_sock_t *sock) {
    if (sock == nullptr)
        return PJ_EINVAL;
    // SOCK_CLOEXEC sets close-on-exec in the same call that creates the descriptor.
    int fd = socket(af, type | SOCK_CLOEXEC, proto);
    if (fd < 0) {
        *sock = PJ_INVALID_SOCKET;
        // errno is shifted into the OS status range: errno 13 becomes 120013.
        return PJ_STATUS_FROM_OS(errno);
    }
    *sock = fd;
    return PJ_SUCCESS;
}

pj_status_t pj_sock_bind(pj_sock_t sock, const pj_sockaddr_t *addr, int len) {
    if (addr == nullptr || len <= 0)
        return PJ_EINVAL;
    if (bind(sock, static_cast<const struct sockaddr *>(addr), (socklen_t)len) != 0)
        return PJ_STATUS_FROM_OS(errno);
    return PJ_SUCCESS;
}

pj_status_t pj_sock_listen(pj_sock_t sock, int backlog) {
    if (listen(sock, backlog) != 0)
        return PJ_STATUS_FROM_OS(errno);
    return PJ_SUCCESS;
}

pj_status_t pj_sock_accept(pj_sock_t serverfd, pj_sock_t *newsock, pj_sockaddr_t *addr,
                           int *addrlen) {
    if (newsock == nullptr)
        return PJ_EINVAL;
    // The peer address is requested only when both addr and addrlen are given; otherwise accept4
    // receives null for both.
    socklen_t len = 0;
    socklen_t *plen = nullptr;
    if (addr != nullptr && addrlen != nullptr) {
        len = (socklen_t)*addrlen;
        plen = &len;
    }
    int fd;
    do {
        fd = accept4(serverfd, plen ? static_cast<struct sockaddr *>(addr) : nullptr, plen,
                     SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *newsock = PJ_INVALID_SOCKET;
        return PJ_STATUS_FROM_OS(errno);
    }
    if (plen != nullptr)
        *addrlen = (int)len;
    *newsock = fd;
    return PJ_SUCCESS;
}

pj_status_t pj_sock_connect(pj_sock_t sock, const pj_sockaddr_t *addr, int len) {
    if (addr == nullptr || len <= 0)
        return PJ_EINVAL;
    if (connect(sock, static_cast<const struct sockaddr *>(addr), (socklen_t)len) == 0)
        return PJ_SUCCESS;
    // Errors other than EINTR, including EINPROGRESS on a non-blocking socket, are returned as
    // they are.
    if (errno != EINTR)
        return PJ_STATUS_FROM_OS(errno);
    // An interrupted connect goes on in the background: wait for its outcome.
    struct pollfd pfd = {sock, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return PJ_STATUS_FROM_OS(errno);
    // SO_ERROR holds the result of the background connect; 0 maps to PJ_SUCCESS through
    // PJ_STATUS_FROM_OS.
    int err = 0;
    socklen_t errlen = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0)
        return PJ_STATUS_FROM_OS(errno);
    return PJ_STATUS_FROM_OS(err);
}

pj_status_t pj_sock_recv(pj_sock_t sock, void *buf, pj_ssize_t *len, unsigned flags) {
    // A negative length is rejected before it is cast to size_t.
    if (buf == nullptr || len == nullptr || *len < 0)
        return PJ_EINVAL;
    ssize_t n;
    do {
        n = recv(sock, buf, (size_t)*len, (int)flags);
    } while (n < 0 && errno == EINTR);
    // On failure *len becomes -1, and errno is kept at recv's value for callers that read it
    // afterwards.
    if (n < 0) {
        int err = errno;
        *len = -1;
        errno = err;
        return PJ_STATUS_FROM_OS(err);
    }
    *len = n;
    return PJ_SUCCESS;
}

pj_status_t pj_sock_send(pj_sock_t sock, const void *buf, pj_ssize_t *len, unsigned flags) {
    if (buf == nullptr || len == nullptr || *len < 0)
        return PJ_EINVAL;
    ssize_t n;
    do {
        // A short send is possible; *len then reports only the bytes accepted.
        n = send(sock, buf, (size_t)*len, (int)flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        *len = -1;
        errno = err;
        return PJ_STATUS_FROM_OS(err);
    }
    *len = n;
    return PJ_SUCCESS;
}

pj_status_t pj_sock_recvfrom(pj_sock_t sock, void *buf, pj_ssize_t *len, unsigned flags,
                             pj_sockaddr_t *from, int *fromlen) {
    if (buf == nullptr || len == nullptr || *len < 0)
        return PJ_EINVAL;
    socklen_t alen = 0;
    socklen_t *plen = nullptr;
    // As with accept, the source address is filled only when both from and fromlen are given.
    if (from != nullptr && fromlen != nullptr) {
        alen = (socklen_t)*fromlen;
        plen = &alen;
    }
    ssize_t n;
    do {
        n = recvfrom(sock, buf, (size_t)*len, (int)flags,
                     plen ? static_cast<struct sockaddr *>(from) : nullptr, plen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        *len = -1;
        errno = err;
        return PJ_STATUS_FROM_OS(err);
    }
    *len = n;
    if (plen != nullptr)
        *fromlen = (int)alen;
    return PJ_SUCCESS;
}

pj_status_t pj_sock_sendto(pj_sock_t sock, const void *buf, pj_ssize_t *len, unsigned flags,
                           const pj_sockaddr_t *to, int tolen) {
    if (buf == nullptr || len == nullptr || *len < 0)
        return PJ_EINVAL;
    ssize_t n;
    do {
        // A null destination passes length 0, which suits a connected socket.
        n = sendto(sock, buf, (size_t)*len, (int)flags | MSG_NOSIGNAL,
                   static_cast<const struct sockaddr *>(to), to ? (socklen_t)tolen : 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        *len = -1;
        errno = err;
        return PJ_STATUS_FROM_OS(err);
    }
    *len = n;
    return PJ_SUCCESS;
}

pj_status_t pj_sock_setsockopt(pj_sock_t sock, int level, int optname, const void *optval,
                               int optlen) {
    if (setsockopt(sock, level, optname, optval, (socklen_t)optlen) != 0)
        return PJ_STATUS_FROM_OS(errno);
    return PJ_SUCCESS;
}

pj_status_t pj_sock_getsockname(pj_sock_t sock, pj_sockaddr_t *addr, int *len) {
    if (addr == nullptr || len == nullptr)
        return PJ_EINVAL;
    // The length is in/out: buffer size in, address size out.
    socklen_t alen = (socklen_t)*len;
    if (getsockname(sock, static_cast<struct sockaddr *>(addr), &alen) != 0)
        return PJ_STATUS_FROM_OS(errno);
    *len = (int)alen;
    return PJ_SUCCESS;
}

pj_status_t pj_sock_close(pj_sock_t sock) {
    // Linux releases the descriptor even when close() reports EINTR: never retry.
    if (close(sock) != 0 && errno != EINTR)
        return PJ_STATUS_FROM_OS(errno);
    return PJ_SUCCESS;
}

pj_status_t pj_sockaddr_in_init(pj_sockaddr_in *addr, const char *str_addr, pj_uint16_t port) {
    if (addr == nullptr)
        return PJ_EINVAL;
    // Zeroing clears the padding of sockaddr_in as well as the address.
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    if (str_addr == nullptr || str_addr[0] == '\0') {
        addr->sin_addr.s_addr = htonl(INADDR_ANY);
        return PJ_SUCCESS;
    }
    // Only a dotted IPv4 literal is accepted; a host name fails with PJ_EINVAL.
    if (inet_pton(AF_INET, str_addr, &addr->sin_addr) != 1)
        return PJ_EINVAL;
    return PJ_SUCCESS;
}

// Always returns buf, left as an empty string when addr is null or the address cannot be
// formatted. The address is read as IPv4.
char *pj_sockaddr_print(const pj_sockaddr_t *addr, char *buf, int size, unsigned flags) {
    if (buf == nullptr || size <= 0)
        return buf;
    buf[0] = '\0';
    if (addr == nullptr)
        return buf;
    const auto *in = static_cast<const pj_sockaddr_in *>(addr);
    char host[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof host) == nullptr)
        return buf;
    if (flags & 1)
        std::snprintf(buf, (size_t)size, "%s:%u", host, (unsigned)ntohs(in->sin_port));
    else
        std::snprintf(buf, (size_t)size, "%s", host);
    return buf;
}
