// The connection manager against real loopback sockets.
#include "conn/conn_module_mgr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// ---- log capture -----------------------------------------------------------

struct log_line {
    int level;
    std::string sender;
    std::string text;
};

std::mutex g_log_mutex;
std::vector<log_line> g_log;

// Lines look like "HH:MM:SS.mmm sender          text\n".
void capture_log(int level, const char *data, int len)
{
    // The sender is the word after the first space and the text starts at the first non-space
    // after it; for 'T conn_module_mgr   the thread...' the sender is conn_module_mgr and the text
    // 'the thread...'.
    std::string line(data, (size_t)len);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    size_t p = line.find(' ');
    // With no space at all, sender and text come out empty.
    p = p == std::string::npos ? line.size() : p + 1;
    size_t q = line.find(' ', p);
    if (q == std::string::npos)
        q = line.size();
    std::string sender = line.substr(p, q - p);
    size_t t = line.find_first_not_of(' ', q);
    std::string text = t == std::string::npos ? "" : line.substr(t);
    // Manager threads log at the same time, so the shared vector is guarded.
    std::lock_guard<std::mutex> g(g_log_mutex);
    g_log.push_back({level, sender, text});
}

std::vector<log_line> mgr_lines()
{
    std::lock_guard<std::mutex> g(g_log_mutex);
    std::vector<log_line> out;
    for (const log_line &l : g_log)
        if (l.sender == "conn_module_mgr")
            out.push_back(l);
    return out;
}

