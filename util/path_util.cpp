#include "util/path_util.h"

#include "util/text_conv.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int exists_utf8(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

int make_dirs(const char *path)
{
    if (!path)
        return 0;
    // Whole paths only: one that does not fit is left alone, like one whose
    // conversion fails.
    size_t n = strlen(path);
    if (n >= PATH_MAX)
        return 0;
    char buf[PATH_MAX];
    memcpy(buf, path, n + 1);

    // i starts at 1: the empty prefix before a leading '/' is the root.
    for (size_t i = 1; i < n; i++) {
        if (buf[i] != '/')
            continue;
        buf[i] = '\0';
        // A prefix that names anything, a file too, counts as existing.
        // EEXIST covers another thread creating it in between.
        if (!exists_utf8(buf) && mkdir(buf, 0777) != 0 && errno != EEXIST) {
            int err = errno;
            printf("create dir[%s] failed!, error code:%d\n", buf, err);
            fflush(stdout);
            return -1;
        }
        buf[i] = '/';
    }
    return 0;
}

int path_exists(const char16_t *path)
{
    if (!path)
        return 0;
    int len = 0;
    while (path[len])
        len++;
    if (len == 0)
        return 0;
    char buf[PATH_MAX];
    unicode_to_ansi_gpk(path, len, buf, sizeof buf);
    if (buf[0] == '\0')
        return 0;
    return exists_utf8(buf);
}
