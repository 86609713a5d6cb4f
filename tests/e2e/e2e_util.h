// End-to-end helpers: the real quaydropd and quaydrop-send binaries of the
// build tree as child processes on free loopback ports, temporary
// directories, file comparison.
#pragma once

#include "tests/support/test_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

using qd_test::child;
using qd_test::daemon_path;
using qd_test::file_size;
using qd_test::free_tcp_port;
using qd_test::free_udp_port;
using qd_test::random_bytes;
using qd_test::read_file;
using qd_test::wait_until;
using qd_test::write_file;

std::string sender_path();

// A temporary directory below /tmp, removed (recursively) with the object.
struct temp_dir : qd_test::temp_dir {
    temp_dir() : qd_test::temp_dir("/tmp/qd_e2e_XXXXXX") {}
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
