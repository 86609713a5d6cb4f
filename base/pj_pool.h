// Memory pools and the caching pool factory.
// A pool hands out memory from blocks it owns and frees only as a whole.
#pragma once

#include "base/pj_types.h"
#include <mutex>

struct pj_pool_t;
struct pj_pool_factory;

typedef void pj_pool_callback(pj_pool_t *pool, pj_size_t size);

// Operations of a factory; tests may build their own (for example one that
// fails every creation).
struct pj_pool_factory {
    pj_pool_t *(*create_pool)(pj_pool_factory *factory, const char *name,
                              pj_size_t initial_size, pj_size_t increment_size,
                              pj_pool_callback *callback);
    void (*release_pool)(pj_pool_factory *factory, pj_pool_t *pool);
    void (*dump_status)(pj_pool_factory *factory, pj_bool_t detail);
};

struct pj_pool_factory_policy {
    int flags;
};
extern const pj_pool_factory_policy pj_pool_factory_default_policy;

// The caching pool: a factory that keeps counters of what it handed out.
struct pj_caching_pool {
    pj_pool_factory factory;  // must stay first
    pj_size_t max_capacity;
    std::mutex *lock;         // guards the counters
    pj_size_t used_count;     // pools alive
    pj_size_t used_size;      // bytes held by live pools
    pj_size_t peak_size;
    pj_size_t created_total;
};

void pj_caching_pool_init(pj_caching_pool *cp, const pj_pool_factory_policy *policy,
                          pj_size_t max_capacity);
void pj_caching_pool_destroy(pj_caching_pool *cp);

pj_pool_t *pj_pool_create(pj_pool_factory *factory, const char *name, pj_size_t initial_size,
                          pj_size_t increment_size, pj_pool_callback *callback);
void pj_pool_release(pj_pool_t *pool);
void *pj_pool_alloc(pj_pool_t *pool, pj_size_t size);
void *pj_pool_calloc(pj_pool_t *pool, pj_size_t count, pj_size_t elem_size);
void *pj_pool_zalloc(pj_pool_t *pool, pj_size_t size);
const char *pj_pool_getobjname(const pj_pool_t *pool);
pj_size_t pj_pool_get_capacity(pj_pool_t *pool);
pj_size_t pj_pool_get_used_size(pj_pool_t *pool);
pj_pool_factory *pj_pool_get_factory(pj_pool_t *pool);

// Used by factories: make and free the pool object itself.
pj_pool_t *pj_pool_create_int(pj_pool_factory *factory, const char *name, pj_size_t initial_size,
                              pj_size_t increment_size, pj_pool_callback *callback);
void pj_pool_destroy_int(pj_pool_t *pool);
