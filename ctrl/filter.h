// Date filter: a year and month is valid when it is not earlier than the
// month valid_duration months before the current one.
#pragma once

#include "base/pjlib.h"

pj_status_t filter_valid_duration_set(pj_int32_t months);
pj_int32_t filter_valid_duration_get(void);
int filter_date_is_valid(pj_int32_t year, pj_int32_t month, pj_int32_t day);
int filter_self_test(void);

// For tests: make the date test see a fixed current date (month 1..12), or
// the real clock again.
void filter_test_set_now(pj_int32_t year, pj_int32_t month, pj_int32_t day);
void filter_test_clear_now(void);
