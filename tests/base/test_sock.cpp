/*
 * Tests the socket layer over loopback: descriptor creation with close-on-exec, TCP and UDP
 * transfer, mapping of OS errors into status codes, address parsing and printing, the fd-set type,
 * select, and retries after signals. bound_socket and tcp_pair build the endpoints; tcp_pair's
 * destructor closes every handle still valid, so a test that closes one early sets it to
 * PJ_INVALID_SOCKET first. open() uses fatal assertions, which leave only open() itself, so
 * callers wrap it in ASSERT_NO_FATAL_FAILURE. The Interrupted fixture installs a SIGUSR1 handler
 * without SA_RESTART and puts the old action back afterwards.
 */
#include "base/pjlib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Whole milliseconds since t0 on the monotonic clock, truncated.
long elapsed_ms(clock_type::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0)
        .count();
}

// F_GETFD gives -1 on error, which counts as not close-on-exec.
bool has_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A bound socket on 127.0.0.1 with a kernel-chosen port.
pj_sock_t bound_socket(int type, pj_uint16_t *port) {
    // Gives PJ_INVALID_SOCKET if create or bind fails; port 0 below lets the kernel pick a free
    // port, read back through getsockname and converted from network byte order.
    pj_sock_t s = PJ_INVALID_SOCKET;
    if (pj_sock_socket(PJ_AF_INET, type, 0, &s) != PJ_SUCCESS)
        return PJ_INVALID_SOCKET;
    pj_sockaddr_in addr;
    pj_sockaddr_in_init(&addr, "127.0.0.1", 0);
    if (pj_sock_bind(s, &addr, sizeof addr) != PJ_SUCCESS) {
        pj_sock_close(s);
        return PJ_INVALID_SOCKET;
    }
    int len = sizeof addr;
    pj_sock_getsockname(s, &addr, &len);
    *port = ntohs(addr.sin_port);
    return s;
}

// A connected TCP pair over loopback.
struct tcp_pair {
    // Every handle starts invalid so the destructor skips what open never created.
    pj_sock_t listener = PJ_INVALID_SOCKET, client = PJ_INVALID_SOCKET,
              server = PJ_INVALID_SOCKET;
    pj_uint16_t port = 0;

    void open() {
        listener = bound_socket(PJ_SOCK_STREAM, &port);
        ASSERT_NE(listener, PJ_INVALID_SOCKET);
        ASSERT_EQ(pj_sock_listen(listener, 4), PJ_SUCCESS);
        ASSERT_EQ(pj_sock_socket(PJ_AF_INET, PJ_SOCK_STREAM, 0, &client), PJ_SUCCESS);
        pj_sockaddr_in addr;
        pj_sockaddr_in_init(&addr, "127.0.0.1", port);
        ASSERT_EQ(pj_sock_connect(client, &addr, sizeof addr), PJ_SUCCESS);
        pj_sockaddr_in peer;
        int plen = sizeof peer;
        // The listener's backlog already holds the connection made above, so accept returns
        // without a second thread.
        ASSERT_EQ(pj_sock_accept(listener, &server, &peer, &plen), PJ_SUCCESS);
        EXPECT_EQ(plen, (int)sizeof peer);
        char text[32];
        // Flag 0 prints the address without the port.
        EXPECT_STREQ(pj_sockaddr_print(&peer, text, sizeof text, 0), "127.0.0.1");
    }
    ~tcp_pair() {
        for (pj_sock_t s : {listener, client, server})
            if (s != PJ_INVALID_SOCKET)
                pj_sock_close(s);
    }
};

TEST(Sock, EveryDescriptorIsCloseOnExec) {
    tcp_pair p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    EXPECT_TRUE(has_cloexec(p.listener));
    EXPECT_TRUE(has_cloexec(p.client));
    EXPECT_TRUE(has_cloexec(p.server));
    pj_sock_t u = PJ_INVALID_SOCKET;
    ASSERT_EQ(pj_sock_socket(PJ_AF_INET, PJ_SOCK_DGRAM, 0, &u), PJ_SUCCESS);
    EXPECT_TRUE(has_cloexec(u));
    pj_sock_close(u);
}

