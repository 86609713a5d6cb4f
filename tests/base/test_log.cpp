/*
 * Checks the logging and error-text layer in base/pjlib.h. LogTest installs recorder as the log
 * writer, so each emitted line is captured in g_lines with its level, text and length, and the
 * tests inspect those records. decorated checks the line layout: a timestamp, the sender, padding,
 * then the text and a newline. Tests without the fixture look at the defaults, where stderr is
 * captured. Other tests cover pj_strerror for library, OS and unknown statuses, its buffer cutting
 * and concurrent use, and how OS error statuses map to errno.
 */
#include "base/pjlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// One captured log line: the level it was logged at, its bytes, and the length the writer was
// given.
struct line_rec {
    int level;
    std::string text;
    int len;
};
std::vector<line_rec> g_lines;

void recorder(int level, const char *data, int len) {
    g_lines.push_back({level, std::string(data, (size_t)len), len});
    // The writer must hand over a NUL-terminated buffer, with the terminator just past len.
    EXPECT_EQ(data[len], '\0');
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        pj_log_set_log_func(recorder);
    }
    void TearDown() override {
        pj_log_set_log_func(nullptr);
        // Restores the default level, since tests here lower or raise it and the level outlives
        // the test.
        pj_log_set_level(5);
    }
};

// Checks "HH:MM:SS.mmm <sender><spaces> <text>\n" and returns whether it matches.
bool decorated(const std::string &line, const std::string &sender, const std::string &text) {
    // 13 is the length of "HH:MM:SS.mmm " including its trailing space.
    if (line.size() < 13)
        return false;
    const char *shape = "dd:dd:dd.ddd ";
    for (size_t i = 0; i < 13; ++i) {
        bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok)
            return false;
    }
    int hh = std::stoi(line.substr(0, 2)), mm = std::stoi(line.substr(3, 2)),
        ss = std::stoi(line.substr(6, 2));
    // A seconds value of 60 is accepted to allow for a leap second. The hour and minute checks
    // reject values like the 25 used below.
    if (hh > 23 || mm > 59 || ss > 60)
        return false;
    std::string rest = line.substr(13);
    if (rest.compare(0, sender.size(), sender) != 0)
        return false;
    size_t pos = sender.size();
    // At least one space must follow the sender. Any further spaces are padding and are skipped,
    // so "snd        hi there" matches and "sndhi there" does not.
    if (pos >= rest.size() || rest[pos] != ' ')
        return false;
    while (pos < rest.size() && rest[pos] == ' ')
        pos++;
    // The text must end the line, followed by exactly one newline, so a second line or a missing
    // newline fails the check.
    return rest.substr(pos) == text + "\n";
}

TEST(LogShape, CheckerRejectsWrongLines) {
    EXPECT_TRUE(decorated("12:34:56.789 snd        hi there\n", "snd", "hi there"));
    EXPECT_FALSE(decorated("12:34:56.789 snd        hi there", "snd", "hi there"));
    EXPECT_FALSE(decorated("12:34:56 snd hi there\n", "snd", "hi there"));
    EXPECT_FALSE(decorated("25:34:56.789 snd hi there\n", "snd", "hi there"));
    EXPECT_FALSE(decorated("12:34:56.789 sndhi there\n", "snd", "hi there"));
}

int g_evaluations;
// Counts how often PJ_LOG evaluates its arguments, to show that filtered lines are never
// formatted.
int counted(int v) {
    g_evaluations++;
    return v;
}

