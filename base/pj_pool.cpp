// Pools: memory handed out from blocks, freed only as a whole.
#include "base/pj_pool.h"

#include "base/pj_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Every allocation size and block size is rounded up to a multiple of this.
#define POOL_ALIGN 16

namespace {

// Rounds up by masking: 1 gives 16, 17 gives 32 and 0 stays 0; values within 15 of the maximum
// wrap to 0.
pj_size_t align_up(pj_size_t n) {
    return (n + (POOL_ALIGN - 1)) & ~(pj_size_t)(POOL_ALIGN - 1);
}

// Header of a block; the usable memory follows it (the header size is a
// multiple of the alignment, so the first byte is aligned too).
struct alignas(POOL_ALIGN) pool_block {
    pool_block *next;
    unsigned char *cur;
    unsigned char *end;
};

}  // namespace

struct pj_pool_t {
    pj_pool_factory *factory;
    pj_caching_pool *cp;  // set when the factory is a caching pool
    char name[32];
    pj_pool_callback *callback;
    pj_size_t increment_size;
    pj_size_t capacity;  // bytes of all blocks' usable memory
    pj_size_t used;      // bytes handed out, padding included
    pool_block *blocks;  // every block, newest first
    pool_block *current; // the block small allocations come from
};

const pj_pool_factory_policy pj_pool_factory_default_policy = {0};

static void cp_add_size(pj_caching_pool *cp, pj_size_t size);

// Allocates header plus aligned size in one malloc, pushes the block onto the front of
// pool->blocks and adds its size to the pool's capacity and, once the pool is registered, to the
// caching pool's total.
static pool_block *pool_new_block(pj_pool_t *pool, pj_size_t size) {
    size = align_up(size);
    if (size > (pj_size_t)-1 - sizeof(pool_block))
        return nullptr;
    auto *block = static_cast<pool_block *>(std::malloc(sizeof(pool_block) + size));
    if (block == nullptr)
        return nullptr;
    block->cur = reinterpret_cast<unsigned char *>(block + 1);
    block->end = block->cur + size;
    block->next = pool->blocks;
    pool->blocks = block;
    pool->capacity += size;
    if (pool->cp != nullptr)
        cp_add_size(pool->cp, size);
    return block;
}

// Bump allocation: fails without change when the block has fewer than size bytes left.
static void *block_take(pool_block *block, pj_size_t size) {
    if ((pj_size_t)(block->end - block->cur) < size)
        return nullptr;
    void *p = block->cur;
    block->cur += size;
    return p;
}

pj_pool_t *pj_pool_create_int(pj_pool_factory *factory, const char *name, pj_size_t initial_size,
                              pj_size_t increment_size, pj_pool_callback *callback) {
    // calloc leaves cp null, so the first block is not counted by cp_add_size; cp_create_pool adds
    // the whole capacity after registering, which avoids counting it twice.
    auto *pool = static_cast<pj_pool_t *>(std::calloc(1, sizeof(pj_pool_t)));
    if (pool == nullptr)
        return nullptr;
    pool->factory = factory;
    std::snprintf(pool->name, sizeof pool->name, "%s", name != nullptr ? name : "pool");
    pool->callback = callback;
    pool->increment_size = align_up(increment_size);
    // An initial_size of 0 gives an empty block, so the first allocation already goes through the
    // growth path.
    pool->current = pool_new_block(pool, initial_size);
    if (pool->current == nullptr) {
        std::free(pool);
        return nullptr;
    }
    return pool;
}

void pj_pool_destroy_int(pj_pool_t *pool) {
    if (pool == nullptr)
        return;
    pool_block *b = pool->blocks;
    while (b != nullptr) {
        pool_block *next = b->next;
        std::free(b);
        b = next;
    }
    std::free(pool);
}

void *pj_pool_alloc(pj_pool_t *pool, pj_size_t size) {
    if (pool == nullptr)
        return nullptr;
    // A zero-byte request still takes 16 bytes, so each call returns a distinct pointer; need <
    // size catches align_up wrapping to 0.
    pj_size_t need = align_up(size == 0 ? 1 : size);
    if (need < size)
        return nullptr;  // overflow
    void *p = block_take(pool->current, need);
    if (p != nullptr) {
        pool->used += need;
        return p;
    }
    // With increment_size 0 the pool never grows past its first block, and a miss goes straight to
    // the callback.
    if (pool->increment_size != 0) {
        if (need > pool->increment_size) {
            // A block of its own; the current block keeps serving small requests.
            pool_block *big = pool_new_block(pool, need);
            if (big != nullptr) {
                pool->used += need;
                return block_take(big, need);
            }
        } else {
            // Example with increment 4096: a 100-byte miss gets a fresh 4096-byte block that
            // replaces current, and whatever was left in the old current block is not used again.
            pool_block *block = pool_new_block(pool, pool->increment_size);
            if (block != nullptr) {
                pool->current = block;
                pool->used += need;
                return block_take(block, need);
            }
        }
    }
    // The callback receives the caller's size, not the rounded one, and null is still returned
    // after it.
    if (pool->callback != nullptr)
        pool->callback(pool, size);
    return nullptr;
}

