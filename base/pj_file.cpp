// Files written through a descriptor that remembers its path.
#include "base/pj_file.h"

#include "base/pj_errno.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Heap object, so the handle does not depend on the pool outliving it.
struct pj_file_handle {
    int fd;
    char *path;  // stored right after the record
};

namespace {
// Test hook read on every pj_file_write; it is atomic so a test can install or clear it while
// other threads write.
std::atomic<pj_file_write_fault_fn> g_write_fault{nullptr};
}

pj_status_t pj_file_open(pj_pool_t *pool, const char *pathname, unsigned flags, pj_oshandle_t *fd) {
    (void)pool;
    if (pathname == nullptr || fd == nullptr)
        return PJ_EINVAL;
    // Only low bits are tested, so the PJ_O_* values map through them: PJ_O_APPEND (0x1108) has
    // bit 0x8 but not 0x1 or 0x2, which gives O_WRONLY | O_CREAT | O_APPEND.
    const bool rd = (flags & 0x1) != 0;
    const bool app = (flags & 0x8) != 0;
    const bool wr = (flags & 0x2) != 0 || app;
    int oflags;
    if (rd && wr)
        oflags = O_RDWR | O_CREAT;
    else if (wr)
        oflags = O_WRONLY | O_CREAT;
    else if (rd)
        oflags = O_RDONLY;
    else
        return PJ_EINVAL;
    if (app)
        oflags |= O_APPEND;
    oflags |= O_CLOEXEC;

    size_t plen = std::strlen(pathname);
    // One allocation holds the record and a copy of the path, made before open so a failed malloc
    // never leaves a descriptor to close; pj_file_close releases both with one free.
    auto *h = static_cast<pj_file_handle *>(std::malloc(sizeof(pj_file_handle) + plen + 1));
    if (h == nullptr)
        return PJ_ENOMEM;
    int f;
    do {
        f = open(pathname, oflags, 0644);
    } while (f < 0 && errno == EINTR);
    if (f < 0) {
        // errno is saved because free may change it, and restored so a caller that reads errno
        // after the failure still sees the open error.
        int err = errno;
        std::free(h);
        errno = err;
        return PJ_STATUS_FROM_OS(err);
    }
    h->fd = f;
    h->path = reinterpret_cast<char *>(h + 1);
    std::memcpy(h->path, pathname, plen + 1);
    *fd = h;
    return PJ_SUCCESS;
}

pj_status_t pj_file_write(pj_oshandle_t fd, const void *data, pj_ssize_t *size) {
    if (fd == nullptr || size == nullptr || *size < 0 || (data == nullptr && *size > 0))
        return PJ_EINVAL;
    // Acquire pairs with the release store in pj_file_set_write_fault.
    pj_file_write_fault_fn fault = g_write_fault.load(std::memory_order_acquire);
    if (fault != nullptr) {
        pj_status_t st = fault(fd->path, *size);
        if (st != PJ_SUCCESS) {
            *size = 0;
            return st;
        }
    }
    const char *p = static_cast<const char *>(data);
    pj_ssize_t left = *size;
    pj_ssize_t done = 0;
    // Loops because write may accept fewer bytes than asked: 10000 bytes taken as 4096 then 5904
    // end with done at 10000. EINTR retries without losing progress; any other error reports the
    // bytes already written in *size.
    while (left > 0) {
        ssize_t n = write(fd->fd, p + done, (size_t)left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *size = done;
            return PJ_STATUS_FROM_OS(errno);
        }
        if (n == 0) {  // should not happen for regular files; avoid spinning
            *size = done;
            return PJ_STATUS_FROM_OS(EIO);
        }
        done += n;
        left -= n;
    }
    *size = done;
    return PJ_SUCCESS;
}

pj_status_t pj_file_close(pj_oshandle_t fd) {
    if (fd == nullptr)
        return PJ_EINVAL;
    // The handle is freed whatever close returns, so fd must not be used again even after an
    // error.
    int rc = close(fd->fd);
    int err = errno;
    std::free(fd);
    // Linux releases the descriptor even when close() reports EINTR.
    if (rc != 0 && err != EINTR)
        return PJ_STATUS_FROM_OS(err);
    return PJ_SUCCESS;
}

// stat follows symbolic links, so a link to a missing target counts as absent, and a failure for
// any other reason, such as permission, also gives PJ_FALSE.
pj_bool_t pj_file_exists(const char *filename) {
    if (filename == nullptr)
        return PJ_FALSE;
    struct stat st;
    return stat(filename, &st) == 0 ? PJ_TRUE : PJ_FALSE;
}

pj_off_t pj_file_size(const char *filename) {
    if (filename == nullptr)
        return -1;
    struct stat st;
    if (stat(filename, &st) != 0)
        return -1;
    return (pj_off_t)st.st_size;
}

pj_status_t pj_file_move(const char *oldname, const char *newname) {
    if (oldname == nullptr || newname == nullptr)
        return PJ_EINVAL;
    if (rename(oldname, newname) != 0)
        return PJ_STATUS_FROM_OS(errno);
    return PJ_SUCCESS;
}

pj_status_t pj_file_delete(const char *filename) {
    if (filename == nullptr)
        return PJ_EINVAL;
    if (unlink(filename) != 0)
        return PJ_STATUS_FROM_OS(errno);
    return PJ_SUCCESS;
}

// A symbolic link, directory or device gives PJ_FILE_OTHER; a missing path gives PJ_FILE_NONE and
// any other lstat failure gives PJ_FILE_ERROR.
pj_file_kind pj_file_lkind(const char *filename) {
    if (filename == nullptr)
        return PJ_FILE_ERROR;
    struct stat st;
    if (lstat(filename, &st) != 0)
        return errno == ENOENT ? PJ_FILE_NONE : PJ_FILE_ERROR;
    return S_ISREG(st.st_mode) ? PJ_FILE_REGULAR : PJ_FILE_OTHER;
}

pj_status_t pj_file_truncate(const char *filename, pj_off_t size) {
    if (filename == nullptr || size < 0)
        return PJ_EINVAL;
    int rc;
    // Retries while a signal interrupts the call; a negative size was already rejected above.
    do {
        rc = truncate(filename, (off_t)size);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return PJ_STATUS_FROM_OS(errno);
    return PJ_SUCCESS;
}

void pj_file_set_write_fault(pj_file_write_fault_fn fn) {
    g_write_fault.store(fn, std::memory_order_release);
}