int count_lines(const std::string &prefix, int level = -1)
{
    int n = 0;
    // level -1 matches any level; otherwise it must be equal.
    for (const log_line &l : mgr_lines())
        if (l.text.compare(0, prefix.size(), prefix) == 0 && (level < 0 || l.level == level))
            ++n;
    return n;
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        // At the deadline the condition gets one last check, so a change during the final 5 ms
        // sleep still counts.
        if (clock_type::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool wait_log(const std::string &prefix, int timeout_ms, int times = 1)
{
    // Holds once at least times matching lines exist.
    return wait_until([&] { return count_lines(prefix) >= times; }, timeout_ms);
}

// ---- sockets ---------------------------------------------------------------

pj_uint16_t free_port()
{
    // Binds port 0 on loopback so the kernel picks a port, then closes it; the port may be taken
    // again before the manager binds, which start retries around. Gives 0 on any failure.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof(a)) != 0 ||
        getsockname(fd, (sockaddr *)&a, &len) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

int connect_client(pj_uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Blocking connect; -1 on failure.
    if (fd < 0 || connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection within timeout_ms.
bool sees_eof(int fd, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              clock_type::now())
                       .count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // No data, or an interrupted poll, just loops until the deadline.
        if (poll(&p, 1, left) <= 0)
            continue;
        // Received data is thrown away, so replies still in flight do not hide the close.
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // An orderly close gives 0 and an abort gives ECONNRESET; both count as closed.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
    }
}

void send_all(int fd, const void *data, size_t len)
{
    const char *p = (const char *)data;
    while (len > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; partial
        // sends loop until all bytes are out.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        // ASSERT here leaves only send_all, not the calling test.
        ASSERT_GT(n, 0) << strerror(errno);
        p += n;
        len -= (size_t)n;
    }
}

// ---- what the layer above sees ----------------------------------------------

struct conn_record {
    conn_module *conn = nullptr;
    int id = -1;
    // Copied at accept; slots are reused, so id and generation together tell occupants apart.
    pj_uint32_t generation = 0;
    std::atomic<int> rx_calls{0};
    std::atomic<int> closes{0};
    std::atomic<int> idles{0};
    // Counts on_rx_data calls whose first argument was not null.
    std::atomic<int> bad_rx_first_arg{0};
    // Largest single chunk seen.
    std::atomic<pj_ssize_t> max_chunk{0};
    // While set, on_rx_data waits in its first call (bytes pile up meanwhile).
    std::atomic<bool> hold_first_rx{false};
    std::mutex data_mutex;
    std::vector<unsigned char> data;
    // Reply sent from on_rx_data, and what conn_module_send reported.
    size_t reply_len = 0;
    // With reply_len 0 on_rx_data sends nothing.
    int replies = 1;  // replies sent per on_rx_data call
    std::atomic<int> sends{0};
    std::atomic<pj_status_t> last_send_status{PJ_SUCCESS};
    std::atomic<pj_ssize_t> last_send_len{0};
};

struct harness {
    pj_caching_pool cp;
    conn_module_mgr *mgr = nullptr;
    pj_uint16_t port = 0;
    std::atomic<bool> refuse{false};
    size_t reply_len = 0;
    int replies = 1;
    std::mutex mutex;
    // unique_ptr keeps each record's address fixed as the vector grows, since that address is the
    // connection's user data.
    std::vector<std::unique_ptr<conn_record>> records;  // in accept order
    std::atomic<int> accepts{0};

    harness() { pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0); }
    ~harness()
    {
        // The manager goes first because its pools come from cp's factory.
        if (mgr != nullptr)
            conn_module_mgr_destroy(mgr);
        pj_caching_pool_destroy(&cp);
    }

    conn_record *rec(size_t i)
    {
        std::lock_guard<std::mutex> g(mutex);
        return i < records.size() ? records[i].get() : nullptr;
    }

    int used()
    {
        // The manager's threads change these fields, so they are read under its own lock.
        pj_lock_acquire(mgr->lock);
        int n = mgr->used;
        pj_lock_release(mgr->lock);
        return n;
    }

    bool slot_in_use(int i)
    {
        pj_lock_acquire(mgr->lock);
        bool b = mgr->slots[i].in_use != 0;
        pj_lock_release(mgr->lock);
        return b;
    }

    static int on_rx_data(void *reserved, void *user_data, const void *data, pj_ssize_t len)
    {
        conn_record *r = (conn_record *)user_data;
        // Only the first call blocks while hold_first_rx is set, letting bytes queue in the socket
        // meanwhile.
        if (r->rx_calls++ == 0) {
            while (r->hold_first_rx.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (reserved != nullptr)
            r->bad_rx_first_arg++;
        pj_ssize_t prev = r->max_chunk.load();
        // compare_exchange_weak reloads prev on failure, so the loop ends once max_chunk is at
        // least len.
        while (len > prev && !r->max_chunk.compare_exchange_weak(prev, len)) {
        }
        {
            std::lock_guard<std::mutex> g(r->data_mutex);
            r->data.insert(r->data.end(), (const unsigned char *)data,
                           (const unsigned char *)data + len);
        }
        for (int i = 0; r->reply_len > 0 && i < r->replies; ++i) {
            // One 16 MiB buffer of 0x5A, built on first use and shared by every send; n is capped
            // at its size.
            static std::vector<unsigned char> reply(16 << 20, 0x5A);
            pj_ssize_t n = (pj_ssize_t)std::min(r->reply_len, reply.size());
            // n goes in as the byte count and comes back as what was sent, or -1 when the send
            // failed, as the last test expects.
            pj_status_t st = conn_module_send(r->conn, reply.data(), &n, 0);
            r->last_send_status = st;
            r->last_send_len = n;
            r->sends++;
        }
        return 0;
    }
    static int on_close(void *cb, void *user_data)
    {
        conn_record *r = (conn_record *)user_data;
        // The close callback receives the connection's own callback block as its first argument.
        EXPECT_EQ(cb, (void *)&r->conn->cb);
        r->closes++;
        return 0;
    }
    static int on_idle(void *, void *user_data)
    {
        ((conn_record *)user_data)->idles++;
        return 0;
    }
    static pj_status_t on_accept(conn_module *conn, void *user_data)
    {
        harness *h = (harness *)user_data;
        // A failing status refuses the connection; the manager then closes it and no record is
        // kept.
        if (h->refuse.load())
            return -1;
        auto r = std::make_unique<conn_record>();
        r->conn = conn;
        r->id = conn->id;
        r->generation = conn->generation;
        r->reply_len = h->reply_len;
        r->replies = h->replies;
        conn_module_cb cb;
        // Zeroed first so callbacks not set here stay null.
        memset(&cb, 0, sizeof(cb));
        cb.on_rx_data = &harness::on_rx_data;
        cb.on_close = &harness::on_close;
        cb.on_idle = &harness::on_idle;
        EXPECT_EQ(conn_module_set_cb(conn, &cb), PJ_SUCCESS);
        EXPECT_EQ(conn_module_set_user_data(conn, r.get()), PJ_SUCCESS);
        EXPECT_EQ(conn_module_get_pool(conn), conn->pool);
        {
            std::lock_guard<std::mutex> g(h->mutex);
            h->records.push_back(std::move(r));
        }
        // Raised last, after the record is stored, so connect_accepted can read rec(i) as soon as
        // it sees the count move.
        h->accepts++;
        return PJ_SUCCESS;
    }

    // Creates and starts a manager on a free port; false when it cannot.
    bool start(unsigned capacity, bool with_hook = true)
    {
        // Up to five tries, each on a fresh kernel-chosen port, since another process may take the
        // port between free_port and the manager's bind; only a wait_listening result of 1 counts
        // as started.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_port();
            if (port == 0)
                continue;
            if (conn_module_mgr_create(&cp.factory, port, capacity, &mgr) != PJ_SUCCESS)
                return false;
            if (with_hook)
                conn_module_mgr_set_accept_cb(mgr, this, &harness::on_accept);
            if (conn_module_mgr_start(mgr) != PJ_SUCCESS)
                return false;
            if (conn_module_mgr_wait_listening(mgr, 3000) == 1)
                return true;
            conn_module_mgr_destroy(mgr);  // someone took the port meanwhile
            mgr = nullptr;
        }
        return false;
    }

    // Connects a client and waits until the accept hook has seen it.
    int connect_accepted()
    {
        // Snapshot before connecting so only this client's accept ends the wait; on timeout the
        // client is closed and -1 returned.
        int before = accepts.load();
        int fd = connect_client(port);
        if (fd < 0)
            return -1;
        if (!wait_until([&] { return accepts.load() > before; }, 3000)) {
            close(fd);
            return -1;
        }
        return fd;
    }
};

class ConnModuleMgr : public testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_log_mutex);
            g_log.clear();
        }
        prev_level_ = pj_log_get_level();
        // Level 5 lets the level-4 thread lines reach the capture.
        pj_log_set_level(5);
        pj_log_set_log_func(&capture_log);
    }
    void TearDown() override
    {
        // Destroying first keeps its log lines captured and ends its threads before the client
        // descriptors are closed.
        h_.reset();  // destroys the manager while the capture is still on
        pj_log_set_log_func(nullptr);
        pj_log_set_level(prev_level_);
        for (int fd : fds_)
            close(fd);
    }
    int track(int fd)
    {
        // Registers a descriptor for TearDown to close; -1 passes through untouched.
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }

    std::unique_ptr<harness> h_ = std::make_unique<harness>();
    std::vector<int> fds_;
    int prev_level_ = 5;
};

