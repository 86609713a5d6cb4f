// Date filter: threshold month, self-test lines.
#include "ctrl/filter.h"
#include "tests/ctrl/log_capture.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

class Filter : public ::testing::Test {
protected:
    void SetUp() override { pj_init(); }
    void TearDown() override {
        // Cleared after each test so later tests read the real clock again, and the duration goes
        // back to 0, which turns the filter off.
        filter_test_clear_now();
        filter_valid_duration_set(0);
    }
};

struct threshold_case {
    int duration;
    int year, month;
    int expect;
};

TEST_F(Filter, ThresholdsFromMarch2024) {
    // With now at 2024-03, a duration of d months makes 2024-03 minus d the earliest valid month.
    // For example, 6 gives 2023-09, so 2023-08 fails while later dates pass, even 2025-12. A
    // negative duration leaves the threshold at the current month, while 0 accepts every date.
    filter_test_set_now(2024, 3, 15);
    const threshold_case cases[] = {
        {6, 2023, 9, 1},  {6, 2023, 8, 0},   {6, 2025, 1, 1},  {6, 2025, 12, 1},
        {6, 2024, 3, 1},  {6, 2022, 12, 0},  {3, 2023, 12, 1}, {3, 2023, 11, 0},
        {3, 2024, 1, 1},  {12, 2023, 3, 1},  {12, 2023, 2, 0}, {15, 2022, 12, 1},
        {15, 2022, 11, 0}, {15, 2023, 1, 1}, {1, 2024, 2, 1},  {1, 2024, 1, 0},
        {2, 2024, 1, 1},  {2, 2023, 12, 0},  {24, 2022, 3, 1}, {24, 2022, 2, 0},
        {-5, 2024, 3, 1}, {-5, 2024, 2, 0},  {0, 1900, 1, 1},
    };
    for (const threshold_case &c : cases) {
        filter_valid_duration_set(c.duration);
        EXPECT_EQ(filter_date_is_valid(c.year, c.month, 1), c.expect)
            << "duration " << c.duration << ", " << c.year << "-" << c.month;
    }
}

// For every current month and duration, the threshold is exactly the
// calendar month that many months back.
TEST_F(Filter, ThresholdIsThatManyCalendarMonthsBack) {
    for (int month = 1; month <= 12; ++month) {
        filter_test_set_now(2030, month, 1);
        for (int d = 1; d <= 40; ++d) {
            filter_valid_duration_set(d);
            // Months are counted from year 0, and t is the threshold month. E.g. now 2030-01 and d
            // = 1 give t = 24359, which is 2029-12; t - 1 is 2029-11, which must fail.
            int t = 2030 * 12 + (month - 1) - d;
            int ty = t / 12, tm = t % 12 + 1;
            int py = (t - 1) / 12, pm = (t - 1) % 12 + 1;
            EXPECT_EQ(filter_date_is_valid(ty, tm, 1), 1) << month << " " << d;
            EXPECT_EQ(filter_date_is_valid(py, pm, 1), 0) << month << " " << d;
        }
    }
}

TEST_F(Filter, LinesOfAValidAndAnInvalidDate) {
    log_capture log(4);
    filter_test_set_now(2024, 3, 15);
    filter_valid_duration_set(6);
    // Clearing drops the duration line, so only the lines from the two checks remain.
    log.clear();
    // Each check writes a Now is line at level 4. Only a failed check adds a Date line after it,
    // with the day printed as given.
    EXPECT_EQ(filter_date_is_valid(2023, 9, 0), 1);
    EXPECT_EQ(filter_date_is_valid(2023, 8, 7), 0);
    std::vector<logged_line> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "Now is 2024-3-15");
    EXPECT_EQ(lines[1].text, "Now is 2024-3-15");
    EXPECT_EQ(lines[2].text, "Date [2023-8-7] is invalid!");
    for (const logged_line &l : lines) {
        EXPECT_EQ(l.sender, "filter");
        EXPECT_EQ(l.level, 4);
    }
    // At level 3 the verdict is the same and nothing is written.
    log_capture quiet(3);
    EXPECT_EQ(filter_date_is_valid(2023, 8, 7), 0);
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(Filter, RealClockGivesTodaysMonth) {
    log_capture log(4);
    filter_valid_duration_set(1);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // No test date is set here, so the Now is line must show today's local date as localtime_r
    // gives it.
    filter_date_is_valid(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    char expected[64];
    snprintf(expected, sizeof expected, "Now is %d-%d-%d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday);
    EXPECT_EQ(log.count("filter", expected), 1);
}

TEST_F(Filter, SelfTestWithTheRealClock) {
    log_capture log(4);
    filter_valid_duration_set(12);
    // Clearing makes the self-test's own duration line the first captured one.
    log.clear();
    // The self-test sets the duration to 6 and checks day 0 of each month from 2020-12 down to
    // 2018-01, 36 dates, each writing a Now is line. All 36 fail only while six months back lies
    // after 2020-12, which by the real clock means from 2021-07 on.
    EXPECT_EQ(filter_self_test(), 0);
    EXPECT_EQ(filter_valid_duration_get(), 6);
    std::vector<logged_line> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "filter_valid_duration_set 6 ");
    int now_lines = 0, invalid_lines = 0;
    for (const logged_line &l : lines) {
        if (l.text.rfind("Now is ", 0) == 0)
            ++now_lines;
        if (l.text.rfind("Date [", 0) == 0)
            ++invalid_lines;
    }
    EXPECT_EQ(now_lines, 36);
    EXPECT_EQ(invalid_lines, 36);
    EXPECT_EQ(log.count("filter", "Date [2020-12-0] is invalid!"), 1);
    EXPECT_EQ(log.count("filter", "Date [2018-1-0] is invalid!"), 1);
    // Order: 2020 from December down, then 2019, then 2018.
    EXPECT_LT(log.index_of("filter", "Date [2020-1-0] is invalid!"),
              log.index_of("filter", "Date [2019-12-0] is invalid!"));
}

TEST_F(Filter, SelfTestEarlyIn2021) {
    // Six months back from January 2021 is July 2020: 2020-12..2020-7 pass.
    log_capture log(4);
    // From 2021-01 the threshold is 2020-07, so the six months 2020-12 down to 2020-07 pass and 36
    // - 6 = 30 fail.
    filter_test_set_now(2021, 1, 10);
    EXPECT_EQ(filter_self_test(), 0);
    int invalid_lines = 0;
    for (const logged_line &l : log.lines())
        if (l.text.rfind("Date [", 0) == 0)
            ++invalid_lines;
    EXPECT_EQ(invalid_lines, 30);
    EXPECT_EQ(log.count("filter", "Date [2020-7-0] is invalid!"), 0);
    EXPECT_EQ(log.count("filter", "Date [2020-6-0] is invalid!"), 1);

    // In 2018 the last test (January 2018) passes.
    filter_test_set_now(2018, 6, 1);
    // From 2018-06 the threshold is 2017-12, so every date down to 2018-01 passes and the result
    // is 1.
    EXPECT_EQ(filter_self_test(), 1);
}

TEST_F(Filter, SetReturnsZeroAndLogs) {
    log_capture log(4);
    // Unlike the control command, which ignores negative values, the setter stores -3 as given and
    // returns PJ_SUCCESS.
    EXPECT_EQ(filter_valid_duration_set(-3), PJ_SUCCESS);
    EXPECT_EQ(filter_valid_duration_get(), -3);
    EXPECT_EQ(log.count_level(4, "filter", "filter_valid_duration_set -3 "), 1);
}

}  // namespace
