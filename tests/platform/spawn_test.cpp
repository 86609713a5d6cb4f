/*
 * Exercises the process helpers from platform/spawn.h through a fixture that gives each test a
 * fresh directory under /tmp and removes it afterwards. Most checks run tiny /bin/sh scripts
 * through sh(), whose extra arguments become the script's $1, $2 and so on, and judge the child by
 * its exit code, by a file it writes into dir, or by its /proc entries while it sleeps. Together
 * the tests fix the expected contract: exit codes pass through, death by signal or an unstartable
 * program gives -1, standard streams go to /dev/null unless a flag keeps stderr, close-on-exec
 * descriptors and ignored SIGPIPE do not reach the child, and program lookup tries the test
 * executable's directory before PATH.
 */
#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Spawn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // rather than a string literal; on failure the ASSERT ends SetUp and dir stays empty.
        char tmpl[] = "/tmp/qd_spawn_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    // remove_all deletes the whole tree, including every file the scripts wrote into dir.
    void TearDown() override { fs::remove_all(dir); }
    // Reads the whole file into a string; a file that cannot be opened yields an empty string, so
    // a comparison against expected text simply fails.
    std::string slurp(const std::string &p)
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs a shell script through /bin/sh with extra arguments.
    int sh(const std::string &script, std::initializer_list<const char *> args = {}, int flags = 0)
    {
        // The fourth entry "sh" becomes the script's $0, so the first caller argument lands in $1;
        // without it that argument would be swallowed as $0.
        std::vector<const char *> argv = {"sh", "-c", script.c_str(), "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        // argv is still alive for the whole call, and its trailing null is what marks the end of
        // the argument list for the callee.
        return platform_run("/bin/sh", argv.data(), flags);
    }
    std::string dir;
};

TEST_F(Spawn, ExitStatus)
{
    // Exit codes up to 255 are expected back unchanged.
    EXPECT_EQ(0, sh("exit 0"));
    EXPECT_EQ(7, sh("exit 7"));
    EXPECT_EQ(255, sh("exit 255"));
    // The shell sends SIGTERM to itself, so it dies by a signal rather than exiting; that case is
    // reported as -1, never as a code.
    EXPECT_EQ(-1, sh("kill -TERM $$")); // killed by a signal
    const char *argv[] = {"qd-no-such-program", nullptr};
    // A bare name not found on PATH, an absolute path that does not exist and a null path to
    // platform_spawn must all give -1.
    EXPECT_EQ(-1, platform_run("qd-no-such-program", argv, 0));
    EXPECT_EQ(-1, platform_run((dir + "/missing").c_str(), argv, 0));
    EXPECT_EQ(-1, platform_spawn(nullptr, argv, 0));
    // A bare name is searched on PATH.
    const char *t[] = {"true", nullptr};
    EXPECT_EQ(0, platform_run("true", t, 0));
}

TEST_F(Spawn, ArgumentsPassVerbatim)
{
    std::string out = dir + "/args";
    const std::string odd[] = {"two words", "\"double\"", "'single'", "$HOME", "*", "", "back\\slash", "semi;colon|pipe", "录音 01.wav"};
    std::vector<const char *> args = {out.c_str()};
    for (auto &a : odd)
        args.push_back(a.c_str());
    std::vector<const char *> argv = {"sh", "-c", "o=$1; shift; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$o\"", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    ASSERT_EQ(0, platform_run("/bin/sh", argv.data(), 0));
    std::string expect;
    for (auto &a : odd)
        expect += "[" + a + "]\n";
    EXPECT_EQ(expect, slurp(out));
}

// Where the child's descriptor n points, looked at from outside while the
// child sleeps.
static std::string child_fd(pid_t pid, int n)
{
    // buf starts zeroed and readlink may fill at most 511 of its 512 bytes, so the last byte stays
    // zero and the result is always terminated; "?" stands for a link that could not be read, e.g.
    // a child already gone.
    char buf[512] = {0};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(n);
    return readlink(link.c_str(), buf, sizeof buf - 1) > 0 ? buf : "?";
}

TEST_F(Spawn, StandardStreamsAndInheritance)
{
    // sleep 30 keeps the child alive long enough to inspect /proc/<pid>/fd; it is killed below
    // rather than waited out.
    const char *argv[] = {"sleep", "30", nullptr};
    pid_t pid = platform_spawn("sleep", argv, 0);
    ASSERT_GT(pid, 0);
    // With flags 0 all three standard descriptors of the child are expected to point at /dev/null.
    EXPECT_EQ("/dev/null", child_fd(pid, 0));
    EXPECT_EQ("/dev/null", child_fd(pid, 1));
    EXPECT_EQ("/dev/null", child_fd(pid, 2));
    kill(pid, SIGKILL);
    // platform_wait reaps the SIGKILLed child and reports the signal death as -1, like
    // platform_run does for a signalled script.
    EXPECT_EQ(-1, platform_wait(pid));

    // The test's own stderr target is read first so that, with SPAWN_KEEP_STDERR, the child's fd 2
    // can be compared with it while fd 1 still goes to /dev/null.
    char own[512] = {0};
    ASSERT_GT(readlink("/proc/self/fd/2", own, sizeof own - 1), 0);
    pid = platform_spawn("sleep", argv, SPAWN_KEEP_STDERR);
    ASSERT_GT(pid, 0);
    EXPECT_EQ("/dev/null", child_fd(pid, 1));
    EXPECT_EQ(own, child_fd(pid, 2));
    kill(pid, SIGKILL);
    // Reaps the second child so no zombie is left; its result does not matter here.
    platform_wait(pid);

    // A close-on-exec descriptor does not reach the child.
    int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string n = std::to_string(fd);
    // The descriptor number travels as $1; /proc/self/fd inside the shell describes the shell
    // itself, so exit 1 means the O_CLOEXEC descriptor was closed at exec.
    EXPECT_EQ(1, sh("test -e /proc/self/fd/$1 && exit 0; exit 1", {n.c_str()}));
    close(fd);
}

TEST_F(Spawn, ChildDoesNotInheritIgnoredSigpipe)
{
    // SIGPIPE is ignored in the parent only around the spawn, and the old disposition is put back
    // before any assertion could leave the test early.
    struct sigaction old, ign = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    std::string out = dir + "/status";
    // grep reads its own status file; it inherits the ignored-signal set of the shell that started
    // it, so a SIGPIPE ignored by the test would show up here.
    int rc = sh("grep SigIgn /proc/self/status > \"$1\"", {out.c_str()});
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_EQ(0, rc);
    std::string line = slurp(out);
    // SigIgn is a hex mask after the colon where signal n is bit n-1; SIGPIPE is 13 on Linux, so
    // its bit is 1 << 12, i.e. 0x1000.
    unsigned long long mask = strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 16);
    EXPECT_EQ(0u, mask & (1ull << (SIGPIPE - 1))) << line;
}

