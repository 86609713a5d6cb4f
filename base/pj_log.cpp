// Levelled log with a replaceable writer.
#include "base/pj_log.h"

#include "base/pj_errno.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Lines whose level exceeds this are dropped before any formatting; relaxed ordering suffices
// because only this value is read, not other memory.
std::atomic<int> g_log_level{5};
// Null selects pj_log_write, so storing null restores the default writer.
std::atomic<pj_log_func *> g_log_func{nullptr};

constexpr int k_line_max = 1024;

// Builds one line in a stack buffer: time with milliseconds, the sender padded to 16 columns, the
// message, then a newline; the line with its newline never exceeds 1023 characters.
void log_vwrite(const char *sender, int level, const char *format, va_list ap) {
    char line[k_line_max];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm_local;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm_local);

    int len = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03d %-16s ", tm_local.tm_hour,
                            tm_local.tm_min, tm_local.tm_sec, (int)(tv.tv_usec / 1000),
                            sender != nullptr ? sender : "");
    if (len < 0)
        return;
    // Capping len at 1022 keeps room for the newline and terminator even when a very long sender
    // fills the prefix.
    if (len > k_line_max - 2)
        len = k_line_max - 2;
    int room = k_line_max - 1 - len;  // keep one byte for the newline
    int n = std::vsnprintf(line + len, (size_t)room, format, ap);
    if (n < 0)
        n = 0;
    // Example: prefix 30, room 993, a 2000-character message gives n = 2000, so len becomes 30 +
    // 992 = 1022; the newline lands at 1022 and the terminator at 1023.
    len += (n < room) ? n : room - 1;  // truncated: vsnprintf used room-1 chars
    line[len++] = '\n';
    line[len] = '\0';

    pj_log_func *func = g_log_func.load(std::memory_order_acquire);
    if (func == nullptr)
        func = pj_log_write;
    func(level, line, len);
}

}  // namespace

void pj_log_set_log_func(pj_log_func *func) {
    g_log_func.store(func, std::memory_order_release);
}

pj_log_func *pj_log_get_log_func(void) {
    pj_log_func *func = g_log_func.load(std::memory_order_acquire);
    return func != nullptr ? func : pj_log_write;
}

int pj_log_get_level(void) {
    return g_log_level.load(std::memory_order_relaxed);
}

void pj_log_set_level(int level) {
    g_log_level.store(level, std::memory_order_relaxed);
}

void pj_log_write(int level, const char *buffer, int len) {
    (void)level;
    if (buffer == nullptr || len <= 0)
        return;
    // Retries only when a signal interrupts the write; a partial write is not resumed.
    while (write(STDERR_FILENO, buffer, (size_t)len) < 0 && errno == EINTR) {
    }
}

void pj_log(const char *sender, int level, const char *format, ...) {
    if (level > pj_log_get_level())
        return;
    va_list ap;
    va_start(ap, format);
    log_vwrite(sender, level, format, ap);
    va_end(ap);
}

// Generates pj_log_1 to pj_log_6, each filtering on its fixed level, so PJ_LOG can paste the level
// into the function name.
#define PJ_LOG_LEVEL_FUNC(N)                                       \
    void pj_log_##N(const char *sender, const char *format, ...) { \
        if (N > pj_log_get_level())                                \
            return;                                                \
        va_list ap;                                                \
        va_start(ap, format);                                      \
        log_vwrite(sender, N, format, ap);                         \
        va_end(ap);                                                \
    }

PJ_LOG_LEVEL_FUNC(1)
PJ_LOG_LEVEL_FUNC(2)
PJ_LOG_LEVEL_FUNC(3)
PJ_LOG_LEVEL_FUNC(4)
PJ_LOG_LEVEL_FUNC(5)
PJ_LOG_LEVEL_FUNC(6)

void log_status(const char *sender, const char *title, pj_status_t status) {
    // Checked before pj_strerror so a suppressed level costs no text lookup.
    if (3 > pj_log_get_level())
        return;
    char errmsg[PJ_ERR_MSG_SIZE];
    pj_strerror(status, errmsg, sizeof errmsg);
    pj_log_3(sender, "%s: %s [status=%d]", title, errmsg, status);
}