TEST(Sock, StreamCarriesDataAndReportsPeerCloseAsZeroLength) {
    tcp_pair p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    // sizeof includes the terminating NUL, so it is sent and compared too.
    const char msg[] = "DMCC hello";
    pj_ssize_t len = sizeof msg;
    ASSERT_EQ(pj_sock_send(p.client, msg, &len, 0), PJ_SUCCESS);
    EXPECT_EQ(len, (pj_ssize_t)sizeof msg);

    char buf[64];
    pj_ssize_t got = 0;
    // TCP may split the message, so receive in a loop until every byte has come.
    while (got < (pj_ssize_t)sizeof msg) {
        pj_ssize_t n = sizeof buf - got;
        ASSERT_EQ(pj_sock_recv(p.server, buf + got, &n, 0), PJ_SUCCESS);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::memcmp(buf, msg, sizeof msg), 0);

    pj_sock_close(p.client);
    p.client = PJ_INVALID_SOCKET;
    pj_ssize_t n = sizeof buf;
    // After the peer's FIN, recv succeeds with zero length rather than an error.
    EXPECT_EQ(pj_sock_recv(p.server, buf, &n, 0), PJ_SUCCESS);
    EXPECT_EQ(n, 0);
}

TEST(Sock, SendToVanishedPeerFailsWithoutSignal) {
    // SIGPIPE keeps its default action here: only MSG_NOSIGNAL saves the process.
    struct sigaction old_sa, sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    // The previous action is kept to restore at the end.
    sigaction(SIGPIPE, &sa, &old_sa);

    tcp_pair p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    // With the server end gone the kernel answers the client's data with a reset, but the first
    // sends can still succeed, so 4 KiB is sent up to 200 times with 1 ms pauses until one fails.
    pj_sock_close(p.server);
    p.server = PJ_INVALID_SOCKET;

    char buf[4096] = {0};
    pj_status_t st = PJ_SUCCESS;
    for (int i = 0; i < 200 && st == PJ_SUCCESS; ++i) {
        pj_ssize_t len = sizeof buf;
        st = pj_sock_send(p.client, buf, &len, 0);
        if (st == PJ_SUCCESS)
            pj_thread_sleep(1);
    }
    // Depending on timing the failure appears as a broken pipe or a reset.
    EXPECT_TRUE(st == PJ_STATUS_FROM_OS(EPIPE) || st == PJ_STATUS_ECONNRESET) << st;
    // The last network error must equal the returned status.
    EXPECT_EQ(pj_get_netos_error(), st);
    sigaction(SIGPIPE, &old_sa, nullptr);
}

TEST(Sock, ConnectToClosedPortIsRefused) {
    pj_uint16_t port = 0;
    pj_sock_t s = bound_socket(PJ_SOCK_STREAM, &port);  // bound, never listening
    ASSERT_NE(s, PJ_INVALID_SOCKET);
    pj_sock_t c = PJ_INVALID_SOCKET;
    ASSERT_EQ(pj_sock_socket(PJ_AF_INET, PJ_SOCK_STREAM, 0, &c), PJ_SUCCESS);
    pj_sockaddr_in addr;
    pj_sockaddr_in_init(&addr, "127.0.0.1", port);
    // A socket that is bound but never listened makes the kernel reject the connection.
    EXPECT_EQ(pj_sock_connect(c, &addr, sizeof addr), PJ_STATUS_FROM_OS(ECONNREFUSED));
    pj_sock_close(c);
    pj_sock_close(s);
}

TEST(Sock, BindToTakenPortFailsWithAddressInUse) {
    pj_uint16_t port = 0;
    pj_sock_t s = bound_socket(PJ_SOCK_STREAM, &port);
    ASSERT_NE(s, PJ_INVALID_SOCKET);
    ASSERT_EQ(pj_sock_listen(s, 1), PJ_SUCCESS);
    pj_sock_t t = PJ_INVALID_SOCKET;
    ASSERT_EQ(pj_sock_socket(PJ_AF_INET, PJ_SOCK_STREAM, 0, &t), PJ_SUCCESS);
    // SO_REUSEADDR does not let a second socket bind over a port with an active listener, so
    // EADDRINUSE is still expected.
    int one = 1;
    EXPECT_EQ(pj_sock_setsockopt(t, PJ_SOL_SOCKET, PJ_SO_REUSEADDR, &one, sizeof one),
              PJ_SUCCESS);
    pj_sockaddr_in addr;
    pj_sockaddr_in_init(&addr, "127.0.0.1", port);
    EXPECT_EQ(pj_sock_bind(t, &addr, sizeof addr), PJ_STATUS_FROM_OS(EADDRINUSE));
    // An option number the socket level does not accept must map to ENOPROTOOPT.
    EXPECT_EQ(pj_sock_setsockopt(t, PJ_SOL_SOCKET, 12345, &one, sizeof one),
              PJ_STATUS_FROM_OS(ENOPROTOOPT));
    pj_sock_close(t);
    pj_sock_close(s);
}