void *pj_pool_calloc(pj_pool_t *pool, pj_size_t count, pj_size_t elem_size) {
    if (elem_size != 0 && count > (pj_size_t)-1 / elem_size)
        return nullptr;
    return pj_pool_zalloc(pool, count * elem_size);
}

void *pj_pool_zalloc(pj_pool_t *pool, pj_size_t size) {
    void *p = pj_pool_alloc(pool, size);
    // Clears only the requested size; padding up to the aligned size is left as it was.
    if (p != nullptr)
        std::memset(p, 0, size);
    return p;
}

const char *pj_pool_getobjname(const pj_pool_t *pool) {
    return pool != nullptr ? pool->name : "";
}

pj_size_t pj_pool_get_capacity(pj_pool_t *pool) {
    return pool != nullptr ? pool->capacity : 0;
}

pj_size_t pj_pool_get_used_size(pj_pool_t *pool) {
    return pool != nullptr ? pool->used : 0;
}

pj_pool_factory *pj_pool_get_factory(pj_pool_t *pool) {
    return pool != nullptr ? pool->factory : nullptr;
}

pj_pool_t *pj_pool_create(pj_pool_factory *factory, const char *name, pj_size_t initial_size,
                          pj_size_t increment_size, pj_pool_callback *callback) {
    if (factory == nullptr || factory->create_pool == nullptr)
        return nullptr;
    return factory->create_pool(factory, name, initial_size, increment_size, callback);
}

void pj_pool_release(pj_pool_t *pool) {
    if (pool == nullptr)
        return;
    pj_pool_factory *factory = pool->factory;
    // Pools from a factory go back through its release_pool so its counters stay right; a pool
    // without one is freed directly.
    if (factory != nullptr && factory->release_pool != nullptr)
        factory->release_pool(factory, pool);
    else
        pj_pool_destroy_int(pool);
}

// ---- caching pool ----

static void cp_add_size(pj_caching_pool *cp, pj_size_t size) {
    // A null lock marks a caching pool that is not initialised or already destroyed, and then
    // growth is not tracked.
    if (cp->lock == nullptr)
        return;
    std::lock_guard<std::mutex> guard(*cp->lock);
    cp->used_size += size;
    if (cp->used_size > cp->peak_size)
        cp->peak_size = cp->used_size;
}

static pj_pool_t *cp_create_pool(pj_pool_factory *factory, const char *name,
                                 pj_size_t initial_size, pj_size_t increment_size,
                                 pj_pool_callback *callback) {
    // Reached only through cp->factory as filled in by pj_caching_pool_init, so the pointer is
    // taken as the caching pool itself.
    auto *cp = reinterpret_cast<pj_caching_pool *>(factory);
    if (cp->lock == nullptr)
        return nullptr;  // not initialised, or already destroyed
    pj_pool_t *pool = pj_pool_create_int(factory, name, initial_size, increment_size, callback);
    if (pool == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(*cp->lock);
    pool->cp = cp;
    cp->used_count++;
    cp->created_total++;
    cp->used_size += pool->capacity;
    if (cp->used_size > cp->peak_size)
        cp->peak_size = cp->used_size;
    return pool;
}

static void cp_release_pool(pj_pool_factory *factory, pj_pool_t *pool) {
    auto *cp = reinterpret_cast<pj_caching_pool *>(factory);
    // Counters drop only for registered pools while the lock exists; the pool's memory is freed
    // either way.
    if (pool->cp != nullptr && cp->lock != nullptr) {
        std::lock_guard<std::mutex> guard(*cp->lock);
        cp->used_count--;
        cp->used_size -= pool->capacity;
    }
    pj_pool_destroy_int(pool);
}

static void cp_dump_status(pj_pool_factory *factory, pj_bool_t detail) {
    (void)detail;
    if (pj_log_get_level() < 3)
        return;
    auto *cp = reinterpret_cast<pj_caching_pool *>(factory);
    if (cp->lock == nullptr)
        return;
    // Counters are copied under the lock and logged after it is released, so the log writer never
    // runs while the mutex is held.
    pj_size_t count, size, peak;
    {
        std::lock_guard<std::mutex> guard(*cp->lock);
        count = cp->used_count;
        size = cp->used_size;
        peak = cp->peak_size;
    }
    pj_log_3("cachpool", "pools alive: %zu, bytes held: %zu, peak: %zu", count, size, peak);
}

void pj_caching_pool_init(pj_caching_pool *cp, const pj_pool_factory_policy *policy,
                          pj_size_t max_capacity) {
    (void)policy;
    if (cp == nullptr)
        return;
    cp->factory.create_pool = cp_create_pool;
    cp->factory.release_pool = cp_release_pool;
    cp->factory.dump_status = cp_dump_status;
    cp->max_capacity = max_capacity;
    // If this allocation fails the lock stays null and cp_create_pool then returns null for every
    // request.
    cp->lock = new (std::nothrow) std::mutex;
    cp->used_count = 0;
    cp->used_size = 0;
    cp->peak_size = 0;
    cp->created_total = 0;
}

void pj_caching_pool_destroy(pj_caching_pool *cp) {
    if (cp == nullptr)
        return;
    delete cp->lock;
    cp->lock = nullptr;
}
