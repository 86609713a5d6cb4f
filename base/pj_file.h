// Files: append-mode writing, existence, size, move, delete.
#pragma once

#include "base/pj_types.h"

struct pj_pool_t;
typedef struct pj_file_handle *pj_oshandle_t;

enum pj_file_access {
    PJ_O_RDONLY = 0x1101,
    PJ_O_WRONLY = 0x1102,
    PJ_O_RDWR = 0x1103,
    PJ_O_APPEND = 0x1108,
};

// PJ_O_WRONLY creates the file when missing; PJ_O_APPEND makes every write go
// to its end. pool may be null.
pj_status_t pj_file_open(pj_pool_t *pool, const char *pathname, unsigned flags, pj_oshandle_t *fd);
// Writes all *size bytes or fails; on return *size holds the bytes written.
pj_status_t pj_file_write(pj_oshandle_t fd, const void *data, pj_ssize_t *size);
pj_status_t pj_file_close(pj_oshandle_t fd);
pj_bool_t pj_file_exists(const char *filename);
// Size in bytes, -1 when it cannot be read.
pj_off_t pj_file_size(const char *filename);
// Renames, replacing an existing target.
pj_status_t pj_file_move(const char *oldname, const char *newname);
pj_status_t pj_file_delete(const char *filename);

// Extensions used by the receiver.
enum pj_file_kind { PJ_FILE_NONE = 0, PJ_FILE_REGULAR = 1, PJ_FILE_OTHER = 2, PJ_FILE_ERROR = 3 };
// What lies at a path, without following a final symbolic link.
pj_file_kind pj_file_lkind(const char *filename);
pj_status_t pj_file_truncate(const char *filename, pj_off_t size);

// Fault injection for tests: when set, called before every pj_file_write;
// a nonzero result makes the write fail with that status (nothing written).
typedef pj_status_t (*pj_file_write_fault_fn)(const char *path, pj_ssize_t size);
void pj_file_set_write_fault(pj_file_write_fault_fn fn);
