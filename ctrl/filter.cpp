// Date filter: valid_duration months back from the current month.
#include "ctrl/filter.h"

#include <atomic>

#define THIS_FILE "filter"

// Written by the control datagram thread, read by whoever runs a date test.
static std::atomic<pj_int32_t> valid_duration{0};

// A fixed "now" for tests; test_now_set is published last.
static std::atomic<bool> test_now_set{false};
static std::atomic<pj_int32_t> test_year{0}, test_month{0}, test_day{0};

void filter_test_set_now(pj_int32_t year, pj_int32_t month, pj_int32_t day) {
    test_year.store(year);
    test_month.store(month);
    test_day.store(day);
    test_now_set.store(true);
}

void filter_test_clear_now(void) {
    test_now_set.store(false);
}

pj_status_t filter_valid_duration_set(pj_int32_t months) {
    valid_duration.store(months);
    PJ_LOG(4, (THIS_FILE, "filter_valid_duration_set %d ", months));
    return PJ_SUCCESS;
}

pj_int32_t filter_valid_duration_get(void) {
    return valid_duration.load();
}

// Current local year, month (1..12) and day; false when the clock cannot be read.
static bool filter_now(pj_int32_t *year, pj_int32_t *month, pj_int32_t *day) {
    if (test_now_set.load()) {
        *year = test_year.load();
        *month = test_month.load();
        *day = test_day.load();
        return true;
    }
    pj_time_val tv;
    if (pj_gettimeofday(&tv) != PJ_SUCCESS)
        return false;
    pj_parsed_time pt;
    if (pj_time_decode(&tv, &pt) != PJ_SUCCESS)
        return false;
    *year = pt.year;
    *month = pt.mon + 1;  // the runtime counts months from 0
    *day = pt.day;
    return true;
}

int filter_date_is_valid(pj_int32_t year, pj_int32_t month, pj_int32_t day) {
    pj_int32_t d = valid_duration.load();
    if (d == 0)
        return 1;

    pj_int32_t y, m, today;
    if (!filter_now(&y, &m, &today))
        return 1;
    PJ_LOG(4, (THIS_FILE, "Now is %d-%d-%d", y, m, today));

    // Walk back d months from the current one; a negative d leaves it.
    pj_int32_t ty = y, tm = m;
    while (d > 0) {
        if (tm >= d) {
            tm -= d;
            break;
        }
        ty -= 1;
        if (d < 12) {
            tm += 12 - d;
            break;
        }
        d -= 12;
    }
    if (tm == 0) {
        tm = 12;
        ty -= 1;
    }

    if (year > ty || (year == ty && month >= tm))
        return 1;
    PJ_LOG(4, (THIS_FILE, "Date [%d-%d-%d] is invalid!", year, month, day));
    return 0;
}

int filter_self_test(void) {
    filter_valid_duration_set(6);
    int verdict = 1;
    for (pj_int32_t year = 2020; year >= 2018; --year)
        for (pj_int32_t month = 12; month >= 1; --month)
            verdict = filter_date_is_valid(year, month, 0);
    return verdict;
}
