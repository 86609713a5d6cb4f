// Helpers shared by the end-to-end and reliability tests: paths of the
// built programs, files, free loopback ports, polling and child processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qd_test {

std::string daemon_path();

// A temporary directory made from tmpl (ending in XXXXXX), removed
// (recursively) with the object.
struct temp_dir {
    std::string path;
    explicit temp_dir(const std::string &tmpl);
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

// Makes the parent directories; fails the test when the file cannot be made.
void write_file(const std::string &path, const std::string &data);
std::string read_file(const std::string &path);  // "" when missing
long long file_size(const std::string &path);    // -1 when missing
// Deterministic bytes for a seed; cheap even in sanitizer builds.
std::string random_bytes(size_t n, uint32_t seed);

uint16_t free_tcp_port();
uint16_t free_udp_port();
long long now_ms();  // monotonic
bool wait_until(const std::function<bool()> &cond, int timeout_ms, int step_ms = 10);

// A child process with standard output and error in files.
struct child {
    pid_t pid = -1;
    std::string out_path, err_path;
    int status = -1;  // waitpid status once it ended

    // Starts argv[0] with the arguments; false when it could not start.
    // Standard output is truncated, standard error appended to.
    bool start(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path);
    // Waits up to timeout_ms; true when it ended (status set).
    bool wait(int timeout_ms);
    bool running();
    void signal(int sig);
    // SIGKILL and reap when still running.
    void kill_now();
    bool exited_with(int code) const;
    std::string out() const;
    std::string err() const;
    ~child();
};

}  // namespace qd_test
