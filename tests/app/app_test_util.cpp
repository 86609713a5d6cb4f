/*
 * Support code for the desktop program's tests. A global gtest environment creates a single
 * headless QApplication before any test and deletes it after the last one, so that widgets and the
 * event loop used by wait_until and pump_events exist. UploadClient speaks the upload protocol
 * over a blocking loopback socket: connect_to must succeed before begin, which sends a file-begin
 * and waits for the reply's offset, and then data sends payloads, with an empty one closing the
 * file. The remaining helpers cover files, temporary directories and free ports.
 */
#include "app_test_util.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Builds the one QApplication of the test program, headless.
class QtEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // "offscreen" lets widgets be created and shown without any display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt's own event dispatcher: fewer uninstrumented threads for the
        // sanitizers than the GLib one.
        setenv("QT_NO_GLIB", "1", 1);
        // These are static because QApplication keeps references to argc and argv for as long as
        // it lives.
        static int argc = 1;
        static char name[] = "app_test";
        static char *argv[] = {name, nullptr};
        m_app = new QApplication(argc, argv);
    }
    void TearDown() override
    {
        delete m_app;
        m_app = nullptr;
    }

private:
    QApplication *m_app = nullptr;
};

// Registering during static initialisation makes gtest call SetUp before the first test and
// TearDown after the last.
[[maybe_unused]] testing::Environment *const g_qt_env =
    testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// pred is checked before any waiting, so a predicate that already holds returns at once. Each
// round runs the event loop for up to 10 ms and then sleeps 5 ms, so timing can overshoot
// timeout_ms by about one round.
bool wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

void pump_events(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the template needs its own writable,
    // NUL-terminated buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd_app_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // The process is aborted instead of continuing, because the tests would otherwise write to an
    // unknown place.
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    m_path = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(m_path, ec);
}

uint16_t free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one
    // it picked.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 ||
        getsockname(fd, (sockaddr *)&sa, &len) != 0)
        abort();
    ::close(fd);
    return ntohs(sa.sin_port);
}

bool port_accepts(uint16_t port)
{
    UploadClient c;
    // The client's destructor closes the test connection as soon as the result is known.
    return c.connect_to(port);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

UploadClient::~UploadClient()
{
    close();
}

bool UploadClient::connect_to(uint16_t port)
{
    // Any earlier connection is closed first, so the call can be repeated inside wait_until until
    // the server listens.
    close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    int rc;
    do {
        rc = ::connect(m_fd, (sockaddr *)&sa, sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close();
        return false;
    }
    int one = 1;
    // Disabling Nagle's algorithm sends each small message at once instead of holding it for
    // coalescing.
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void UploadClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool UploadClient::send_all(const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE.
        ssize_t n = send(m_fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as failure as well, so the loop cannot spin without making
        // progress.
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// Fields are written little-endian, one byte at a time.
static void put32(std::string &msg, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        msg[off + i] = (char)((v >> (8 * i)) & 0xFF);
}

// The header is 40 bytes: a four-byte magic at offset 0, cmd at 8, param at 16, fixed_len at 28
// and payload_len at 36. All other bytes are zero.
static std::string header(uint32_t cmd, int32_t param, uint32_t fixed_len, uint32_t payload_len)
{
    std::string h(40, '\0');
    memcpy(&h[0], "DMCC", 4);
    put32(h, 8, cmd);
    put32(h, 16, (uint32_t)param);
    put32(h, 28, fixed_len);
    put32(h, 36, payload_len);
    return h;
}

int64_t UploadClient::begin(const std::string &name, int64_t size, uint32_t file_id, int32_t param)
{
    // Command 1 with a 324-byte fixed body, which is exactly FILE_BEGIN_MIN_LEN.
    std::string msg = header(1, param, 324, 0);
    msg.resize(324, '\0');
    put32(msg, 40, file_id);
    put32(msg, 48, 0);
    // The 64-bit size is stored as its low half at 56 and its high half at 60.
    put32(msg, 56, (uint32_t)(uint64_t)size);
    put32(msg, 60, (uint32_t)((uint64_t)size >> 32));
    // At most 259 bytes are copied, so byte 323 stays NUL and the name is always terminated.
    memcpy(&msg[64], name.data(), std::min<size_t>(name.size(), 259));
    if (m_fd < 0 || !send_all(msg.data(), msg.size()))
        return INT64_MIN;

    unsigned char ack[56];
    size_t got = 0;
    while (got < sizeof ack) {
        pollfd p{m_fd, POLLIN, 0};
        // Each read waits at most 5 s; a timeout or a poll error counts as no answer.
        if (poll(&p, 1, 5000) <= 0)
            return INT64_MIN;
        ssize_t n = recv(m_fd, ack + got, sizeof ack - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return INT64_MIN;
        got += (size_t)n;
    }
    uint64_t off = 0;
    // The offset is read little-endian from bytes 48 to 55, the last eight bytes of the reply.
    for (int i = 7; i >= 0; --i)
        off = (off << 8) | ack[48 + i];
    return (int64_t)off;
}

bool UploadClient::data(const std::string &payload, uint32_t file_id)
{
    // Command 3 with a 44-byte fixed body, just enough for file_id at offset 40.
    std::string msg = header(3, 0, 44, (uint32_t)payload.size());
    msg.resize(44, '\0');
    put32(msg, 40, file_id);
    msg += payload;
    return m_fd >= 0 && send_all(msg.data(), msg.size());
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
// Clang signals ThreadSanitizer through __has_feature, so the macro is defined to reach the same
// branch that GCC takes.
#define __SANITIZE_THREAD__ 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer: the locking of its own worker
// threads (file dialog, font and icon loading) is invisible to it, so what
// the library does through intercepted calls is not checked. Our code's
// accesses still are.
extern "C" const char *__tsan_default_suppressions()
{
    // Each line suppresses reports about calls made from inside the named shared library.
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n";
}
#endif