// ---- argument checks -------------------------------------------------------

pj_pool_t *failing_create_pool(pj_pool_factory *, const char *, pj_size_t, pj_size_t,
                               pj_pool_callback *)
{
    return nullptr;
}

TEST_F(ConnModuleMgr, RefusesBadArguments)
{
    pj_caching_pool &cp = h_->cp;
    // A sentinel shows that refused creates leave the output untouched.
    conn_module_mgr *mgr = (conn_module_mgr *)0x1;
    EXPECT_EQ(conn_module_mgr_create(nullptr, 5090, 0, &mgr), PJ_EINVAL);
    EXPECT_EQ(conn_module_mgr_create(&cp.factory, 0, 0, &mgr), PJ_EINVAL);
    EXPECT_EQ(conn_module_mgr_create(&cp.factory, 5090, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(mgr, (conn_module_mgr *)0x1);
    EXPECT_EQ(cp.used_count, 0u) << "a refused create left a pool behind";

    EXPECT_EQ(conn_module_mgr_set_accept_cb(nullptr, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(conn_module_mgr_start(nullptr), PJ_EINVAL);
    EXPECT_EQ(conn_module_mgr_destroy(nullptr), PJ_EINVAL);
    EXPECT_EQ(conn_module_mgr_wait_listening(nullptr, 0), -1);
    EXPECT_EQ(conn_module_get_pool(nullptr), nullptr);
    conn_module_cb cb{};
    EXPECT_EQ(conn_module_set_cb(nullptr, &cb), PJ_EINVAL);
    EXPECT_EQ(conn_module_set_user_data(nullptr, nullptr), PJ_EINVAL);
    pj_ssize_t len = 1;
    EXPECT_EQ(conn_module_send(nullptr, "x", &len, 0), PJ_EINVAL);
    EXPECT_EQ(conn_module_close(nullptr), PJ_EINVAL);
    // Refused arguments log nothing.
    EXPECT_TRUE(mgr_lines().empty());
}

TEST_F(ConnModuleMgr, CapacityZeroMeansHundredAndNothingListensBeforeStart)
{
    conn_module_mgr *mgr = nullptr;
    // Capacity 0 selects CONN_MODULE_DEFAULT_CAPACITY, and no listen thread exists until start.
    ASSERT_EQ(conn_module_mgr_create(&h_->cp.factory, 5090, 0, &mgr), PJ_SUCCESS);
    EXPECT_EQ(mgr->capacity, CONN_MODULE_DEFAULT_CAPACITY);
    EXPECT_EQ(mgr->used, 0);
    EXPECT_EQ(mgr->port, 5090);
    EXPECT_EQ(mgr->listen_thread, nullptr);
    EXPECT_EQ(mgr->factory, &h_->cp.factory);
    for (int i = 0; i < mgr->capacity; ++i)
        EXPECT_EQ(mgr->slots[i].in_use, 0);
    // Before start nothing listens, so the wait runs out and gives 0; 1 means listening and -1
    // means listening failed.
    EXPECT_EQ(conn_module_mgr_wait_listening(mgr, 20), 0);
    EXPECT_EQ(conn_module_mgr_destroy(mgr), PJ_SUCCESS);
    // Destroy without start still returns every pool.
    EXPECT_EQ(h_->cp.used_count, 0u);

    ASSERT_EQ(conn_module_mgr_create(&h_->cp.factory, 5090, 3, &mgr), PJ_SUCCESS);
    EXPECT_EQ(mgr->capacity, 3);
    EXPECT_EQ(conn_module_mgr_destroy(mgr), PJ_SUCCESS);
}

TEST_F(ConnModuleMgr, CreateOutOfMemoryLeavesNothing)
{
    pj_pool_factory failing = h_->cp.factory;
    // A copy of the caching factory whose pool creation always fails.
    failing.create_pool = &failing_create_pool;
    conn_module_mgr *mgr = nullptr;
    EXPECT_EQ(conn_module_mgr_create(&failing, 5090, 0, &mgr), PJ_ENOMEM);
    EXPECT_EQ(mgr, nullptr);
    // Exactly one level-2 line for the failed pool.
    EXPECT_EQ(count_lines("Not enough memory, create pool failed!", 2), 1);
}

TEST_F(ConnModuleMgr, SetCbOnFreeSlotIsRefused)
{
    ASSERT_TRUE(h_->start(2));
    // No client holds slot 1, so the test expects calls on it to be refused with PJ_EBUG and its
    // callback block left unchanged.
    conn_module *slot = &h_->mgr->slots[1];
    conn_module_cb cb;
    memset(&cb, 0, sizeof(cb));
    cb.on_close = &harness::on_close;
    EXPECT_EQ(conn_module_set_cb(slot, &cb), PJ_EBUG);
    EXPECT_EQ(slot->cb.on_close, nullptr) << "a refused set_cb copied the block";
    pj_ssize_t len = 1;
    EXPECT_EQ(conn_module_send(slot, "x", &len, 0), PJ_EBUG);
}

// ---- listening -------------------------------------------------------------

TEST_F(ConnModuleMgr, TakenPortEndsListenThreadWithOnlyItsExitLine)
{
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    track(holder);
    int on = 1;
    // The holder keeps listening, so the manager's bind on its port must fail despite address
    // reuse.
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t alen = sizeof(a);
    ASSERT_EQ(getsockname(holder, (sockaddr *)&a, &alen), 0);

    conn_module_mgr *mgr = nullptr;
    ASSERT_EQ(conn_module_mgr_create(&h_->cp.factory, ntohs(a.sin_port), 0, &mgr), PJ_SUCCESS);
    h_->mgr = mgr;
    EXPECT_EQ(conn_module_mgr_start(mgr), PJ_SUCCESS);
    // -1: listening failed and the listen thread ends.
    EXPECT_EQ(conn_module_mgr_wait_listening(mgr, 3000), -1);
    ASSERT_TRUE(wait_log("the thread [listen] exit(error)...", 3000));

    auto lines = mgr_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The failed listen logs only this one level-4 line.
    EXPECT_EQ(lines[0].text, "the thread [listen] exit(error)...");
    EXPECT_EQ(lines[0].level, 4);

    EXPECT_EQ(conn_module_mgr_destroy(mgr), PJ_SUCCESS);
    h_->mgr = nullptr;
    EXPECT_EQ(mgr_lines().size(), 1u) << "destroy after a failed listen logged more";
}

TEST_F(ConnModuleMgr, StartLogsListenThreadAndDestroyEndsIt)
{
    ASSERT_TRUE(h_->start(2));
    // Start works once; a second call gives PJ_EBUG.
    EXPECT_EQ(conn_module_mgr_start(h_->mgr), PJ_EBUG) << "a second start must not add a thread";
    EXPECT_TRUE(wait_log("the thread [listen] is running...", 1000));
    EXPECT_EQ(conn_module_mgr_destroy(h_->mgr), PJ_SUCCESS);
    h_->mgr = nullptr;
    EXPECT_EQ(count_lines("the thread [listen] exit...", 4), 1);
    // used_count 0 after destroy means the manager's own pool went back too.
    EXPECT_EQ(h_->cp.used_count, 0u) << "destroy left pools behind";
}

TEST_F(ConnModuleMgr, RestartBindsSamePortAtOnce)
{
    ASSERT_TRUE(h_->start(4));
    pj_uint16_t port = h_->port;
    int fd = h_->connect_accepted();
    ASSERT_GE(fd, 0);
    track(fd);
    // The server closes first, so its side of this connection ends in TIME_WAIT.
    conn_module_close(h_->rec(0)->conn);
    // Waiting for the close to reach the client before closing this side makes sure the server
    // closed first.
    ASSERT_TRUE(sees_eof(fd, 5000));
    close(fd);
    fds_.clear();
    // The slot is freed before destroy.
    ASSERT_TRUE(wait_until([&] { return h_->used() == 0; }, 3000));
    ASSERT_EQ(conn_module_mgr_destroy(h_->mgr), PJ_SUCCESS);
    h_->mgr = nullptr;

    conn_module_mgr *mgr = nullptr;
    // Same port at once, with the old connection still in TIME_WAIT; the test expects listening on
    // the first try.
    ASSERT_EQ(conn_module_mgr_create(&h_->cp.factory, port, 4, &mgr), PJ_SUCCESS);
    h_->mgr = mgr;
    conn_module_mgr_set_accept_cb(mgr, h_.get(), &harness::on_accept);
    ASSERT_EQ(conn_module_mgr_start(mgr), PJ_SUCCESS);
    EXPECT_EQ(conn_module_mgr_wait_listening(mgr, 3000), 1);
    int fd2 = h_->connect_accepted();
    EXPECT_GE(fd2, 0);
    track(fd2);
}

// ---- the slot table --------------------------------------------------------

TEST_F(ConnModuleMgr, FullTableClosesNextClientAtOnce)
{
    ASSERT_TRUE(h_->start(2));
    int a = track(h_->connect_accepted());
    int b = track(h_->connect_accepted());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(h_->used(), 2);

    // The kernel backlog completes this connection; the manager then finds both slots taken and
    // closes it.
    int c = track(connect_client(h_->port));
    ASSERT_GE(c, 0);
    EXPECT_TRUE(sees_eof(c, 3000));
    EXPECT_TRUE(wait_log("the container of conn modules is full!", 1000));
    // One level-3 line, and the accept hook never ran for the third client.
    EXPECT_EQ(count_lines("the container of conn modules is full!", 3), 1);
    EXPECT_EQ(h_->accepts.load(), 2);
    EXPECT_EQ(h_->used(), 2);
    // The two served clients are untouched.
    EXPECT_FALSE(sees_eof(a, 50));
    EXPECT_EQ(h_->rec(0)->closes.load(), 0);
}

TEST_F(ConnModuleMgr, FreedSlotsAreReusedLowestIdFirst)
{
    ASSERT_TRUE(h_->start(3));
    for (int i = 0; i < 3; ++i) {
        ASSERT_GE(track(h_->connect_accepted()), 0);
        // An empty table hands out ids 0, 1, 2 in order with rising generations.
        EXPECT_EQ(h_->rec(i)->id, i);
        if (i > 0) {
            EXPECT_GT(h_->rec(i)->generation, h_->rec(i - 1)->generation);
        }
    }
    // Accept lines start with the slot id.
    EXPECT_TRUE(wait_log("2, accept ok, from:127.0.0.1:", 1000));

    conn_module_close(h_->rec(2)->conn);
    // Closing 2 and then 0 leaves only slot 1 in use.
    conn_module_close(h_->rec(0)->conn);
    ASSERT_TRUE(wait_until([&] { return h_->used() == 1; }, 5000));
    EXPECT_FALSE(h_->slot_in_use(0));
    EXPECT_TRUE(h_->slot_in_use(1));
    EXPECT_FALSE(h_->slot_in_use(2));

    ASSERT_GE(track(h_->connect_accepted()), 0);
    ASSERT_GE(track(h_->connect_accepted()), 0);
    // New clients take the lowest free id first, 0 then 2; generations keep rising across reuse,
    // so slot 0's new occupant differs from its old one.
    EXPECT_EQ(h_->rec(3)->id, 0);
    EXPECT_EQ(h_->rec(4)->id, 2);
    EXPECT_GT(h_->rec(3)->generation, h_->rec(2)->generation);
    EXPECT_GT(h_->rec(4)->generation, h_->rec(3)->generation);
    EXPECT_EQ(h_->rec(0)->closes.load(), 1);
    EXPECT_EQ(h_->rec(2)->closes.load(), 1);
    EXPECT_EQ(h_->rec(1)->closes.load(), 0);
}

TEST_F(ConnModuleMgr, RefusingHookLeavesAFreeSlot)
{
    h_->refuse = true;
    ASSERT_TRUE(h_->start(1));
    int fd = track(connect_client(h_->port));
    ASSERT_GE(fd, 0);
    // The refused client is closed by the manager and its slot becomes free again.
    EXPECT_TRUE(sees_eof(fd, 3000));
    EXPECT_TRUE(wait_until([&] { return h_->used() == 0; }, 1000));
    // Only the '+++' pool line for slot 0 appears: no '---' line, no accept line and no handler
    // thread.
    EXPECT_EQ(count_lines("+++ id [0]: dump pool factory: ", 4), 1);
    EXPECT_EQ(count_lines("--- id [0]"), 0);
    EXPECT_EQ(count_lines("0, accept ok"), 0);
    EXPECT_EQ(count_lines("the thread [handle_ev_0]"), 0);

    // The slot serves the next client.
    h_->refuse = false;
    int fd2 = track(h_->connect_accepted());
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(h_->rec(0)->id, 0);
}

TEST_F(ConnModuleMgr, WithoutHookBytesAreDroppedAndSlotStaysTaken)
{
    // Without the accept hook connections get no callbacks.
    ASSERT_TRUE(h_->start(1, false));
    int fd = track(connect_client(h_->port));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_log("the thread [handle_ev_0] is running...", 3000));
    send_all(fd, "hello", 5);
    // Received bytes are only logged and dropped.
    EXPECT_TRUE(wait_log("receive data, len:5, from:127.0.0.1", 3000));
    close(fd);
    fds_.clear();
    // Peer close ends the handler with the recvfrom error line, but nothing calls
    // conn_module_close.
    ASSERT_TRUE(wait_log("...recvfrom error!!!", 3000));
    // Nobody asks for the close, so the slot stays taken: the next client is turned away.
    int fd2 = track(connect_client(h_->port));
    EXPECT_TRUE(sees_eof(fd2, 3000));
    EXPECT_TRUE(wait_log("the container of conn modules is full!", 1000));
    EXPECT_EQ(h_->used(), 1);
}

// ---- the life of a connection ----------------------------------------------

TEST_F(ConnModuleMgr, PeerCloseGivesOneOnCloseAndSlotWaitsForClose)
{
    ASSERT_TRUE(h_->start(2));
    int fd = h_->connect_accepted();
    ASSERT_GE(fd, 0);
    conn_record *r = h_->rec(0);
    close(fd);

    // Peer close brings exactly one on_close, and the handler thread ends with exit(error).
    ASSERT_TRUE(wait_until([&] { return r->closes.load() == 1; }, 3000));
    ASSERT_TRUE(wait_log("the thread [handle_ev_0] exit(error)...", 1000));
    EXPECT_EQ(count_lines("...recvfrom error!!!: ", 3), 1);
    for (const log_line &l : mgr_lines()) {
        if (l.text.rfind("...recvfrom error!!!: ", 0) == 0) {
            // The recvfrom error line for a peer's FIN must end with status -1.
            const std::string tail = " [status=-1]";
            EXPECT_TRUE(l.text.size() > tail.size() &&
                        l.text.compare(l.text.size() - tail.size(), tail.size(), tail) == 0)
                << "peer close must report status -1: " << l.text;
        }
    }

    // A further client makes the listen thread turn (and reap): slot 0 must stay taken.
    int fd2 = track(h_->connect_accepted());
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(h_->rec(1)->id, 1);
    // Slot 0 stays taken with its socket already invalid; only conn_module_close frees it.
    EXPECT_TRUE(h_->slot_in_use(0));
    EXPECT_EQ(r->conn->sock, PJ_INVALID_SOCKET);

    EXPECT_EQ(conn_module_close(r->conn), PJ_SUCCESS);
    // Freed within 2.5 s of the close, without a second on_close.
    EXPECT_TRUE(wait_until([&] { return !h_->slot_in_use(0); }, 2500));
    EXPECT_EQ(r->closes.load(), 1);
    EXPECT_EQ(h_->used(), 1);
}

TEST_F(ConnModuleMgr, PeerResetReportsError1)
{
    ASSERT_TRUE(h_->start(1));
    int fd = h_->connect_accepted();
    ASSERT_GE(fd, 0);
    // Linger on with a zero timeout makes close send a reset instead of a FIN, so the server's
    // receive fails with ECONNRESET.
    linger lg{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    close(fd);

    conn_record *r = h_->rec(0);
    ASSERT_TRUE(wait_until([&] { return r->closes.load() == 1; }, 3000));
    std::string want = "[status=" + std::to_string(PJ_STATUS_ECONNRESET) + "]";
    int n = 0;
    for (const log_line &l : mgr_lines()) {
        if (l.text.rfind("...recvfrom error1: ", 0) == 0) {
            ++n;
            EXPECT_NE(l.text.find(want), std::string::npos) << l.text;
            // A reset is logged once at level 3 as 'error1' with PJ_STATUS_ECONNRESET, never as
            // the FIN-style line.
            EXPECT_EQ(l.level, 3);
        }
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(count_lines("...recvfrom error!!!"), 0);
}

TEST_F(ConnModuleMgr, CloseEndsActiveConnectionWithinThreeSeconds)
{
    ASSERT_TRUE(h_->start(2));
    int fd = track(h_->connect_accepted());
    ASSERT_GE(fd, 0);
    conn_record *r = h_->rec(0);

    auto t0 = clock_type::now();
    EXPECT_EQ(conn_module_close(r->conn), PJ_SUCCESS);
    EXPECT_EQ(conn_module_close(r->conn), PJ_SUCCESS);  // twice changes nothing
    ASSERT_TRUE(wait_until([&] { return r->closes.load() >= 1; }, 3500));
    auto took = clock_type::now() - t0;
    // The handler's 2 s poll bounds how long the close takes to be noticed; 3.2 s leaves margin.
    EXPECT_LE(took, std::chrono::milliseconds(3200));
    EXPECT_TRUE(sees_eof(fd, 1000));
    EXPECT_TRUE(wait_until([&] { return !h_->slot_in_use(0); }, 1500));
    EXPECT_EQ(r->closes.load(), 1);
    // A requested close ends the thread normally, not with exit(error).
    EXPECT_EQ(count_lines("the thread [handle_ev_0] exit...", 4), 1);
    EXPECT_EQ(count_lines("the thread [handle_ev_0] exit(error)..."), 0);
    // One pool is left, the manager's own, once the connection's pool is released.
    EXPECT_EQ(h_->cp.used_count, 1u) << "the connection's pool was not released";
}

// Reaping a connection whose thread is still waiting in its 2 s poll must not
// hold up the next accept until that thread ends.
TEST_F(ConnModuleMgr, ReapingDoesNotStallAccepts)
{
    ASSERT_TRUE(h_->start(3));
    int a = track(h_->connect_accepted());
    ASSERT_GE(a, 0);
    conn_record *r = h_->rec(0);

    conn_module_close(r->conn);
    auto t0 = clock_type::now();
    int b = track(h_->connect_accepted());  // wakes the listen thread, which reaps first
    auto took = clock_type::now() - t0;
    ASSERT_GE(b, 0);
    // Under 1 s even though the closed connection's thread may still sit in its poll.
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    // Slot 0 is not handed out while being reaped, so the new client gets id 1.
    EXPECT_EQ(h_->rec(1)->id, 1) << "slot 0 was handed out while being reaped";

    ASSERT_TRUE(wait_until([&] { return !h_->slot_in_use(0); }, 3500));
    EXPECT_EQ(r->closes.load(), 1);
    EXPECT_TRUE(sees_eof(a, 1000));
    EXPECT_TRUE(h_->slot_in_use(1));
}

TEST_F(ConnModuleMgr, DestroyCallsOnCloseOncePerOpenConnection)
{
    ASSERT_TRUE(h_->start(5));
    for (int i = 0; i < 3; ++i)
        ASSERT_GE(track(h_->connect_accepted()), 0);
    // One that already ended by itself (peer closed) but was never closed.
    int gone = h_->connect_accepted();
    ASSERT_GE(gone, 0);
    // Peer close ends this fourth connection's thread; its on_close arrives before destroy.
    close(gone);
    ASSERT_TRUE(wait_until([&] { return h_->rec(3)->closes.load() == 1; }, 3000));

    auto t0 = clock_type::now();
    ASSERT_EQ(conn_module_mgr_destroy(h_->mgr), PJ_SUCCESS);
    h_->mgr = nullptr;
    // Destroy ends every thread within 4 s.
    EXPECT_LE(clock_type::now() - t0, std::chrono::milliseconds(4000));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(h_->rec(i)->closes.load(), 1) << "connection " << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sees_eof(fds_[i], 1000));
    EXPECT_EQ(h_->cp.used_count, 0u);
}

// ---- data ------------------------------------------------------------------

TEST_F(ConnModuleMgr, ChunksReachOnRxDataIntact)
{
    ASSERT_TRUE(h_->start(1));
    int fd = track(h_->connect_accepted());
    ASSERT_GE(fd, 0);
    conn_record *r = h_->rec(0);

    std::vector<unsigned char> data(1 << 20);
    // A fixed seed gives the same payload on every run.
    std::mt19937 rng(42);
    for (auto &b : data)
        b = (unsigned char)rng();
    // Held in its first on_rx_data, the thread finds more than one
    // rx_buf_size waiting when it goes on: it still hands them on in order,
    // never more than rx_buf_size at a time.
    r->hold_first_rx = true;
    // Sent from another thread because 1 MiB may not fit the socket buffers while the server is
    // held.
    std::thread sender([&] { send_all(fd, data.data(), data.size()); });
    // 200 ms lets the payload fill the server's receive buffer before the hold ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r->hold_first_rx = false;
    sender.join();
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> g(r->data_mutex);
            return r->data.size() >= data.size();
        },
        5000));
    {
        std::lock_guard<std::mutex> g(r->data_mutex);
        EXPECT_TRUE(r->data == data);
    }
    // No chunk exceeds the receive buffer size.
    EXPECT_LE(r->max_chunk.load(), CONN_MODULE_RX_BUF_SIZE);
    EXPECT_EQ(r->bad_rx_first_arg.load(), 0);
    // One level-4 'receive data' line per on_rx_data call.
    EXPECT_TRUE(wait_until([&] { return count_lines("receive data, len:", 4) == r->rx_calls.load(); }, 1000));
}

// A receive that fills rx_buf is followed by one that must not block: when
// the peer then falls silent, idle callbacks and a close still come on time.
TEST_F(ConnModuleMgr, SilenceAfterFullReceiveStillIdlesAndCloses)
{
    ASSERT_TRUE(h_->start(1));
    int fd = track(h_->connect_accepted());
    ASSERT_GE(fd, 0);
    conn_record *r = h_->rec(0);
    r->hold_first_rx = true;

    unsigned char one = 1;
    send_all(fd, &one, 1);
    // The thread is now held inside on_rx_data for the 1-byte chunk.
    ASSERT_TRUE(wait_until([&] { return r->rx_calls.load() == 1; }, 3000));
    // Exactly one buffer's worth waits in the socket when the thread goes on.
    std::vector<unsigned char> data(CONN_MODULE_RX_BUF_SIZE, 0xA5);
    send_all(fd, data.data(), data.size());
    pollfd p{fd, POLLOUT, 0};
    // Waiting until the client can write again, then 100 ms, gives the buffer time to reach the
    // server.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r->hold_first_rx = false;
    ASSERT_TRUE(wait_until([&] { return r->rx_calls.load() >= 2; }, 3000));
    // The second chunk is exactly one full buffer, so the next receive finds the socket empty.
    EXPECT_EQ(r->max_chunk.load(), CONN_MODULE_RX_BUF_SIZE);

    auto t0 = clock_type::now();
    ASSERT_TRUE(wait_until([&] { return r->idles.load() >= 1; }, 3000));
    // The first idle callback comes no sooner than 1.5 s of silence and within 3 s.
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(conn_module_close(r->conn), PJ_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return r->closes.load() == 1; }, 3500));
    {
        std::lock_guard<std::mutex> g(r->data_mutex);
        // Every byte arrived: the full buffer plus the first one.
        EXPECT_EQ(r->data.size(), data.size() + 1);
    }
}

