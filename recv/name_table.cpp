/*
 * Keeps a process-wide table of file names being written, so that a name passes to another
 * connection only between file operations. Each entry is owned by a connection's slot id and
 * generation. name_table_claim takes a name from another owner and stamps that owner's slot in
 * g_evicted, which the old owner reads through name_table_evicted. File operations sit between
 * name_table_begin_io, which checks ownership and sets busy, and name_table_end_io, which clears
 * busy and wakes any claim waiting on g_io_done. All entry state is guarded by g_lock.
 */
#include "recv/name_table.h"

#include "base/pj_errno.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

struct name_entry {
    int in_use;
    // Set between name_table_begin_io and name_table_end_io; while it is set the entry is neither
    // taken over nor released.
    int busy;
    pj_uint32_t hash;
    pj_int32_t owner_id;
    pj_uint32_t owner_gen;
    char name[260];
};

std::mutex g_lock;
std::condition_variable g_io_done;
name_entry g_entries[NAME_TABLE_SIZE];
// Per slot id: (generation << 1) | 1 of the last connection that lost a
// name; 0 when none.
std::atomic<pj_uint64_t> g_evicted[NAME_TABLE_MAX_SLOTS];

// 32-bit FNV-1a; it lets most non-matching entries be passed over before strcmp.
pj_uint32_t name_hash(const char *s) {
    pj_uint32_t h = 2166136261u;
    for (; *s != '\0'; ++s)
        h = (h ^ (pj_uint8_t)*s) * 16777619u;
    return h;
}

pj_uint64_t evict_mark(pj_uint32_t gen) {
    // The low bit keeps every mark nonzero, so even generation 0 differs from "none". Example:
    // generation 3 gives 7.
    return ((pj_uint64_t)gen << 1) | 1u;
}

}  // namespace

pj_status_t name_table_claim(const char *name, pj_int32_t id, pj_uint32_t gen, int *entry,
                             pj_int32_t *taken_from_id) {
    if (name == nullptr || entry == nullptr || std::strlen(name) >= sizeof g_entries[0].name)
        return PJ_EINVAL;
    if (taken_from_id != nullptr)
        *taken_from_id = -1;
    pj_uint32_t h = name_hash(name);
    std::unique_lock<std::mutex> lk(g_lock);
    for (;;) {
        int found = -1, free_idx = -1;
        // One pass finds the name, or else remembers the first free entry; with no free entry the
        // claim fails with PJ_ETOOMANY.
        for (int i = 0; i < NAME_TABLE_SIZE; ++i) {
            name_entry &e = g_entries[i];
            if (!e.in_use) {
                if (free_idx < 0)
                    free_idx = i;
            } else if (e.hash == h && std::strcmp(e.name, name) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            if (free_idx < 0)
                return PJ_ETOOMANY;
            name_entry &e = g_entries[free_idx];
            e.in_use = 1;
            e.busy = 0;
            e.hash = h;
            e.owner_id = id;
            e.owner_gen = gen;
            std::strcpy(e.name, name);
            *entry = free_idx;
            return PJ_SUCCESS;
        }
        name_entry &e = g_entries[found];
        if (e.busy) {
            // The old owner is writing: let it finish, then look again (the
            // entry may be gone by then).
            g_io_done.wait(lk);
            continue;
        }
        // A different owner or generation loses the name: its slot is stamped before ownership
        // moves. The same owner claiming again keeps the entry unchanged.
        if (e.owner_id != id || e.owner_gen != gen) {
            if (taken_from_id != nullptr)
                *taken_from_id = e.owner_id;
            if (e.owner_id >= 0 && e.owner_id < NAME_TABLE_MAX_SLOTS)
                g_evicted[e.owner_id].store(evict_mark(e.owner_gen), std::memory_order_release);
            e.owner_id = id;
            e.owner_gen = gen;
        }
        *entry = found;
        return PJ_SUCCESS;
    }
}

void name_table_release(int entry, pj_int32_t id, pj_uint32_t gen) {
    if (entry < 0 || entry >= NAME_TABLE_SIZE)
        return;
    std::lock_guard<std::mutex> lk(g_lock);
    name_entry &e = g_entries[entry];
    // An entry owned by someone else, or one that is busy, stays in use.
    if (e.in_use && e.owner_id == id && e.owner_gen == gen && !e.busy) {
        e.in_use = 0;
        e.name[0] = '\0';
    }
}

pj_bool_t name_table_begin_io(int entry, pj_int32_t id, pj_uint32_t gen) {
    if (entry < 0 || entry >= NAME_TABLE_SIZE)
        return PJ_FALSE;
    std::lock_guard<std::mutex> lk(g_lock);
    name_entry &e = g_entries[entry];
    if (!e.in_use || e.owner_id != id || e.owner_gen != gen)
        return PJ_FALSE;
    e.busy = 1;
    return PJ_TRUE;
}

void name_table_end_io(int entry) {
    if (entry < 0 || entry >= NAME_TABLE_SIZE)
        return;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_entries[entry].busy = 0;
    }
    // Waiters are woken after the lock is released, and each one rescans the table.
    g_io_done.notify_all();
}

pj_bool_t name_table_evicted(pj_int32_t id, pj_uint32_t gen) {
    if (id < 0 || id >= NAME_TABLE_MAX_SLOTS)
        return PJ_FALSE;
    return g_evicted[id].load(std::memory_order_acquire) == evict_mark(gen) ? PJ_TRUE : PJ_FALSE;
}

void name_table_reset(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    for (name_entry &e : g_entries) {
        e.in_use = 0;
        e.busy = 0;
        e.name[0] = '\0';
    }
    for (auto &m : g_evicted)
        m.store(0, std::memory_order_relaxed);
}
