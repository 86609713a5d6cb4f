// Threads, locks, time and the millisecond tick count.
#pragma once

#include "base/pj_types.h"

struct pj_pool_t;
struct pj_thread_t;
struct pj_lock_t;

#define PJ_MAX_OBJ_NAME 32
// Stack sizes below this are raised to it: glibc takes thread-local storage
// from the stack and sanitizers need room; untouched pages cost nothing.
#define PJ_THREAD_MIN_STACK_SIZE (256 * 1024)

typedef int(pj_thread_proc)(void *arg);

pj_status_t pj_init(void);
void pj_shutdown(void);

// The record is allocated from pool; name may hold one "%p"-free printf-free text.
pj_status_t pj_thread_create(pj_pool_t *pool, const char *thread_name, pj_thread_proc *proc,
                             void *arg, pj_size_t stack_size, unsigned flags,
                             pj_thread_t **thread);
pj_status_t pj_thread_join(pj_thread_t *thread);
pj_status_t pj_thread_destroy(pj_thread_t *thread);
pj_status_t pj_thread_sleep(unsigned msec);
// The calling thread's record; threads not made here get a record of their own.
pj_thread_t *pj_thread_this(void);
const char *pj_thread_get_name(pj_thread_t *thread);

pj_status_t pj_lock_create_simple_mutex(pj_pool_t *pool, const char *name, pj_lock_t **lock);
pj_status_t pj_lock_acquire(pj_lock_t *lock);
pj_status_t pj_lock_release(pj_lock_t *lock);
pj_status_t pj_lock_destroy(pj_lock_t *lock);

struct pj_time_val {
    long sec;
    long msec;
};

struct pj_parsed_time {
    int wday;  // 0 = Sunday
    int day;   // 1..31
    int mon;   // 0..11 (January is 0)
    int year;  // e.g. 2024
    int sec;
    int min;
    int hour;
    int msec;
};

pj_status_t pj_gettimeofday(pj_time_val *tv);
// Local time, thread-safe.
pj_status_t pj_time_decode(const pj_time_val *tv, pj_parsed_time *pt);

// Milliseconds from the monotonic clock, wrapping at 2^32, like Win32's
// GetTickCount. Tests may shift it with pj_tick_test_shift.
pj_uint32_t GetTickCount(void);
void pj_tick_test_shift(pj_int64_t msec);
