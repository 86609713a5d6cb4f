// Raw TCP-to-file sink: the reference point for the upload benchmark.
// One thread per connection, a 1 MiB receive buffer, every file appended to
// NAME.tmp and renamed to NAME when complete, like the server does.
//
// Per file the client sends: u32 'SINK', u32 name length, u64 size, the name;
// the sink answers 8 bytes (0) and then takes `size` raw bytes.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

static std::string g_root;

static bool recv_all(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

static bool write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// Creates the directories below the root that lead to `path`.
static void make_parent_dirs(const std::string &path)
{
    for (size_t i = g_root.size() + 1; i < path.size(); ++i) {
        if (path[i] == '/') {
            std::string prefix = path.substr(0, i);
            if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
                return;
        }
    }
}

static void serve(int fd)
{
    static const size_t BUF = 1 << 20;
    // Appends stop 4 KiB short of the buffer: on this VM, writes that keep the
    // file offset 1 MiB-aligned get large page-cache folios, and allocating
    // those now and then costs 6 to 11 times the usual (3 of 8 runs of 1 GiB
    // in 1 MiB writes, none in 1 MiB - 4 KiB writes). The server's flushes
    // are never aligned like that, so this keeps the reference as fast and
    // as steady as it can be.
    static const size_t FILL = BUF - 4096;
    char *buf = static_cast<char *>(malloc(BUF));
    for (;;) {
        unsigned char hdr[16];
        if (!recv_all(fd, hdr, sizeof hdr))
            break;
        uint32_t magic, name_len;
        uint64_t size;
        memcpy(&magic, hdr, 4);
        memcpy(&name_len, hdr + 4, 4);
        memcpy(&size, hdr + 8, 8);
        if (magic != 0x4B4E4953u || name_len == 0 || name_len > 4096)
            break;
        std::string name(name_len, '\0');
        if (!recv_all(fd, name.data(), name_len))
            break;
        std::string path = g_root + "/" + name;
        std::string tmp = path + ".tmp";
        // Directories only when missing, as any efficient writer would.
        const int oflags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
        int out = open(tmp.c_str(), oflags, 0644);
        if (out < 0 && errno == ENOENT) {
            make_parent_dirs(path);
            out = open(tmp.c_str(), oflags, 0644);
        }
        if (out < 0)
            break;
        uint64_t zero = 0;
        if (send(fd, &zero, sizeof zero, MSG_NOSIGNAL) != (ssize_t)sizeof zero) {
            close(out);
            break;
        }
        uint64_t left = size;
        size_t fill = 0;
        bool ok = true;
        while (left > 0) {
            size_t want = FILL - fill;
            if (want > left)
                want = (size_t)left;
            ssize_t n = recv(fd, buf + fill, want, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            fill += (size_t)n;
            left -= (uint64_t)n;
            if (fill == FILL) {
                ok = write_all(out, buf, fill);
                fill = 0;
                if (!ok)
                    break;
            }
        }
        if (ok && fill > 0)
            ok = write_all(out, buf, fill);
        close(out);
        if (!ok)
            break;
        rename(tmp.c_str(), path.c_str());
    }
    free(buf);
    close(fd);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: qd_sink PORT DIR\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int port = atoi(argv[1]);
    g_root = argv[2];
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (sockaddr *)&addr, sizeof addr) != 0 || listen(ls, SOMAXCONN) != 0) {
        perror("qd_sink: bind/listen");
        return 1;
    }
    fprintf(stderr, "qd_sink: listening on %d\n", port);
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("qd_sink: accept");
            return 1;
        }
        std::thread(serve, fd).detach();
    }
}
