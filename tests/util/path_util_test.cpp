/*
 * Drives make_dirs and path_exists inside a fresh temporary directory for each test. make_dirs is
 * expected to create every directory named before the last '/' and never the final component. It
 * returns 0 on success, and -1 with one printed line on failure; the fixture's run helper captures
 * that line so tests can compare it exactly. Cases cover existing trees, doubled and trailing
 * separators, relative paths, over-long paths and two threads racing on one tree, while
 * path_exists is checked on UTF-16 input.
 */
#include "util/path_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class MakeDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qd_make_dirs_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        // Read-only directories such as the 0555 one below would stop remove_all, so owner
        // permissions are added back first; the error_code overloads keep teardown from throwing
        // when an entry is already gone.
        for (auto &p : fs::recursive_directory_iterator(root, ec))
            fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
    bool is_dir(const std::string &rel) { return fs::is_directory(root + "/" + rel); }
    // symlink_status looks at the entry itself, so a dangling link counts as existing.
    bool exists(const std::string &rel) { return fs::exists(fs::symlink_status(root + "/" + rel)); }
    void touch(const std::string &rel)
    {
        FILE *f = fopen((root + "/" + rel).c_str(), "w");
        ASSERT_NE(nullptr, f);
        fclose(f);
    }
    // make_dirs with the standard output it wrote.
    int run(const std::string &path, std::string *out)
    {
        ::testing::internal::CaptureStdout();
        int r = make_dirs(path.c_str());
        *out = ::testing::internal::GetCapturedStdout();
        return r;
    }
    std::string root;
};

TEST_F(MakeDirs, CreatesEveryDirectoryButNotTheFileName)
{
    std::string out;
    EXPECT_EQ(0, run(root + "/in/2024/a.wav", &out));
    EXPECT_TRUE(is_dir("in"));
    EXPECT_TRUE(is_dir("in/2024"));
    // a.wav is the final component, so it is never created even though its directories are.
    EXPECT_FALSE(exists("in/2024/a.wav"));
    EXPECT_EQ("", out);
    // Everything there already: still 0.
    EXPECT_EQ(0, run(root + "/in/2024/b.wav", &out));
}

TEST_F(MakeDirs, TrailingSlashCreatesLastDirectory)
{
    std::string out;
    EXPECT_EQ(0, run(root + "/x/y/", &out));
    EXPECT_TRUE(is_dir("x/y"));
    // Here r is the final component; the empty component between the two slashes does not make the
    // call fail.
    EXPECT_EQ(0, run(root + "/p//q/r", &out)); // doubled separator
    EXPECT_TRUE(is_dir("p/q"));
    EXPECT_FALSE(exists("p/q/r"));
}

TEST_F(MakeDirs, NoSeparatorOrEmptyOrRootCreatesNothing)
{
    std::string cwd = fs::current_path();
    // Relative paths resolve against the working directory, so the test moves into root and moves
    // back before checking, leaving later tests unaffected.
    ASSERT_EQ(0, chdir(root.c_str()));
    std::string out;
    EXPECT_EQ(0, run("plainname", &out));
    EXPECT_EQ(0, run("", &out));
    EXPECT_EQ(0, run("/", &out));
    EXPECT_EQ(0, make_dirs(nullptr));
    // A relative path works from the current directory.
    EXPECT_EQ(0, run("rel/sub/f.txt", &out));
    ASSERT_EQ(0, chdir(cwd.c_str()));
    EXPECT_FALSE(exists("plainname"));
    EXPECT_TRUE(is_dir("rel/sub"));
    EXPECT_FALSE(exists("rel/sub/f.txt"));
}

TEST_F(MakeDirs, PrefixNamingAFileCountsAsExisting)
{
    touch("f");
    std::string out;
    // The only prefix, root/f, already exists as a regular file, and an existing entry counts as
    // done whatever its type, so the call succeeds silently and leaves the file in place.
    EXPECT_EQ(0, run(root + "/f/name", &out));
    EXPECT_EQ("", out);
    EXPECT_TRUE(fs::is_regular_file(root + "/f"));
}

