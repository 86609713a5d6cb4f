/*
 * Runs the build tree's sender and daemon as child processes. run_sender folds both output streams
 * into one temporary file and reduces the run to an exit code; server_proc picks free TCP and UDP
 * ports, starts quaydropd, waits for its "saving to" line, and stops it with SIGTERM.
 */
#include "tests/e2e/e2e_util.h"

#include <csignal>
#include <sys/wait.h>

namespace e2e {

std::string sender_path() {
    return std::string(QUAYDROP_BINARY_DIR) + "/tools/quaydrop-send";
}

// Returns -1 when the child cannot start, is killed after timeout_ms or ends by a signal; out is
// filled only after an end in time.
int run_sender(const std::vector<std::string> &args, std::string *out, int timeout_ms) {
    temp_dir t;
    std::vector<std::string> argv = {sender_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    child c;
    if (!c.start(argv, t.path + "/out", t.path + "/out"))
        return -1;
    if (!c.wait(timeout_ms)) {
        c.kill_now();
        return -1;
    }
    if (out != nullptr)
        *out = c.out();
    return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
}

bool server_proc::start(const std::string &save, const std::string &log,
                   const std::vector<std::string> &extra, uint16_t use_port) {
    save_dir = save;
    log_path = log;
    port = use_port != 0 ? use_port : free_tcp_port();
    ctrl_port = free_udp_port();
    std::vector<std::string> argv = {daemon_path(),   "--save-dir",     save,
                                     "--port",        std::to_string(port),
                                     "--control-port", std::to_string(ctrl_port)};
    if (no_mp3)
        argv.push_back("--no-mp3");
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc.start(argv, "/dev/null", log))
        return false;
    // Stops waiting once the daemon logs "saving to" or exits, within 10 seconds; success needs
    // both a running daemon and that line.
    wait_until([this] { return this->log().find("saving to") != std::string::npos || !proc.running(); },
               10000);
    return proc.running() && this->log().find("saving to") != std::string::npos;
}

bool server_proc::stop(int timeout_ms) {
    proc.signal(SIGTERM);
    // A daemon still alive after the timeout is killed and counts as a failed stop.
    if (!proc.wait(timeout_ms)) {
        proc.kill_now();
        return false;
    }
    return proc.exited_with(0);
}

}  // namespace e2e