TEST(Sock, DatagramsRoundTripWithSenderAddress) {
    pj_uint16_t rport = 0, sport = 0;
    pj_sock_t r = bound_socket(PJ_SOCK_DGRAM, &rport);
    pj_sock_t s = bound_socket(PJ_SOCK_DGRAM, &sport);
    ASSERT_NE(r, PJ_INVALID_SOCKET);
    ASSERT_NE(s, PJ_INVALID_SOCKET);
    pj_sockaddr_in to;
    pj_sockaddr_in_init(&to, "127.0.0.1", rport);
    const char msg[] = "ctrl";
    // Four bytes: the letters without the NUL.
    pj_ssize_t len = 4;
    ASSERT_EQ(pj_sock_sendto(s, msg, &len, 0, &to, sizeof to), PJ_SUCCESS);
    EXPECT_EQ(len, 4);

    char buf[16];
    pj_ssize_t n = sizeof buf;
    pj_sockaddr_in from;
    int fromlen = sizeof from;
    ASSERT_EQ(pj_sock_recvfrom(r, buf, &n, 0, &from, &fromlen), PJ_SUCCESS);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::memcmp(buf, msg, 4), 0);
    char text[32];
    // Flag 1 appends ':port'; the sender shows as the loopback address with the port it was bound
    // to.
    EXPECT_EQ(std::string(pj_sockaddr_print(&from, text, sizeof text, 1)),
              "127.0.0.1:" + std::to_string(sport));
    pj_sock_close(r);
    pj_sock_close(s);
}

