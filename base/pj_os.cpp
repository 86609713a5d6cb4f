// Threads, locks, time and the tick count.
#include "base/pj_os.h"

#include "base/pj_errno.h"
#include "base/pj_pool.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>

// Per-thread record; records from pj_thread_create live in the caller's pool, while records
// pj_thread_this makes for other threads live on the heap and are freed when that thread exits.
struct pj_thread_t {
    char obj_name[PJ_MAX_OBJ_NAME];
    pthread_t tid;
    pj_thread_proc *proc;
    void *arg;
    bool own;                  // made by pj_thread_create, so joinable
    // Set through exchange by whichever of join or destroy comes first, so pthread_join and
    // pthread_detach are never both applied to one thread.
    std::atomic<bool> joined;  // join (or detach) happened
};

struct pj_lock_t {
    std::mutex mutex;
    char obj_name[PJ_MAX_OBJ_NAME];
};

namespace {

// Record of the running thread, set by thread_main or lazily by pj_thread_this.
thread_local pj_thread_t *tls_this = nullptr;

// Frees the record made for a thread that was not started by this layer.
struct foreign_thread_owner {
    pj_thread_t *rec = nullptr;
    // Runs when a thread that called pj_thread_this exits, deleting its heap record and clearing
    // tls_this if it still points there.
    ~foreign_thread_owner() {
        if (rec != nullptr) {
            if (tls_this == rec)
                tls_this = nullptr;
            delete rec;
        }
    }
};
thread_local foreign_thread_owner tls_foreign;

// Offset in milliseconds that GetTickCount adds, accumulated by pj_tick_test_shift.
std::atomic<pj_int64_t> g_tick_shift{0};

void copy_name(char *dst, const char *src) {
    std::snprintf(dst, PJ_MAX_OBJ_NAME, "%s", src != nullptr ? src : "");
}

void *thread_main(void *param) {
    auto *rec = static_cast<pj_thread_t *>(param);
    tls_this = rec;
    if (rec->obj_name[0] != '\0') {
        char short_name[16];  // the kernel keeps 15 characters
        // Copies at most 15 characters, so a 20-character name is cut to its first 15 before
        // pthread_setname_np, which rejects longer names.
        size_t n = strnlen(rec->obj_name, sizeof short_name - 1);
        std::memcpy(short_name, rec->obj_name, n);
        short_name[n] = '\0';
        pthread_setname_np(pthread_self(), short_name);
    }
    // tls_this stays set for the whole run so pj_thread_this inside proc returns rec; the int
    // result becomes the pthread exit value.
    int rc = rec->proc(rec->arg);
    tls_this = nullptr;
    return reinterpret_cast<void *>(static_cast<intptr_t>(rc));
}

}  // namespace

pj_status_t pj_init(void) {
    return PJ_SUCCESS;
}

void pj_shutdown(void) {}

pj_status_t pj_thread_create(pj_pool_t *pool, const char *thread_name, pj_thread_proc *proc,
                             void *arg, pj_size_t stack_size, unsigned flags,
                             pj_thread_t **thread) {
    (void)flags;
    if (pool == nullptr || proc == nullptr || thread == nullptr)
        return PJ_EINVAL;
    void *mem = pj_pool_alloc(pool, sizeof(pj_thread_t));
    if (mem == nullptr)
        return PJ_ENOMEM;
    auto *rec = new (mem) pj_thread_t;
    copy_name(rec->obj_name, thread_name);
    rec->proc = proc;
    rec->arg = arg;
    rec->own = true;
    rec->joined.store(false);

    // Example with 4096-byte pages: 300000 is above the minimum and is rounded up to 74 pages,
    // 303104 bytes.
    if (stack_size < PJ_THREAD_MIN_STACK_SIZE)
        stack_size = PJ_THREAD_MIN_STACK_SIZE;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        stack_size = (stack_size + (pj_size_t)page - 1) / (pj_size_t)page * (pj_size_t)page;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return PJ_STATUS_FROM_OS(rc);
    rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc == 0)
        rc = pthread_create(&rec->tid, &attr, thread_main, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return PJ_STATUS_FROM_OS(rc);

    *thread = rec;
    return PJ_SUCCESS;
}

pj_status_t pj_thread_join(pj_thread_t *thread) {
    if (thread == nullptr)
        return PJ_EINVAL;
    // Records for threads not made here are refused, and so is the calling thread, which cannot
    // join itself.
    if (!thread->own || thread == tls_this)
        return PJ_EINVALIDOP;
    // A second join, or a join after destroy, returns success without touching the thread.
    if (thread->joined.exchange(true))
        return PJ_SUCCESS;
    int rc = pthread_join(thread->tid, nullptr);
    return rc == 0 ? PJ_SUCCESS : PJ_STATUS_FROM_OS(rc);
}