TEST_F(Spawn, WaitExitLeavesChildUntilCollected)
{
    const char *argv[] = {"sh", "-c", "exit 3", nullptr};
    pid_t pid = platform_spawn("/bin/sh", argv, 0);
    ASSERT_GT(pid, 0);
    // platform_wait_exit returns 0 once the child has exited but leaves it unreaped, so kill(pid,
    // 0) still finds the zombie and the pid stays taken.
    ASSERT_EQ(0, platform_wait_exit(pid));
    EXPECT_EQ(0, kill(pid, 0)); // still ours: the pid cannot be reused yet
    // The later platform_wait collects the real exit code 3; a second wait on the now reaped pid
    // gives -1.
    EXPECT_EQ(3, platform_wait(pid));
    EXPECT_EQ(-1, platform_wait(pid));
}

TEST_F(Spawn, FindProgramBesideExecutableFirstThenPath)
{
    // Lookup returns an empty string for an unknown or empty name; an absolute path comes back as
    // given when the file exists and empty when it does not.
    EXPECT_NE("", platform_find_program("sh"));
    EXPECT_EQ("", platform_find_program("qd-no-such-program"));
    EXPECT_EQ("", platform_find_program(""));
    EXPECT_EQ("/bin/sh", platform_find_program("/bin/sh"));
    EXPECT_EQ("", platform_find_program((dir + "/missing").c_str()));

    std::string exe_dir = platform_exe_dir();
    ASSERT_FALSE(exe_dir.empty());
    // The pid in the probe's name keeps concurrent test runs from sharing one probe file beside
    // the executable.
    std::string name = "qd_probe_" + std::to_string(getpid());
    // The temporary ofstream is flushed and closed at the end of its own statement, before chmod
    // sets the mode.
    auto make_prog = [](const std::string &p, mode_t mode) {
        std::ofstream(p) << "#!/bin/sh\nexit 0\n";
        chmod(p.c_str(), mode);
    };
    make_prog(dir + "/" + name, 0755);
    const char *old_path = getenv("PATH");
    std::string saved = old_path ? old_path : "";
    // PATH starts with a missing directory and an empty entry before dir, so the lookup has to get
    // past both to find the probe in dir.
    setenv("PATH", ("/nonexistent::" + dir).c_str(), 1);
    EXPECT_EQ(dir + "/" + name, platform_find_program(name.c_str()));

    std::string beside = exe_dir + "/" + name;
    // Once a copy exists beside the executable, it is expected to win over the PATH hit in dir.
    make_prog(beside, 0755);
    EXPECT_EQ(beside, platform_find_program(name.c_str()));
    // Not executable: not a candidate.
    chmod(beside.c_str(), 0644);
    // The check runs only when the system really reports the 0644 file as not executable; then
    // lookup must fall back to the copy in dir.
    if (access(beside.c_str(), X_OK) != 0) {
        EXPECT_EQ(dir + "/" + name, platform_find_program(name.c_str()));
    }
    // The probe beside the executable lies outside dir, so TearDown would not remove it; PATH is
    // restored to its saved value as well.
    unlink(beside.c_str());
    setenv("PATH", saved.c_str(), 1);
}

} // namespace
