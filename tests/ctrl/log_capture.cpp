/*
 * Captures what is written through the pjlib log so tests can search it by sender and text. The
 * constructor saves the current writer and level, empties the shared list and installs write.
 * write splits each line into level, sender and text, appends it under the mutex and wakes
 * waiters. The queries read the same list under that mutex, and the destructor puts the old writer
 * and level back. The list is global, so every live capture sees the same lines, and constructing
 * a new capture clears them.
 */
#include "tests/ctrl/log_capture.h"

#include "base/pjlib.h"

#include <chrono>

namespace {

// Guards g_lines between the threads that log and the test thread; g_cond wakes wait_for after
// each append.
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<logged_line> g_lines;

// A line is "HH:MM:SS.mmm SENDER<padding> TEXT\n".
logged_line parse_line(int level, const char *data, int len) {
    std::string s(data, (size_t)len);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    // Without two spaces the sender stays empty and the whole line becomes the text.
    logged_line out{level, "", s};
    size_t p = s.find(' ');
    if (p == std::string::npos)
        return out;
    size_t q = s.find(' ', p + 1);
    if (q == std::string::npos)
        return out;
    out.sender = s.substr(p + 1, q - p - 1);
    // Skips the sender's padding. Only the trailing newline is removed, so a text such as
    // "filter_valid_duration_set 12 " keeps its final space. E.g. "12:00:00.000 filter   Now is
    // 2024-3-15" gives sender filter and text "Now is 2024-3-15".
    size_t t = s.find_first_not_of(' ', q);
    out.text = t == std::string::npos ? "" : s.substr(t);
    return out;
}

}  // namespace

void log_capture::write(int level, const char *data, int len) {
    // Parsed before taking the lock, so the lock covers only the append.
    logged_line line = parse_line(level, data, len);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(std::move(line));
    g_cond.notify_all();
}

log_capture::log_capture(int level) {
    prev_level_ = pj_log_get_level();
    prev_func_ = (void *)pj_log_get_log_func();
    clear();
    pj_log_set_level(level);
    pj_log_set_log_func(&log_capture::write);
}

log_capture::~log_capture() {
    pj_log_set_log_func((pj_log_func *)prev_func_);
    pj_log_set_level(prev_level_);
}

std::vector<logged_line> log_capture::lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

int log_capture::count(const std::string &sender, const std::string &text) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (const logged_line &l : g_lines)
        if (l.sender == sender && l.text == text)
            ++n;
    return n;
}

int log_capture::count_level(int level, const std::string &sender,
                             const std::string &text) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (const logged_line &l : g_lines)
        if (l.level == level && l.sender == sender && l.text == text)
            ++n;
    return n;
}

bool log_capture::wait_for(const std::string &sender, const std::string &text, int timeout_ms,
                           int times) const {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate is checked before the first wait, so matches already captured count. It
    // recounts all lines on each wake, and the result is false only if fewer than times matches
    // exist when the timeout ends.
    return g_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        int n = 0;
        for (const logged_line &l : g_lines)
            if (l.sender == sender && l.text == text)
                ++n;
        return n >= times;
    });
}

int log_capture::index_of(const std::string &sender, const std::string &text, int from) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = (size_t)from; i < g_lines.size(); ++i)
        if (g_lines[i].sender == sender && g_lines[i].text == text)
            return (int)i;
    return -1;
}

void log_capture::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}