pj_status_t pj_thread_destroy(pj_thread_t *thread) {
    if (thread == nullptr)
        return PJ_EINVAL;
    // The pool owns the record; a thread nobody joined is detached so that
    // its resources go when it ends.
    if (thread->own && thread != tls_this && !thread->joined.exchange(true))
        pthread_detach(thread->tid);
    return PJ_SUCCESS;
}

pj_status_t pj_thread_sleep(unsigned msec) {
    struct timespec req;
    req.tv_sec = msec / 1000;
    req.tv_nsec = (long)(msec % 1000) * 1000000L;
    struct timespec rem;
    // On EINTR the sleep resumes with the time left in rem, so the whole pause still lasts msec.
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR)
            return PJ_STATUS_FROM_OS(errno);
        req = rem;
    }
    return PJ_SUCCESS;
}

pj_thread_t *pj_thread_this(void) {
    if (tls_this != nullptr)
        return tls_this;
    // A thread not started by pj_thread_create gets a heap record named after its own address,
    // owned by tls_foreign so it is deleted when the thread ends.
    auto *rec = new (std::nothrow) pj_thread_t;
    if (rec == nullptr)
        return nullptr;
    rec->tid = pthread_self();
    rec->proc = nullptr;
    rec->arg = nullptr;
    rec->own = false;
    rec->joined.store(false);
    std::snprintf(rec->obj_name, sizeof rec->obj_name, "thr%p", static_cast<void *>(rec));
    tls_foreign.rec = rec;
    tls_this = rec;
    return rec;
}

const char *pj_thread_get_name(pj_thread_t *thread) {
    if (thread == nullptr)
        thread = pj_thread_this();
    return thread != nullptr ? thread->obj_name : "";
}

pj_status_t pj_lock_create_simple_mutex(pj_pool_t *pool, const char *name, pj_lock_t **lock) {
    if (pool == nullptr || lock == nullptr)
        return PJ_EINVAL;
    void *mem = pj_pool_alloc(pool, sizeof(pj_lock_t));
    if (mem == nullptr)
        return PJ_ENOMEM;
    auto *l = new (mem) pj_lock_t;
    copy_name(l->obj_name, name != nullptr ? name : "mutex");
    *lock = l;
    return PJ_SUCCESS;
}

pj_status_t pj_lock_acquire(pj_lock_t *lock) {
    if (lock == nullptr)
        return PJ_EINVAL;
    lock->mutex.lock();
    return PJ_SUCCESS;
}

pj_status_t pj_lock_release(pj_lock_t *lock) {
    if (lock == nullptr)
        return PJ_EINVAL;
    lock->mutex.unlock();
    return PJ_SUCCESS;
}

pj_status_t pj_lock_destroy(pj_lock_t *lock) {
    if (lock == nullptr)
        return PJ_EINVAL;
    // Only the mutex is torn down; the bytes stay in the pool until it is released, and the lock
    // must not be held at this point.
    lock->~pj_lock_t();  // the memory belongs to the pool
    return PJ_SUCCESS;
}

pj_status_t pj_gettimeofday(pj_time_val *tv) {
    if (tv == nullptr)
        return PJ_EINVAL;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return PJ_STATUS_FROM_OS(errno);
    tv->sec = (long)ts.tv_sec;
    // Nanoseconds are truncated to whole milliseconds, so 999999999 ns gives 999.
    tv->msec = ts.tv_nsec / 1000000L;
    return PJ_SUCCESS;
}

pj_status_t pj_time_decode(const pj_time_val *tv, pj_parsed_time *pt) {
    if (tv == nullptr || pt == nullptr)
        return PJ_EINVAL;
    time_t t = (time_t)tv->sec;
    struct tm tm_local;
    if (localtime_r(&t, &tm_local) == nullptr)
        return PJ_EINVAL;
    pt->wday = tm_local.tm_wday;
    pt->day = tm_local.tm_mday;
    pt->mon = tm_local.tm_mon;
    // tm_year counts from 1900 and is turned into a full year; mon stays 0-based.
    pt->year = tm_local.tm_year + 1900;
    pt->sec = tm_local.tm_sec;
    pt->min = tm_local.tm_min;
    pt->hour = tm_local.tm_hour;
    pt->msec = (int)tv->msec;
    return PJ_SUCCESS;
}

pj_uint32_t GetTickCount(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    pj_int64_t ms = (pj_int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000L;
    ms += g_tick_shift.load(std::memory_order_relaxed);
    // Keeps the low 32 bits of the 64-bit count, so 4294967301 ms reads as 5 and the value wraps
    // about every 49.7 days.
    return (pj_uint32_t)(pj_uint64_t)ms;
}

void pj_tick_test_shift(pj_int64_t msec) {
    g_tick_shift.fetch_add(msec, std::memory_order_relaxed);
}
