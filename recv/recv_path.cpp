/*
 * Turns a device's file name into a path under the save root. Names are split into components on
 * '/' or '\', and empty components disappear; "." and ".." are refused rather than resolved, so a
 * relative name cannot climb out of the root. An absolute device path is instead compared,
 * component by component, with the lexically normalised root from recv_path_abs_root, and only the
 * part below the root is kept. The result is refused when it is empty, ends in ".tmp" or would
 * pass RECV_PATH_MAX_LEN, and recv_path_reason gives each refusal a text for logging.
 */
#include "recv/recv_path.h"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

// Appends the components of name to out[len..], each preceded by '/' except
// the first when len is 0. Empty components vanish; "." and ".." refuse.
int append_components(const char *name, char *out, size_t &len, size_t size) {
    const char *p = name;
    while (*p != '\0') {
        while (is_sep(*p))
            ++p;
        if (*p == '\0')
            break;
        const char *start = p;
        while (*p != '\0' && !is_sep(*p))
            ++p;
        size_t n = (size_t)(p - start);
        if ((n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.'))
            return RECV_PATH_DOT;
        // A separator is counted only between components: for example, "a//b" gives "a" and then
        // "/b", never a leading '/'.
        size_t need = n + (len > 0 ? 1 : 0);
        // Using ">=" keeps one byte free for the NUL that is written after each component.
        if (len + need >= size)
            return RECV_PATH_TOO_LONG;
        if (len > 0)
            out[len++] = '/';
        std::memcpy(out + len, start, n);
        len += n;
        out[len] = '\0';
    }
    return RECV_PATH_OK;
}

bool ends_with_tmp(const char *s, size_t len) {
    return len >= 4 && std::memcmp(s + len - 4, ".tmp", 4) == 0;
}

}  // namespace

const char *recv_path_reason(int result) {
    switch (result) {
    case RECV_PATH_OK:
        return "ok";
    case RECV_PATH_NO_ROOT:
        return "no save root";
    case RECV_PATH_EMPTY:
        return "empty name";
    case RECV_PATH_ABSOLUTE:
        return "absolute name";
    case RECV_PATH_DOT:
        return "'.' or '..' in the name";
    case RECV_PATH_TMP:
        return "name ends with .tmp";
    case RECV_PATH_TOO_LONG:
        return "path too long";
    case RECV_PATH_OUTSIDE:
        return "outside the save root";
    }
    // Any value outside the enum gets the generic text.
    return "bad name";
}

void recv_path_join_root(const char *root, char *out, size_t size) {
    if (size == 0)
        return;
    out[0] = '\0';
    if (root == nullptr)
        return;
    size_t n = std::strlen(root);
    // Trailing slashes are dropped, but n > 1 keeps a lone "/": "///" becomes "/" and "/srv/in/"
    // becomes "/srv/in".
    while (n > 1 && root[n - 1] == '/')
        --n;
    // out stays empty, and recv_path_build then reports RECV_PATH_NO_ROOT.
    if (n >= size)
        return;  // cannot be held: acts as no root
    std::memcpy(out, root, n);
    out[n] = '\0';
}

void recv_path_abs_root(const char *root, char *out, size_t size) {
    if (size == 0)
        return;
    out[0] = '\0';
    if (root == nullptr || root[0] == '\0')
        return;
    char full[PATH_MAX * 2];
    size_t flen = 0;
    // A relative root is resolved against the current directory; a failing getcwd leaves out
    // empty, meaning no absolute root.
    if (root[0] != '/') {
        if (getcwd(full, PATH_MAX) == nullptr)
            return;
        flen = std::strlen(full);
        full[flen++] = '/';
    }
    size_t rlen = std::strlen(root);
    if (flen + rlen >= sizeof full)
        return;
    std::memcpy(full + flen, root, rlen + 1);

    // Lexical normalisation: collapse '/', drop ".", let ".." pop.
    size_t len = 0;
    const char *p = full;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        if (*p == '\0')
            break;
        const char *start = p;
        while (*p != '\0' && *p != '/')
            ++p;
        size_t n = (size_t)(p - start);
        if (n == 1 && start[0] == '.')
            continue;
        // ".." removes the last component and stops at the top: "/a/b/../c" gives "/a/c", and
        // "/.." gives "".
        if (n == 2 && start[0] == '.' && start[1] == '.') {
            while (len > 0 && out[len - 1] != '/')
                --len;
            if (len > 0)
                --len;
            out[len] = '\0';
            continue;
        }
        if (len + 1 + n >= size) {
            out[0] = '\0';
            return;
        }
        out[len++] = '/';
        std::memcpy(out + len, start, n);
        len += n;
        out[len] = '\0';
    }
    // A root that normalises to nothing, such as "/" or "/..", is the filesystem root "/".
    if (len == 0 && size > 1) {
        out[0] = '/';
        out[1] = '\0';
    }
}