TEST_F(ConnModuleMgr, SendDeliversWholeReply)
{
    h_->reply_len = 3 << 20;  // bigger than one send on loopback
    ASSERT_TRUE(h_->start(1));
    int fd = track(h_->connect_accepted());
    ASSERT_GE(fd, 0);
    conn_record *r = h_->rec(0);
    send_all(fd, "?", 1);

    size_t got = 0;
    char buf[65536];
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    // Reads for up to 10 s, checking every byte is 0x5A.
    while (got < h_->reply_len && clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        for (ssize_t i = 0; i < n; ++i)
            ASSERT_EQ((unsigned char)buf[i], 0x5A);
        got += (size_t)n;
    }
    EXPECT_EQ(got, h_->reply_len);
    ASSERT_TRUE(wait_until([&] { return r->sends.load() == 1; }, 2000));
    EXPECT_EQ(r->last_send_status.load(), PJ_SUCCESS);
    // A single call reports success with the full 3 MiB, so conn_module_send has to carry on past
    // partial writes itself.
    EXPECT_EQ(r->last_send_len.load(), (pj_ssize_t)h_->reply_len);
}

// Small replies sent one after the other (a file-begin answered right after
// a data failure, or two file-begins in one chunk) go out at once instead of
// the second waiting for the peer's delayed ACK (40 ms or more each time).
TEST_F(ConnModuleMgr, SmallRepliesInARowAreNotHeldBack)
{
    h_->reply_len = 56;
    // Each 1-byte request triggers two 56-byte sends from on_rx_data.
    h_->replies = 2;
    ASSERT_TRUE(h_->start(1));
    int fd = track(h_->connect_accepted());
    ASSERT_GE(fd, 0);

    const int rounds = 40;
    auto t0 = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        send_all(fd, "?", 1);
        size_t got = 0;
        char buf[256];
        while (got < 2 * h_->reply_len) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 3000), 1) << "round " << i;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0);
            got += (size_t)n;
        }
        ASSERT_EQ(got, 2 * h_->reply_len);
    }
    // 40 rounds within 40 × 40 / 2 = 800 ms, an average under 20 ms per round.
    EXPECT_LT(clock_type::now() - t0, std::chrono::milliseconds(rounds * 40 / 2));
}

