/*
 * Starts helper programs with posix_spawnp, waits for them and locates their executables.
 * platform_spawn gives the child /dev/null for stdin and stdout, and for stderr unless
 * SPAWN_KEEP_STDERR is set, along with an empty signal mask and the default SIGPIPE action.
 * platform_run is platform_spawn followed by platform_wait. platform_find_program looks beside the
 * running executable first, then along PATH.
 */
#include "platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

pid_t platform_spawn(const char *program, const char *const argv[], int flags)
{
    // argv must hold at least argv[0]. posix_spawnp also needs the list to end with a null
    // pointer.
    if (!program || !*program || !argv || !argv[0])
        return -1;

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }

    // Each step runs only while rc is still 0, so the first failure skips the rest, and both
    // objects are still destroyed below.
    int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0 && !(flags & SPAWN_KEEP_STDERR))
        rc = posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    // The programs ignore SIGPIPE and threads may block signals; the child
    // starts with neither.
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &def);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawnp(&pid, program, &fa, &attr, const_cast<char *const *>(argv), environ);

    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int platform_wait_exit(pid_t pid)
{
    if (pid <= 0)
        return -1;
    siginfo_t info;
    for (;;) {
        memset(&info, 0, sizeof info);
        // WNOWAIT leaves the child waitable, so platform_wait can still collect its status later.
        // This returns 0 once the child has exited.
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

int platform_wait(pid_t pid)
{
    if (pid <= 0)
        return -1;
    int status;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // A failed wait or a child killed by a signal gives -1; otherwise the exit status, 0 to 255.
    if (r != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int platform_run(const char *program, const char *const argv[], int flags)
{
    pid_t pid = platform_spawn(program, argv, flags);
    if (pid < 0)
        return -1;
    return platform_wait(pid);
}

std::string platform_exe_dir()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length n.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    std::string exe(buf, (size_t)n);
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

static bool is_program(const std::string &path)
{
    struct stat st;
    // access tests execute permission for the real user and group ids.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

static std::string join(const std::string &dir, const char *name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string platform_find_program(const char *name)
{
    if (!name || !*name)
        return std::string();
    // A name holding a slash is taken as a path and is not searched for.
    if (strchr(name, '/'))
        return is_program(name) ? std::string(name) : std::string();

    // The program's own directory comes first, so a copy beside the executable wins over one found
    // on PATH.
    std::string own = platform_exe_dir();
    if (!own.empty() && is_program(join(own, name)))
        return join(own, name);

    const char *path = getenv("PATH");
    if (!path)
        path = "/usr/local/bin:/usr/bin:/bin";
    // Empty PATH entries (the current directory) are skipped on purpose.
    const char *p = path;
    while (*p) {
        const char *colon = strchr(p, ':');
        // Example: PATH "/usr/bin::/bin" tries /usr/bin, then /bin; the empty entry between the
        // colons has length 0.
        size_t len = colon ? (size_t)(colon - p) : strlen(p);
        if (len) {
            std::string cand = join(std::string(p, len), name);
            if (is_program(cand))
                return cand;
        }
        if (!colon)
            break;
        p = colon + 1;
    }
    return std::string();
}