TEST(Sockaddr, InitAndPrint) {
    struct {
        const char *in;
        pj_uint16_t port;
        pj_status_t status;
        const char *plain;
        const char *with_port;
    } cases[] = {
        {nullptr, 5090, PJ_SUCCESS, "0.0.0.0", "0.0.0.0:5090"},
        {"", 15090, PJ_SUCCESS, "0.0.0.0", "0.0.0.0:15090"},
        {"127.0.0.1", 80, PJ_SUCCESS, "127.0.0.1", "127.0.0.1:80"},
        {"192.168.100.254", 65535, PJ_SUCCESS, "192.168.100.254", "192.168.100.254:65535"},
        {"300.1.1.1", 1, PJ_EINVAL, nullptr, nullptr},
        {"not-an-address", 1, PJ_EINVAL, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        pj_sockaddr_in a;
        // The 0xff fill reveals any field that init leaves unset.
        std::memset(&a, 0xff, sizeof a);
        ASSERT_EQ(pj_sockaddr_in_init(&a, c.in, c.port), c.status) << (c.in ? c.in : "(null)");
        if (c.status != PJ_SUCCESS)
            continue;
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(ntohs(a.sin_port), c.port);
        char text[32];
        EXPECT_STREQ(pj_sockaddr_print(&a, text, sizeof text, 0), c.plain);
        EXPECT_STREQ(pj_sockaddr_print(&a, text, sizeof text, 1), c.with_port);
    }
    pj_sockaddr_in a;
    pj_sockaddr_in_init(&a, "10.0.0.1", 1234);
    char small[6];
    // Six bytes hold five characters plus the NUL, so the print is cut to '10.0.'.
    EXPECT_STREQ(pj_sockaddr_print(&a, small, sizeof small, 1), "10.0.");
    EXPECT_EQ(pj_sockaddr_in_init(nullptr, "", 1), PJ_EINVAL);
}

TEST(FdSet, SetIgnoresDuplicatesAndOverflow) {
    pj_fd_set_t set;
    PJ_FD_ZERO(&set);
    EXPECT_EQ(set.count, 0);
    PJ_FD_SET(7, &set);
    // Adding 7 a second time leaves count at one.
    PJ_FD_SET(7, &set);
    EXPECT_EQ(set.count, 1);
    // Adding 2 × PJ_FD_SET_MAX more descriptors stops at the cap; extra ones are dropped without
    // error.
    for (int fd = 100; fd < 100 + 2 * PJ_FD_SET_MAX; ++fd)
        PJ_FD_SET(fd, &set);
    EXPECT_EQ(set.count, PJ_FD_SET_MAX);
    // The test expects ISSET to read false for descriptors that were added but never passed
    // through select.
    EXPECT_FALSE(PJ_FD_ISSET(7, &set));  // not ready before a select
    EXPECT_FALSE(PJ_FD_ISSET(99, &set));
}

TEST(Select, WorksForDescriptorsAboveFdSetsize) {
    // 1500 lies above the common FD_SETSIZE of 1024, beyond what a plain fd_set holds.
    constexpr int k_high_fd = 1500;
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // Raises the soft descriptor limit to 1501 when the hard limit allows it, else skips the test.
    if (rl.rlim_cur <= (rlim_t)k_high_fd) {
        if (rl.rlim_max <= (rlim_t)k_high_fd)
            GTEST_SKIP() << "descriptor limit too low";
        rl.rlim_cur = k_high_fd + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    pj_uint16_t rport = 0, sport = 0;
    pj_sock_t r = bound_socket(PJ_SOCK_DGRAM, &rport);
    pj_sock_t s = bound_socket(PJ_SOCK_DGRAM, &sport);
    ASSERT_NE(r, PJ_INVALID_SOCKET);
    // Moves the receiving socket to descriptor 1500; the old number is closed right after.
    ASSERT_EQ(dup2(r, k_high_fd), k_high_fd);
    pj_sock_close(r);

    pj_fd_set_t rset;
    PJ_FD_ZERO(&rset);
    PJ_FD_SET(k_high_fd, &rset);
    // The test reads the second field as milliseconds: 30 ms, checked as at least 29 elapsed.
    pj_time_val tmo{0, 30};
    auto t0 = clock_type::now();
    EXPECT_EQ(pj_sock_select(k_high_fd + 1, &rset, nullptr, nullptr, &tmo), 0);
    EXPECT_GE(elapsed_ms(t0), 29);
    EXPECT_FALSE(PJ_FD_ISSET(k_high_fd, &rset));

    pj_sockaddr_in to;
    pj_sockaddr_in_init(&to, "127.0.0.1", rport);
    pj_ssize_t len = 3;
    ASSERT_EQ(pj_sock_sendto(s, "abc", &len, 0, &to, sizeof to), PJ_SUCCESS);

    PJ_FD_ZERO(&rset);
    PJ_FD_SET(s, &rset);
    PJ_FD_SET(k_high_fd, &rset);
    tmo = {2, 0};
    // nfds is 0, yet the test expects both descriptors, 1500 included, to be watched; only the
    // high one holds a datagram, so one is ready.
    EXPECT_EQ(pj_sock_select(0, &rset, nullptr, nullptr, &tmo), 1);
    EXPECT_TRUE(PJ_FD_ISSET(k_high_fd, &rset));
    EXPECT_FALSE(PJ_FD_ISSET(s, &rset));
    pj_sock_close(k_high_fd);
    pj_sock_close(s);
}

TEST(Select, CountsReadableAndWritableSeparately) {
    tcp_pair p;
    ASSERT_NO_FATAL_FAILURE(p.open());
    pj_ssize_t len = 1;
    ASSERT_EQ(pj_sock_send(p.client, "x", &len, 0), PJ_SUCCESS);

    pj_fd_set_t rset, wset;
    PJ_FD_ZERO(&rset);
    PJ_FD_ZERO(&wset);
    PJ_FD_SET(p.server, &rset);
    PJ_FD_SET(p.listener, &rset);  // nobody connecting: not ready
    PJ_FD_SET(p.server, &wset);
    PJ_FD_SET(p.client, &wset);
    pj_time_val tmo{2, 0};
    // One readable (server) plus two writable (server and client) makes 3.
    EXPECT_EQ(pj_sock_select(0, &rset, &wset, nullptr, &tmo), 3);
    EXPECT_TRUE(PJ_FD_ISSET(p.server, &rset));
    EXPECT_FALSE(PJ_FD_ISSET(p.listener, &rset));
    EXPECT_TRUE(PJ_FD_ISSET(p.server, &wset));
    EXPECT_TRUE(PJ_FD_ISSET(p.client, &wset));
}

TEST(Select, ClosedDescriptorIsAnError) {
    pj_uint16_t port = 0;
    pj_sock_t s = bound_socket(PJ_SOCK_DGRAM, &port);
    ASSERT_NE(s, PJ_INVALID_SOCKET);
    // Closed before select, so its number no longer names an open descriptor.
    pj_sock_close(s);
    pj_fd_set_t rset;
    PJ_FD_ZERO(&rset);
    PJ_FD_SET(s, &rset);
    pj_time_val tmo{1, 0};
    // -1, with EBADF exposed through pj_get_netos_error.
    EXPECT_EQ(pj_sock_select(0, &rset, nullptr, nullptr, &tmo), -1);
    EXPECT_EQ(pj_get_netos_error(), PJ_STATUS_FROM_OS(EBADF));
}

// Signals without SA_RESTART interrupt blocking calls with EINTR.
std::atomic<int> g_signals{0};
void on_usr1(int) {
    g_signals.fetch_add(1);
}

class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_usr1;
        sigemptyset(&sa.sa_mask);
        // Without SA_RESTART each SIGUSR1 makes a blocking call return EINTR, which the library
        // has to deal with.
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
        g_signals = 0;
    }
    void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }

    // Signals the thread every few ms until done becomes true.
    static void pester(pthread_t target, const std::atomic<bool> &done) {
        // Keeps signalling until the waiting thread reports done, so the blocking call meets many
        // interruptions.
        while (!done.load()) {
            pthread_kill(target, SIGUSR1);
            pj_thread_sleep(5);
        }
    }
    struct sigaction old_;
};

