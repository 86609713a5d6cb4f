// End-to-end helpers: the real quaydropd and quaydrop-send binaries of the
// build tree as child processes on free loopback ports, temporary
// directories, file comparison.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

std::string daemon_path();
std::string sender_path();

uint16_t free_tcp_port();
uint16_t free_udp_port();

// A temporary directory removed (recursively) with the object.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

void write_file(const std::string &path, const std::string &data);  // makes parent dirs
std::string read_file(const std::string &path);
long long file_size(const std::string &path);  // -1 when missing
std::string random_bytes(size_t n, unsigned seed);
bool wait_until(bool (*cond)(void *), void *arg, int timeout_ms);

// A child process with standard output and error in files.
struct child {
    pid_t pid = -1;
    std::string out_path, err_path;
    int status = -1;  // waitpid status once it ended

    // Starts argv[0] with the arguments; false when it could not start.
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

// quaydrop-send to completion (at most timeout_ms, then killed). Returns the
// exit code, -1 when it did not end normally.
int run_sender(const std::vector<std::string> &args, std::string *out, int timeout_ms = 60000);

// A quaydropd on free ports with a save directory.
struct server_proc {
    child proc;
    uint16_t port = 0;
    uint16_t ctrl_port = 0;
    std::string save_dir;
    std::string log_path;
    bool no_mp3 = true;

    // Starts it and waits until it listens; extra arguments are appended.
    bool start(const std::string &save, const std::string &log,
               const std::vector<std::string> &extra = {}, uint16_t use_port = 0);
    bool stop(int timeout_ms = 10000);  // SIGTERM; true when it exited 0
    std::string log() const { return proc.err(); }
};

}  // namespace e2e