// This test runs without the fixture, so it sees the default level 5 and the stderr writer. The
// level-6 line must not appear, because decorated would reject any extra output after the first
// line.
TEST(LogDefaults, LevelFiveAndStandardErrorWriter) {
    EXPECT_EQ(pj_log_get_level(), 5);
    EXPECT_EQ(pj_log_get_log_func(), &pj_log_write);
    testing::internal::CaptureStderr();
    PJ_LOG(5, ("recv_file", "rate %d", 42));
    PJ_LOG(6, ("recv_file", "hidden"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(decorated(err, "recv_file", "rate 42")) << err;
}

TEST_F(LogTest, LinesBelowTheLevelAreNeitherFormattedNorWritten) {
    pj_log_set_level(3);
    g_evaluations = 0;
    // At level 3, levels 4 and 6 are skipped before their arguments are evaluated. Levels 3 and 1
    // below pass, giving 2 evaluations and 2 lines.
    PJ_LOG(4, ("conn_module_mgr", "value %d", counted(1)));
    PJ_LOG(6, ("conn_module_mgr", "value %d", counted(2)));
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_TRUE(g_lines.empty());

    PJ_LOG(3, ("conn_module_mgr", "value %d", counted(3)));
    PJ_LOG(1, ("conn_module_mgr", "value %d", counted(4)));
    EXPECT_EQ(g_evaluations, 2);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].level, 3);
    EXPECT_EQ(g_lines[1].level, 1);
    EXPECT_NE(g_lines[0].text.find("value 3\n"), std::string::npos);

    // The functions themselves also filter.
    pj_log_5("x", "five");
    pj_log("x", 4, "four");
    pj_log("x", 2, "two");
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[2].level, 2);
    EXPECT_NE(g_lines[2].text.find("two\n"), std::string::npos);

    // Level 0 suppresses even level-1 lines, and counted(5) is not evaluated.
    pj_log_set_level(0);
    PJ_LOG(1, ("x", "%d", counted(5)));
    EXPECT_EQ(g_evaluations, 2);
    EXPECT_EQ(g_lines.size(), 3u);
}

TEST_F(LogTest, EveryLevelFunctionDecoratesAlike) {
    pj_log_set_level(6);
    // pj_log_1 to pj_log_6 in order, so the line at index i must carry level i + 1.
    void (*fns[])(const char *, const char *, ...) = {pj_log_1, pj_log_2, pj_log_3,
                                                      pj_log_4, pj_log_5, pj_log_6};
    for (auto fn : fns)
        fn("packet_recv", "the thread [%s] is running...", "packet_recv");
    ASSERT_EQ(g_lines.size(), 6u);
    for (size_t i = 0; i < g_lines.size(); ++i) {
        EXPECT_EQ(g_lines[i].level, (int)i + 1);
        // The len passed to the writer must equal the text length, including the newline.
        EXPECT_EQ(g_lines[i].len, (int)g_lines[i].text.size());
        EXPECT_TRUE(decorated(g_lines[i].text, "packet_recv",
                              "the thread [packet_recv] is running..."))
            << g_lines[i].text;
    }
}

TEST_F(LogTest, LongLinesAreCutButStillEndWithNewline) {
    std::string big(5000, 'z');
    // A 5000-byte message must be cut to between 901 and 1023 bytes, and the newline must still be
    // the line's only and final character.
    pj_log_4("s", "%s", big.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    const auto &l = g_lines[0];
    EXPECT_LE(l.len, 1023);
    EXPECT_GT(l.len, 900);
    EXPECT_EQ(l.text.back(), '\n');
    EXPECT_EQ(l.text.find('\n'), l.text.size() - 1);
}

TEST_F(LogTest, NullWriterRestoresTheDefault) {
    // Passing nullptr reinstates pj_log_write rather than disabling output. The empty g_lines
    // shows the recorder is no longer called.
    pj_log_set_log_func(nullptr);
    EXPECT_EQ(pj_log_get_log_func(), &pj_log_write);
    testing::internal::CaptureStderr();
    pj_log_2("filter", "to stderr");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("filter"), std::string::npos);
    EXPECT_NE(err.find("to stderr\n"), std::string::npos);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogTest, LogStatusWritesTitleTextAndNumberAtLevelThree) {
    // The expected layout is "title: error text [status=N]" at level 3. PJ_EINVAL gives 70004 and
    // the OS-derived ECONNRESET status gives 120000 + errno.
    log_status("recv_file", "Error creating pool", PJ_EINVAL);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].level, 3);
    const std::string &t = g_lines[0].text;
    EXPECT_NE(t.find(" recv_file "), std::string::npos) << t;
    EXPECT_NE(t.find("Error creating pool: Invalid argument (PJ_EINVAL) [status=70004]\n"),
              std::string::npos)
        << t;

    log_status("conn_module_mgr", "send", PJ_STATUS_ECONNRESET);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[1].text.find("send: Connection reset by peer [status=" +
                                   std::to_string(120000 + ECONNRESET) + "]"),
              std::string::npos)
        << g_lines[1].text;

    // At level 2, log_status's level-3 line is dropped.
    pj_log_set_level(2);
    log_status("recv_file", "quiet", PJ_ENOMEM);
    EXPECT_EQ(g_lines.size(), 2u);
}