int recv_path_build(const char *root, const char *abs_root, const char *name, int abs_path,
                    char *out, size_t size) {
    out[0] = '\0';
    if (root == nullptr || root[0] == '\0')
        return RECV_PATH_NO_ROOT;

    char rel[RECV_PATH_MAX_LEN + 2];
    size_t rlen = 0;
    rel[0] = '\0';
    if (abs_path != 0) {
        // A complete path must start with a separator; otherwise it cannot be compared with the
        // root.
        if (!is_sep(name[0]))
            return RECV_PATH_OUTSIDE;
        char full[RECV_PATH_MAX_LEN + 2];
        size_t flen = 0;
        full[0] = '\0';
        int r = append_components(name, full, flen, sizeof full);
        if (r != RECV_PATH_OK)
            return r;
        // full lacks its leading '/'; compare against abs_root without it.
        if (abs_root == nullptr || abs_root[0] != '/')
            return RECV_PATH_OUTSIDE;
        const char *ar = abs_root + 1;
        size_t alen = std::strlen(ar);
        const char *rest;
        if (alen == 0) {
            rest = full;
        } else {
            // The match must end on a component boundary. With abs_root "/srv/in", the name
            // "/srv/inbox/x" gives full "srv/inbox/x"; full[6] is 'b', not '/', so it is refused.
            // A name equal to the root fails flen <= alen because nothing would lie below it.
            if (flen <= alen || std::memcmp(full, ar, alen) != 0 || full[alen] != '/')
                return RECV_PATH_OUTSIDE;
            rest = full + alen + 1;
        }
        rlen = std::strlen(rest);
        std::memcpy(rel, rest, rlen + 1);
    } else {
        if (name[0] == '\0')
            return RECV_PATH_EMPTY;
        if (is_sep(name[0]))
            return RECV_PATH_ABSOLUTE;
        int r = append_components(name, rel, rlen, sizeof rel);
        if (r != RECV_PATH_OK)
            return r;
    }
    // A name of only separators, such as "//", leaves no component in either branch.
    if (rlen == 0)
        return RECV_PATH_EMPTY;
    // The check runs on the relative part only, so a ".tmp" directory in the root itself does not
    // count.
    if (ends_with_tmp(rel, rlen))
        return RECV_PATH_TMP;

    size_t root_len = std::strlen(root);
    // Root "/" already ends in a separator, so "f" joins as "/f" and not "//f".
    bool slash = !(root_len == 1 && root[0] == '/');
    size_t total = root_len + (slash ? 1 : 0) + rlen;
    // For example, a 250-byte root plus '/' plus a 5-byte name totals 256 and is refused, leaving
    // room for the ".tmp" suffix within 260 bytes.
    if (total > RECV_PATH_MAX_LEN || total >= size)
        return RECV_PATH_TOO_LONG;
    std::memcpy(out, root, root_len);
    size_t len = root_len;
    if (slash)
        out[len++] = '/';
    std::memcpy(out + len, rel, rlen + 1);
    return RECV_PATH_OK;
}