TEST_F(MakeDirs, DirectoryUnderAFileFailsWithLine)
{
    touch("file");
    std::string out;
    EXPECT_EQ(-1, run(root + "/file/sub/deeper/x", &out));
    // root/file/sub is the first prefix that must be made, and mkdir under a regular file fails
    // with ENOTDIR; exactly one line is printed, so deeper is never attempted.
    EXPECT_EQ("create dir[" + root + "/file/sub] failed!, error code:" + std::to_string(ENOTDIR) + "\n", out);
}

TEST_F(MakeDirs, UnwritableParentFailsWithLine)
{
    // A process with effective uid 0 bypasses the directory's permission bits, so the mkdir would
    // succeed.
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write anywhere; DirectoryUnderAFileFailsWithLine covers the failure";
    ASSERT_EQ(0, mkdir((root + "/ro").c_str(), 0555));
    std::string out;
    EXPECT_EQ(-1, run(root + "/ro/a/b/x", &out));
    EXPECT_EQ("create dir[" + root + "/ro/a] failed!, error code:" + std::to_string(EACCES) + "\n", out);
    EXPECT_FALSE(exists("ro/a"));
}

TEST_F(MakeDirs, PathLongerThanBufferIsLeftAlone)
{
    std::string path = root;
    // Nine-character components are added until the path is at least PATH_MAX long; make_dirs must
    // return 0 without creating even the first component, so the path is never cut short and
    // partly built.
    while (path.size() < PATH_MAX)
        path += "/abcdefgh";
    std::string out;
    EXPECT_EQ(0, run(path, &out));
    EXPECT_FALSE(exists("abcdefgh"));
}

TEST_F(MakeDirs, TwoThreadsCreatingTheSameTreeBothSucceed)
{
    for (int round = 0; round < 30; round++) {
        std::string path = root + "/r" + std::to_string(round);
        for (int depth = 0; depth < 12; depth++)
            path += "/d" + std::to_string(depth);
        path += "/file.bin";
        int r1 = -2, r2 = -2;
        // The latch releases both threads together so they race on every mkdir; whichever loses
        // finds the directory already made and must still report 0. The -2 start values expose a
        // thread that never stored a result.
        std::latch go(2);
        std::thread a([&] { go.arrive_and_wait(); r1 = make_dirs(path.c_str()); });
        std::thread b([&] { go.arrive_and_wait(); r2 = make_dirs(path.c_str()); });
        a.join();
        b.join();
        ASSERT_EQ(0, r1) << path;
        ASSERT_EQ(0, r2) << path;
        ASSERT_TRUE(fs::is_directory(fs::path(path).parent_path()));
    }
}

TEST_F(MakeDirs, PathExists)
{
    touch("file");
    ASSERT_EQ(0, mkdir((root + "/dir").c_str(), 0755));
    touch("中文.wav");
    ASSERT_EQ(0, symlink("nowhere", (root + "/dangling").c_str()));

    auto u16 = [](const std::string &s) { return fs::path(s).u16string(); };
    EXPECT_EQ(1, path_exists(u16(root + "/file").c_str()));
    EXPECT_EQ(1, path_exists(u16(root + "/dir").c_str()));
    EXPECT_EQ(1, path_exists(u16(root + "/dir/").c_str()));
    EXPECT_EQ(1, path_exists((u16(root) + u"/中文.wav").c_str()));
    // The link points nowhere, but the entry itself exists, so the answer is 1.
    EXPECT_EQ(1, path_exists(u16(root + "/dangling").c_str())); // the entry is there
    EXPECT_EQ(0, path_exists(u16(root + "/missing").c_str()));
    EXPECT_EQ(0, path_exists(u""));
    EXPECT_EQ(0, path_exists(nullptr));
    // A high surrogate with no low half cannot be converted, and the call answers 0 instead of
    // probing some substituted name.
    const char16_t lone[] = {u'/', 0xD800, 0};
    EXPECT_EQ(0, path_exists(lone));
}

} // namespace
