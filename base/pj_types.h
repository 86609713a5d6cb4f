// Basic types and status numbers of the runtime layer.
// The names and numbers follow the pjlib conventions the network code is written against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef int pj_status_t;
typedef int pj_bool_t;
typedef int32_t pj_int32_t;
typedef uint32_t pj_uint32_t;
typedef int16_t pj_int16_t;
typedef uint16_t pj_uint16_t;
typedef int64_t pj_int64_t;
typedef uint64_t pj_uint64_t;
typedef uint8_t pj_uint8_t;
typedef size_t pj_size_t;
typedef ssize_t pj_ssize_t;
typedef int64_t pj_off_t;

#define PJ_TRUE 1
#define PJ_FALSE 0
#define PJ_SUCCESS 0

// Library errors.
#define PJ_ERRNO_START_STATUS 70000
#define PJ_EUNKNOWN (PJ_ERRNO_START_STATUS + 1)
#define PJ_EPENDING (PJ_ERRNO_START_STATUS + 2)
#define PJ_ETOOMANYCONN (PJ_ERRNO_START_STATUS + 3)
#define PJ_EINVAL (PJ_ERRNO_START_STATUS + 4)
#define PJ_ENAMETOOLONG (PJ_ERRNO_START_STATUS + 5)
#define PJ_ENOTFOUND (PJ_ERRNO_START_STATUS + 6)
#define PJ_ENOMEM (PJ_ERRNO_START_STATUS + 7)
#define PJ_EBUG (PJ_ERRNO_START_STATUS + 8)
#define PJ_ETIMEDOUT (PJ_ERRNO_START_STATUS + 9)
#define PJ_ETOOMANY (PJ_ERRNO_START_STATUS + 10)
#define PJ_EBUSY (PJ_ERRNO_START_STATUS + 11)
#define PJ_ENOTSUP (PJ_ERRNO_START_STATUS + 12)
#define PJ_EINVALIDOP (PJ_ERRNO_START_STATUS + 13)
#define PJ_ECANCELLED (PJ_ERRNO_START_STATUS + 14)
#define PJ_EEXISTS (PJ_ERRNO_START_STATUS + 15)
#define PJ_EEOF (PJ_ERRNO_START_STATUS + 16)
#define PJ_ETOOBIG (PJ_ERRNO_START_STATUS + 17)

// Operating-system errors: 120000 + errno.
#define PJ_ERRNO_START_SYS 120000
#define PJ_STATUS_FROM_OS(e) ((e) == 0 ? PJ_SUCCESS : (pj_status_t)(e) + PJ_ERRNO_START_SYS)
#define PJ_STATUS_TO_OS(s) ((s) == PJ_SUCCESS ? 0 : (s) - PJ_ERRNO_START_SYS)

// Named socket statuses (errno based on this platform).
#define PJ_STATUS_ECONNRESET PJ_STATUS_FROM_OS(ECONNRESET)
#define PJ_STATUS_ENOBUFS PJ_STATUS_FROM_OS(ENOBUFS)

#define PJ_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
