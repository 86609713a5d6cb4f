// Status texts and the last operating-system error.
#pragma once

#include "base/pj_types.h"
#include <cerrno>

#define PJ_ERR_MSG_SIZE 80

// Writes the description of a status into buf (always NUL-terminated when
// size > 0) and returns buf. Thread-safe.
char *pj_strerror(pj_status_t status, char *buf, pj_size_t size);

// Status of the calling thread's last system error (errno), 0 when none.
pj_status_t pj_get_os_error(void);
void pj_set_os_error(pj_status_t status);

// Status of the last socket error; on this platform the same as errno.
pj_status_t pj_get_netos_error(void);
