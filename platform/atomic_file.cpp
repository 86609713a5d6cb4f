/*
 * Reads whole files, and replaces them by writing a uniquely named temporary file beside the
 * target, syncing it and renaming it over the target, so readers see either the old or the new
 * contents. Both functions report failure as an errno value, and calls interrupted by a signal are
 * retried.
 */
#include "platform/atomic_file.h"

#include <atomic>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// Loops because write may store fewer bytes than asked. Returns 0 once all n bytes are out, else
// the errno of the failing call.
static int write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int atomic_file_read(const std::string &path, std::string *out)
{
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    out->clear();
    char buf[8192];
    int err = 0;
    // Reads until end of file. An error after some data leaves the partial contents in out and
    // returns that errno.
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (r == 0)
            break;
        out->append(buf, (size_t)r);
    }
    close(fd);
    return err;
}

// Example: "a/b" gives "a", "/b" gives "/" and "b" gives "."; this is the directory synced after
// the rename.
static std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

int atomic_file_write(const std::string &path, const std::string &data, mode_t mode)
{
    if (path.empty())
        return EINVAL;

    // Write through a symbolic link instead of replacing the link.
    std::string target = path;
    struct stat st;
    bool exists = false;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char *real = realpath(path.c_str(), nullptr);
            if (real) {
                target = real;
                free(real);
            }
        }
        if (stat(target.c_str(), &st) == 0) {
            exists = true;
            // An existing file's permission bits replace mode, so the replacement keeps them.
            mode = st.st_mode & 07777;
        }
    }

    // Created with O_EXCL and `mode`, so the umask applies to a new file.
    static std::atomic<unsigned> seq{0};
    std::string tmp;
    int fd = -1;
    // The pid and a process-wide counter make each name unique. EEXIST and EINTR retry with the
    // next name, up to 100 attempts.
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        tmp = target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            return errno;
    }
    if (fd < 0)
        return EEXIST;

    int err = 0;
    // The temporary file was created as 0600, and fchmod then sets the kept mode exactly, without
    // the umask.
    if (exists && fchmod(fd, mode) != 0)
        err = errno;
    if (!err)
        err = write_all(fd, data.data(), data.size());
    if (!err && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && !err && errno != EINTR)
        err = errno;
    if (!err && rename(tmp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(tmp.c_str());
        return err;
    }

    // Make the rename itself durable.
    int dfd = open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}
