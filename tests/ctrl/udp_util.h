// Small UDP helpers for the control-channel tests (loopback only).
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// A UDP port that was free a moment ago.
inline uint16_t udp_free_port() {
    // Binding to port 0 lets the system pick a free port and getsockname reads it back. Closing
    // the socket frees the port again, so another socket may take it before the caller binds.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool udp_send(uint16_t port, const void *data, size_t len) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // True only if the whole datagram went out; a zero-length datagram counts as sent when sendto
    // returns 0.
    ssize_t n = sendto(fd, data, len, 0, (sockaddr *)&a, sizeof a);
    close(fd);
    return n == (ssize_t)len;
}

inline void put_le32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
    // Writes the least significant byte first at off; b must already hold off + 4 bytes.
    for (int i = 0; i < 4; ++i)
        b[off + i] = (uint8_t)(v >> (8 * i));
}

// A control datagram of len bytes (at least 40) with the given header fields.
inline std::vector<uint8_t> ctrl_datagram(size_t len, int32_t cmd, int32_t param,
                                          uint32_t word_count, uint32_t payload_len,
                                          uint32_t fixed_len = 40) {
    // The buffer is built at least 40 bytes long so every header offset below is in range. The
    // resize then cuts a shorter datagram, e.g. 39 bytes drops the top byte of payload_len. A
    // longer one already has zeros after the header.
    std::vector<uint8_t> b(len < 40 ? 40 : len, 0);
    std::memcpy(b.data(), "DMCC", 4);
    // Offsets are cmd 8, param 16, fixed_len 28, word_count 32 and payload_len 36. The magic is
    // written at 0, and all other bytes stay zero.
    put_le32(b, 8, (uint32_t)cmd);
    put_le32(b, 16, (uint32_t)param);
    put_le32(b, 28, fixed_len);
    put_le32(b, 32, word_count);
    put_le32(b, 36, payload_len);
    b.resize(len);
    return b;
}
