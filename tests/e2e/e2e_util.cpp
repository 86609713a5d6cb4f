#include "tests/e2e/e2e_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace e2e {

std::string daemon_path() {
    return std::string(QUAYDROP_BINARY_DIR) + "/daemon/quaydropd";
}

std::string sender_path() {
    return std::string(QUAYDROP_BINARY_DIR) + "/tools/quaydrop-send";
}

static uint16_t free_port(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

uint16_t free_tcp_port() {
    return free_port(SOCK_STREAM);
}

uint16_t free_udp_port() {
    return free_port(SOCK_DGRAM);
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/qd_e2e_XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
        path = tmpl;
}

static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
    return remove(p);
}

temp_dir::~temp_dir() {
    if (!path.empty()) {
        chmod(path.c_str(), 0700);
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

void write_file(const std::string &path, const std::string &data) {
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0755);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

long long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = rng();
        for (size_t k = 0; k < 4 && i + k < n; ++k)
            s[i + k] = (char)(v >> (8 * k));
    }
    return s;
}

bool wait_until(bool (*cond)(void *), void *arg, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond(arg))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool child::start(const std::vector<std::string> &argv, const std::string &out,
                  const std::string &err) {
    out_path = out;
    err_path = err;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The test runner may block signals; the child starts with a clean mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    sigaddset(&dfl, SIGTERM);
    sigaddset(&dfl, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid = -1;
        return false;
    }
    status = -1;
    return true;
}

bool child::wait(int timeout_ms) {
    if (pid < 0)
        return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = st;
            pid = -1;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool child::running() {
    return pid >= 0 && !wait(0);
}

void child::signal(int sig) {
    if (pid > 0)
        ::kill(pid, sig);
}

void child::kill_now() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        wait(10000);
    }
}

bool child::exited_with(int code) const {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string child::out() const {
    return read_file(out_path);
}

std::string child::err() const {
    return read_file(err_path);
}

child::~child() {
    kill_now();
}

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

static bool daemon_ready(void *arg) {
    server_proc *d = (server_proc *)arg;
    return d->log().find("saving to") != std::string::npos || !d->proc.running();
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
    wait_until(daemon_ready, this, 10000);
    return proc.running() && this->log().find("saving to") != std::string::npos;
}

bool server_proc::stop(int timeout_ms) {
    proc.signal(SIGTERM);
    if (!proc.wait(timeout_ms)) {
        proc.kill_now();
        return false;
    }
    return proc.exited_with(0);
}

}  // namespace e2e
