// Levelled log. A line of level N is formatted and written only when the
// current level is N or more. Default level 5, default writer: standard error,
// default decoration: "HH:MM:SS.mmm sender text\n".
#pragma once

#include "base/pj_types.h"

typedef void pj_log_func(int level, const char *data, int len);

void pj_log_set_log_func(pj_log_func *func);
pj_log_func *pj_log_get_log_func(void);
int pj_log_get_level(void);
void pj_log_set_level(int level);
// The default writer (standard error).
void pj_log_write(int level, const char *buffer, int len);

void pj_log(const char *sender, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#define PJ_LOG(level, arg)                                  \
    do {                                                    \
        if ((level) <= pj_log_get_level()) {                \
            pj_log_##level arg;                             \
        }                                                   \
    } while (0)

void pj_log_1(const char *sender, const char *format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_2(const char *sender, const char *format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_3(const char *sender, const char *format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_4(const char *sender, const char *format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_5(const char *sender, const char *format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_6(const char *sender, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Shared status line: "%s: %s [status=%d]" at level 3 under sender.
void log_status(const char *sender, const char *title, pj_status_t status);
