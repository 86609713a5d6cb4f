/*
 * Implements the shared test helpers: temporary directories removed depth-first with nftw,
 * whole-file reads and writes, a deterministic byte generator, free ports, a monotonic clock with
 * polling, and a child process run through posix_spawn and reaped with waitpid. A child holds pid
 * -1 whenever it owns no process: start sets it, and wait resets it once the process is reaped or
 * waitpid fails, so running, signal and kill_now then do nothing. status stays -1 until a wait
 * reaps the process, and exited_with relies on that. The destructor kills and reaps any child
 * still running, so a failed test leaves no daemon behind.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace qd_test {

std::string daemon_path() {
    return std::string(QUAYDROP_BINARY_DIR) + "/daemon/quaydropd";
}

temp_dir::temp_dir(const std::string &tmpl) {
    std::string t = tmpl;
    // mkdtemp replaces the XXXXXX in place; when it fails, path stays empty and the destructor
    // removes nothing.
    if (mkdtemp(t.data()) != nullptr)
        path = t;
}

// remove deletes files and empty directories alike; a nonzero return stops the nftw walk.
static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
    return remove(p);
}

temp_dir::~temp_dir() {
    if (!path.empty()) {
        // A test may have taken the write bit away.
        chmod(path.c_str(), 0700);
        // FTW_DEPTH visits entries before their directory, so each directory is already empty when
        // it is removed; FTW_PHYS removes a symlink itself rather than following it out of the
        // tree.
        nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
    }
}

void write_file(const std::string &path, const std::string &data) {
    // Makes every parent prefix in turn: for "/tmp/x/a/b.bin" it tries /tmp, /tmp/x and /tmp/x/a;
    // starting the search at 1 skips the leading slash. Errors such as EEXIST are ignored, and
    // fopen reports a real failure.
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0755);
    FILE *f = fopen(path.c_str(), "wb");
    // A failed ASSERT returns from write_file only; the calling test goes on unless it checks for
    // a fatal failure.
    ASSERT_NE(f, nullptr) << path;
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

// xorshift64*: cheap even in sanitizer builds, where the tests make
// hundreds of megabytes of it.
std::string random_bytes(size_t n, uint32_t seed) {
    // The seed term fits in 33 bits and the constant has higher bits set, so the starting state is
    // never zero, a state xorshift could not leave.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ ((uint64_t)seed << 1 | 1);
    std::string s(n, '\0');
    // Each step yields 8 bytes and the last copies only what is left: for n = 10, i = 0 copies 8
    // and i = 8 copies 2.
    for (size_t i = 0; i < n; i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        uint64_t v = x * 0x2545F4914F6CDD1Dull;
        std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
    }
    return s;
}

// Port 0 on every address: the port it hands out is free on loopback too.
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

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// cond is checked before the deadline, so it runs at least once and a true condition wins even
// with timeout_ms 0.
bool wait_until(const std::function<bool()> &cond, int timeout_ms, int step_ms) {
    long long end = now_ms() + timeout_ms;
    for (;;) {
        if (cond())
            return true;
        if (now_ms() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
}

bool child::start(const std::vector<std::string> &argv, const std::string &out,
                  const std::string &err) {
    // Standard error is opened with O_APPEND so restarts that reuse the same log keep the earlier
    // output.
    out_path = out;
    err_path = err;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The test runner may block or ignore signals; the child starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    // Ignored signals stay ignored across exec, so these are set back to default; with SIGXFSZ at
    // default, a child that passes RLIMIT_FSIZE is stopped by the signal unless it handles it.
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGXFSZ})
        sigaddset(&dfl, s);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a path; the char pointers stay valid
    // because argv outlives the call.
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

// Polls waitpid with WNOHANG every 5 ms, and timeout 0 gives a single check. An error other than
// EINTR (such as the child already being reaped) also counts as ended, but leaves status at -1.
bool child::wait(int timeout_ms) {
    if (pid < 0)
        return true;
    long long end = now_ms() + timeout_ms;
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
        if (now_ms() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool child::running() {
    // wait(0) reaps a child that has just exited, so running can set status.
    return pid >= 0 && !wait(0);
}

void child::signal(int sig) {
    // The pid > 0 check keeps kill from reaching a whole process group (0) or every process (-1).
    if (pid > 0)
        ::kill(pid, sig);
}

void child::kill_now() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        // Reaping here records the SIGKILL in status and leaves no zombie.
        wait(10000);
    }
}

bool child::exited_with(int code) const {
    // A child ended by a signal fails WIFEXITED, so it never matches any code.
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

}  // namespace qd_test
