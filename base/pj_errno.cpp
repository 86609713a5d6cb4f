// Status texts and access to the last system error.
#include "base/pj_errno.h"

#include <cstdio>
#include <cstring>

namespace {

// Pairs a status with its fixed description; pj_strerror scans k_err_texts from the top, so order
// matters only if a code appears twice, and then the first entry wins.
struct err_text {
    pj_status_t code;
    const char *text;
};

const err_text k_err_texts[] = {
    {PJ_EUNKNOWN, "Unknown error (PJ_EUNKNOWN)"},
    {PJ_EPENDING, "Operation pending (PJ_EPENDING)"},
    {PJ_ETOOMANYCONN, "Too many connections (PJ_ETOOMANYCONN)"},
    {PJ_EINVAL, "Invalid argument (PJ_EINVAL)"},
    {PJ_ENAMETOOLONG, "Name too long (PJ_ENAMETOOLONG)"},
    {PJ_ENOTFOUND, "Not found (PJ_ENOTFOUND)"},
    {PJ_ENOMEM, "Out of memory (PJ_ENOMEM)"},
    {PJ_EBUG, "Internal error (PJ_EBUG)"},
    {PJ_ETIMEDOUT, "Timed out (PJ_ETIMEDOUT)"},
    {PJ_ETOOMANY, "Too many objects (PJ_ETOOMANY)"},
    {PJ_EBUSY, "Object busy (PJ_EBUSY)"},
    {PJ_ENOTSUP, "Not supported (PJ_ENOTSUP)"},
    {PJ_EINVALIDOP, "Invalid operation (PJ_EINVALIDOP)"},
    {PJ_ECANCELLED, "Cancelled (PJ_ECANCELLED)"},
    {PJ_EEXISTS, "Already exists (PJ_EEXISTS)"},
    {PJ_EEOF, "End of file (PJ_EEOF)"},
    {PJ_ETOOBIG, "Too big (PJ_ETOOBIG)"},
};

// snprintf truncates and always NUL-terminates when size > 0, which pj_strerror checks before any
// call; with size 5, "Success" becomes "Succ".
char *copy_text(char *buf, pj_size_t size, const char *text) {
    std::snprintf(buf, size, "%s", text);
    return buf;
}

}  // namespace

// Checks in order: success, the fixed table, the system-error range through strerror_r on the
// decoded OS value, and finally a numeric text such as "Unknown error 123".
char *pj_strerror(pj_status_t status, char *buf, pj_size_t size) {
    if (buf == nullptr || size == 0)
        return buf;
    if (status == PJ_SUCCESS)
        return copy_text(buf, size, "Success");
    for (const err_text &e : k_err_texts) {
        if (e.code == status)
            return copy_text(buf, size, e.text);
    }
    if (status > PJ_ERRNO_START_SYS && status < PJ_ERRNO_START_SYS + 50000) {
        char tmp[128];
        // GNU strerror_r: returns a pointer that may or may not be tmp.
        const char *msg = strerror_r(PJ_STATUS_TO_OS(status), tmp, sizeof tmp);
        // The text is copied into buf before returning because tmp, which msg may point into, ends
        // with this block.
        return copy_text(buf, size, msg != nullptr ? msg : "Unknown error");
    }
    std::snprintf(buf, size, "Unknown error %d", status);
    return buf;
}

pj_status_t pj_get_os_error(void) {
    return PJ_STATUS_FROM_OS(errno);
}

void pj_set_os_error(pj_status_t status) {
    errno = PJ_STATUS_TO_OS(status);
}

// Reads the same per-thread errno as pj_get_os_error, so socket and file failures share one value.
pj_status_t pj_get_netos_error(void) {
    return PJ_STATUS_FROM_OS(errno);
}
