// Where a received file goes: the save root joined with the device's name,
// confined to the save root.
#pragma once

#include <cstddef>

// Final paths are at most this many bytes, so that NAME.tmp and its NUL fit
// in 260 bytes.
#define RECV_PATH_MAX_LEN 255

enum recv_path_result {
    RECV_PATH_OK = 0,
    RECV_PATH_NO_ROOT,
    RECV_PATH_EMPTY,
    RECV_PATH_ABSOLUTE,
    RECV_PATH_DOT,
    RECV_PATH_TMP,
    RECV_PATH_TOO_LONG,
    RECV_PATH_OUTSIDE,
};

const char *recv_path_reason(int result);

// The root as it is joined: trailing '/' removed ("/" stays "/").
void recv_path_join_root(const char *root, char *out, size_t size);
// The absolute, lexically normalised form of the root, used to tell whether
// an absolute device path lies inside it. Empty when it cannot be made.
void recv_path_abs_root(const char *root, char *out, size_t size);

// Builds the final path of a file into out (size bytes, at least 256).
// root: from recv_path_join_root; abs_root: from recv_path_abs_root; name:
// UTF-8, '\' taken as '/'. abs_path nonzero: name is a complete path and
// must lie inside the root by whole components.
int recv_path_build(const char *root, const char *abs_root, const char *name, int abs_path,
                    char *out, size_t size);