TEST_F(Interrupted, SelectKeepsItsTimeoutAcrossSignals) {
    pj_uint16_t port = 0;
    pj_sock_t s = bound_socket(PJ_SOCK_DGRAM, &port);
    ASSERT_NE(s, PJ_INVALID_SOCKET);
    std::atomic<bool> done{false};
    int rc = 99;
    long ms = 0;
    std::thread waiter([&] {
        pj_fd_set_t rset;
        PJ_FD_ZERO(&rset);
        PJ_FD_SET(s, &rset);
        // 150 ms timeout.
        pj_time_val tmo{0, 150};
        auto t0 = clock_type::now();
        rc = pj_sock_select(0, &rset, nullptr, nullptr, &tmo);
        ms = elapsed_ms(t0);
        done = true;
    });
    pester(waiter.native_handle(), done);
    waiter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(ms, 149);
    // With a signal every 5 ms, a select that restarted its full 150 ms on each EINTR would keep
    // waiting as long as signals come, so elapsed time must stay between 149 and 1500 ms.
    EXPECT_LT(ms, 1500);  // the remaining time shrinks; it does not restart
    EXPECT_GT(g_signals.load(), 0);
    pj_sock_close(s);
}

TEST_F(Interrupted, RecvIsRetriedUntilDataArrives) {
    pj_uint16_t rport = 0, sport = 0;
    pj_sock_t r = bound_socket(PJ_SOCK_DGRAM, &rport);
    pj_sock_t s = bound_socket(PJ_SOCK_DGRAM, &sport);
    ASSERT_NE(r, PJ_INVALID_SOCKET);
    std::atomic<bool> done{false};
    pj_status_t st = -1;
    pj_ssize_t n = 0;
    std::thread reader([&] {
        char buf[8];
        n = sizeof buf;
        st = pj_sock_recv(r, buf, &n, 0);
        done = true;
    });
    std::thread sender([&] {
        // Data comes only after 60 ms, so the reader is interrupted many times first.
        pj_thread_sleep(60);
        pj_sockaddr_in to;
        pj_sockaddr_in_init(&to, "127.0.0.1", rport);
        pj_ssize_t len = 2;
        pj_sock_sendto(s, "ok", &len, 0, &to, sizeof to);
    });
    pester(reader.native_handle(), done);
    reader.join();
    sender.join();
    // Success with both bytes shows EINTR was retried rather than returned.
    EXPECT_EQ(st, PJ_SUCCESS);
    EXPECT_EQ(n, 2);
    EXPECT_GT(g_signals.load(), 0);
    pj_sock_close(r);
    pj_sock_close(s);
}

}  // namespace