TEST_F(ConnModuleMgr, ClientThatNeverReadsCannotHangDestroy)
{
    h_->reply_len = 16 << 20;  // far beyond what the socket buffers hold
    ASSERT_TRUE(h_->start(2));
    int fd = track(h_->connect_accepted());
    ASSERT_GE(fd, 0);
    conn_record *r = h_->rec(0);
    // The server reads this byte and starts sending 16 MiB that the client never reads.
    send_all(fd, "?", 1);
    // Let the server get stuck in its send.
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> g(r->data_mutex);
            return !r->data.empty();
        },
        3000));

    auto t0 = clock_type::now();
    ASSERT_EQ(conn_module_mgr_destroy(h_->mgr), PJ_SUCCESS);
    h_->mgr = nullptr;
    auto took = clock_type::now() - t0;
    // Destroy may wait out the send timeout, but no more than it plus 4 s.
    EXPECT_LE(took, std::chrono::milliseconds(CONN_MODULE_SEND_TIMEOUT_MS + 4000));
    EXPECT_EQ(r->closes.load(), 1);
    EXPECT_EQ(r->sends.load(), 1);
    EXPECT_NE(r->last_send_status.load(), PJ_SUCCESS);
    // The stuck send fails and reports length -1, and on_close still comes once.
    EXPECT_EQ(r->last_send_len.load(), -1);
}

}  // namespace
