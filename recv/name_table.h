// Process-wide table of the file names being written, so that two
// connections never write the same NAME.tmp. A connection is known by its
// slot id and the slot's generation, never by a pointer into its pool.
#pragma once

#include "base/pj_types.h"

#define NAME_TABLE_SIZE 256
// Slot ids below this get an eviction mark when they lose a name.
#define NAME_TABLE_MAX_SLOTS 1024

// Takes the name for (id, gen). When another connection owns it, waits for
// its file operation in progress, then takes it over and marks the old
// owner evicted. *entry receives the entry index. PJ_ETOOMANY when full.
// *taken_from_id receives the old owner's id, or -1.
pj_status_t name_table_claim(const char *name, pj_int32_t id, pj_uint32_t gen, int *entry,
                             pj_int32_t *taken_from_id);
// Gives the name up when (id, gen) still owns it.
void name_table_release(int entry, pj_int32_t id, pj_uint32_t gen);
// Starts a file operation on the name: PJ_TRUE and the entry is busy until
// name_table_end_io when (id, gen) still owns it, else PJ_FALSE.
pj_bool_t name_table_begin_io(int entry, pj_int32_t id, pj_uint32_t gen);
void name_table_end_io(int entry);
// Forgets every name and eviction mark; only while no connection exists
// (generations start again with each connection manager).
void name_table_reset(void);
// PJ_TRUE when (id, gen) lost a name to another connection.
pj_bool_t name_table_evicted(pj_int32_t id, pj_uint32_t gen);