// pj_strerror returns the buffer it was given. Library codes name their constant in parentheses,
// OS-derived codes use the system text, and anything else, including -1 and an unused library code
// such as 70099, becomes "Unknown error N".
TEST(Strerror, TextsForLibraryOsAndUnknownStatuses) {
    struct {
        pj_status_t status;
        const char *text;
    } cases[] = {
        {PJ_SUCCESS, "Success"},
        {PJ_EINVAL, "Invalid argument (PJ_EINVAL)"},
        {PJ_ENOMEM, "Out of memory (PJ_ENOMEM)"},
        {PJ_EBUG, "Internal error (PJ_EBUG)"},
        {PJ_EINVALIDOP, "Invalid operation (PJ_EINVALIDOP)"},
        {PJ_ETOOBIG, "Too big (PJ_ETOOBIG)"},
        {PJ_STATUS_FROM_OS(ENOENT), "No such file or directory"},
        {PJ_STATUS_FROM_OS(EPIPE), "Broken pipe"},
        {PJ_STATUS_ENOBUFS, "No buffer space available"},
        {12345, "Unknown error 12345"},
        {-1, "Unknown error -1"},
        {PJ_ERRNO_START_STATUS + 99, "Unknown error 70099"},
    };
    for (const auto &c : cases) {
        char buf[PJ_ERR_MSG_SIZE];
        EXPECT_EQ(pj_strerror(c.status, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.text) << c.status;
    }
    // Every library status has a text naming its constant.
    for (int s = PJ_EUNKNOWN; s <= PJ_ETOOBIG; ++s) {
        char buf[PJ_ERR_MSG_SIZE];
        pj_strerror(s, buf, sizeof buf);
        EXPECT_NE(std::strstr(buf, "(PJ_E"), nullptr) << s << " " << buf;
    }
}

TEST(Strerror, SmallBufferIsCutAndTerminated) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // With 8 bytes, "Invalid argument..." is cut to 7 characters plus the terminator.
    pj_strerror(PJ_EINVAL, buf, sizeof buf);
    EXPECT_STREQ(buf, "Invalid");
    std::memset(buf, 'x', sizeof buf);
    pj_strerror(PJ_STATUS_FROM_OS(ENOENT), buf, 4);
    EXPECT_STREQ(buf, "No ");
    // With a size of 4, byte 4 keeps its 'x', which shows nothing is written past the given size.
    EXPECT_EQ(buf[4], 'x');
    // A zero size still returns buf.
    EXPECT_EQ(pj_strerror(PJ_EINVAL, buf, 0), buf);
}

TEST(Strerror, ConcurrentCallersGetTheirOwnTexts) {
    // Each thread converts its own status 2000 times. If the text were shared between callers,
    // another thread's text would show up as a mismatch here.
    auto worker = [](pj_status_t st, std::string expect, bool *ok) {
        char buf[PJ_ERR_MSG_SIZE];
        for (int i = 0; i < 2000; ++i) {
            pj_strerror(st, buf, sizeof buf);
            if (expect != buf) {
                *ok = false;
                return;
            }
        }
        *ok = true;
    };
    bool ok1 = false, ok2 = false, ok3 = false;
    std::thread a(worker, PJ_STATUS_FROM_OS(EACCES), "Permission denied", &ok1);
    // 4000 is an errno value without a system text, so the expected text is the unknown-error form
    // carrying 4000.
    std::thread b(worker, PJ_STATUS_FROM_OS(4000), "Unknown error 4000", &ok2);
    std::thread c(worker, PJ_STATUS_FROM_OS(EEXIST), "File exists", &ok3);
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
    EXPECT_TRUE(ok3);
}

TEST(OsError, StatusesFollowErrno) {
    // Setting an OS-derived status sets errno to the plain errno value, and both getters map it
    // back to the same status.
    pj_set_os_error(PJ_STATUS_FROM_OS(EAGAIN));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(pj_get_os_error(), PJ_STATUS_FROM_OS(EAGAIN));
    EXPECT_EQ(pj_get_netos_error(), PJ_STATUS_FROM_OS(EAGAIN));
    pj_set_os_error(PJ_SUCCESS);
    EXPECT_EQ(pj_get_os_error(), PJ_SUCCESS);
    EXPECT_EQ(PJ_STATUS_ECONNRESET, 120000 + ECONNRESET);
    EXPECT_EQ(PJ_STATUS_ENOBUFS, 120000 + ENOBUFS);
}

}  // namespace
