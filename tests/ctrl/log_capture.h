// Collects log lines written through the runtime layer's log so that tests
// can look for exact texts under exact senders.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct logged_line {
    int level;
    std::string sender;
    std::string text;
};

class log_capture {
public:
    // Installs the capturing writer and sets the level; the destructor
    // puts the previous writer and level back.
    explicit log_capture(int level = 5);
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::vector<logged_line> lines() const;
    int count(const std::string &sender, const std::string &text) const;
    int count_level(int level, const std::string &sender, const std::string &text) const;
    // Waits until a line with that sender and text was written at least
    // `times` times; false after timeout_ms.
    bool wait_for(const std::string &sender, const std::string &text, int timeout_ms,
                  int times = 1) const;
    // Index of the first line with that sender and text at or after `from`, or -1.
    int index_of(const std::string &sender, const std::string &text, int from = 0) const;
    void clear();

private:
    static void write(int level, const char *data, int len);
    int prev_level_;
    void *prev_func_;
};
