/*
 * Tests the INI reader and writer on a file in a fresh temporary directory. ini_get_string gives
 * the default for a missing file, section or key, matches names without regard to case or
 * surrounding blanks, and takes the first match. ini_write_string edits one key while keeping the
 * rest of the file byte for byte, including line ends and a byte order mark; it refuses arguments
 * that would break the layout and replaces the file by rename. put and get use binary streams so
 * that carriage returns reach the file and come back unchanged.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Ini : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qd_ini_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/config_file.ini";
    }
    void TearDown() override { fs::remove_all(dir); }
    void put(const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string get()
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir, path;
};

TEST_F(Ini, MissingFileSectionOrKeyGivesDefault)
{
    // The file does not exist yet.
    EXPECT_EQ("def", ini_get_string(path, "Base", "Path", "def"));
    put("[Base]\nPath=/srv/in/\n");
    EXPECT_EQ("def", ini_get_string(path, "Other", "Path", "def"));
    EXPECT_EQ("def", ini_get_string(path, "Base", "AutoStart", "def"));
}

TEST_F(Ini, RoundTripIntoNewFile)
{
    ASSERT_TRUE(ini_write_string(path, "Base", "Path", "/srv/录音/"));
    ASSERT_TRUE(ini_write_string(path, "Base", "AutoStart", "1"));
    ASSERT_TRUE(ini_write_string(path, "Base", "AutoSystemStartup", "0"));
    // A new file gets the section header and then the keys in the order written, each line ending
    // in LF.
    EXPECT_EQ("[Base]\nPath=/srv/录音/\nAutoStart=1\nAutoSystemStartup=0\n", get());
    EXPECT_EQ("/srv/录音/", ini_get_string(path, "Base", "Path", ""));
    EXPECT_EQ("1", ini_get_string(path, "Base", "AutoStart", ""));
    EXPECT_EQ("0", ini_get_string(path, "Base", "AutoSystemStartup", ""));
}

TEST_F(Ini, NamesMatchWithoutRegardToCase)
{
    put("[Base]\nAutoStart=1\n");
    EXPECT_EQ("1", ini_get_string(path, "BASE", "autostart", ""));
    // Blanks around the requested names are ignored as well as case.
    EXPECT_EQ("1", ini_get_string(path, " base ", " AUTOSTART ", ""));
    // Written into the existing section and key, keeping their spelling.
    ASSERT_TRUE(ini_write_string(path, "base", "AUTOSTART", "0"));
    EXPECT_EQ("[Base]\nAutoStart=0\n", get());
}

TEST_F(Ini, WriteInPlaceKeepsEverythingElse)
{
    put("; written by hand\n"
        "[Other]\n"
        "Path=keep\n"
        "\n"
        "[Base]\n"
        "  Path = /old/\n"
        "AutoStart=1\n"
        "# note\n"
        "\n"
        "[Tail]\n"
        "x=y\n");
    // The existing line keeps its leading blanks, but the blanks around '=' go.
    ASSERT_TRUE(ini_write_string(path, "Base", "Path", "/new/"));
    // A new key in an existing section goes after its last non-blank line, here after the comment
    // and before the blank line.
    ASSERT_TRUE(ini_write_string(path, "Base", "AutoSystemStartup", "1"));
    // A new section is appended at the end after one blank line.
    ASSERT_TRUE(ini_write_string(path, "Extra", "K", "v"));
    EXPECT_EQ("; written by hand\n"
              "[Other]\n"
              "Path=keep\n"
              "\n"
              "[Base]\n"
              "  Path=/new/\n"
              "AutoStart=1\n"
              "# note\n"
              "AutoSystemStartup=1\n"
              "\n"
              "[Tail]\n"
              "x=y\n"
              "\n"
              "[Extra]\n"
              "K=v\n",
              get());
    EXPECT_EQ("keep", ini_get_string(path, "Other", "Path", ""));
    EXPECT_EQ("/new/", ini_get_string(path, "Base", "Path", ""));
}

// A file with mixed line ends: every line not written keeps its own end,
// so repeated writes neither change the file nor another key's value.
TEST_F(Ini, MixedLineEndsAreKeptByteForByte)
{
    const std::string text = "[A]\n"
                             "crlf=1\r\n"
                             "crcr=old\r\r\n"
                             "lf=2\n";
    put(text);
    // Added lines end in LF whatever the other lines use.
    ASSERT_TRUE(ini_write_string(path, "B", "k", "v"));
    EXPECT_EQ(text + "\n[B]\nk=v\n", get());
    const std::string once = get();
    // Writing the value a key already holds leaves the file as it was.
    ASSERT_TRUE(ini_write_string(path, "B", "k", "v"));
    EXPECT_EQ(once, get());
    // Only the final CR LF ends the line, so the extra CR stays in the value.
    EXPECT_EQ("old\r", ini_get_string(path, "A", "crcr", ""));
    // The replaced line keeps its own CRLF end.
    ASSERT_TRUE(ini_write_string(path, "A", "crlf", "3"));
    EXPECT_EQ("[A]\ncrlf=3\r\ncrcr=old\r\r\nlf=2\n\n[B]\nk=v\n", get());
}

TEST_F(Ini, ReadTrimsAndUnquotes)
{
    put("\xEF\xBB\xBF[Base]\r\n"
        "  Path   =   \"/with spaces/\"  \r\n"
        "Single='x'\r\n"
        "Empty=\r\n"
        "no equals sign here\r\n"
        "Dup=first\r\n"
        "Dup=second\r\n"
        "[Base]\r\n"
        "Late=ignored\r\n");
    // The byte order mark is skipped, the value trimmed and its double quotes removed; single
    // quotes are removed as well.
    EXPECT_EQ("/with spaces/", ini_get_string(path, "Base", "Path", ""));
    EXPECT_EQ("x", ini_get_string(path, "Base", "Single", ""));
    // An empty value is returned as such, not replaced by the default.
    EXPECT_EQ("", ini_get_string(path, "Base", "Empty", "def"));
    // The first of two equal keys wins, and a second [Base] header later in the file is not read.
    EXPECT_EQ("first", ini_get_string(path, "Base", "Dup", ""));
    EXPECT_EQ("def", ini_get_string(path, "Base", "Late", "def"));
    // The file's CRLF line ends and the byte order mark stay.
    ASSERT_TRUE(ini_write_string(path, "Base", "Empty", "now"));
    std::string text = get();
    EXPECT_EQ(0u, text.rfind("\xEF\xBB\xBF[Base]\r\n", 0));
    EXPECT_NE(std::string::npos, text.find("\r\nEmpty=now\r\n"));
    EXPECT_EQ("now", ini_get_string(path, "Base", "Empty", ""));
}

TEST_F(Ini, RefusedArgumentsLeaveFileAlone)
{
    put("[Base]\nPath=/a/\n");
    // Refused in turn: a newline in the value, '=' in the key, an empty section or key, and ']' in
    // the section; none of them changes the file.
    EXPECT_FALSE(ini_write_string(path, "Base", "Path", "/a/\n[Evil]"));
    EXPECT_FALSE(ini_write_string(path, "Base", "K=x", "v"));
    EXPECT_FALSE(ini_write_string(path, "", "K", "v"));
    EXPECT_FALSE(ini_write_string(path, "Base", "", "v"));
    EXPECT_FALSE(ini_write_string(path, "Ba]se", "K", "v"));
    EXPECT_EQ("[Base]\nPath=/a/\n", get());
    // A file in a directory that does not exist cannot be written.
    EXPECT_FALSE(ini_write_string(dir + "/missing/config_file.ini", "Base", "K", "v"));
}

TEST_F(Ini, RewriteIsAtomicAndKeepsModeAndLink)
{
    put("[Base]\nPath=/a/\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    struct stat before, after;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    ASSERT_TRUE(ini_write_string(path, "Base", "Path", "/b/"));
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino); // replaced by rename, not rewritten in place
    // The permission bits survive the replacement.
    EXPECT_EQ(0600u, after.st_mode & 07777);
    // No temporary file left behind.
    int entries = 0;
    // Counts entries other than the file itself, so a leftover temporary file would be caught.
    for (auto &e : fs::directory_iterator(dir))
        entries += e.path() != path;
    EXPECT_EQ(0, entries);

    // A link to the file stays a link; the target gets the new text.
    std::string link = dir + "/link.ini";
    // Writing through a symlink updates its target and keeps the link.
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    ASSERT_TRUE(ini_write_string(link, "Base", "Path", "/c/"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ("/c/", ini_get_string(path, "Base", "Path", ""));
}

TEST_F(Ini, ConcurrentWritersLoseNothing)
{
    std::vector<std::thread> threads;
    // Four threads each write ten keys into their own section at once; afterwards all 40 must be
    // present, thread 2's K5 holding 2*100+5 = 205.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; i++)
                ini_write_string(path, "S" + std::to_string(t), "K" + std::to_string(i), std::to_string(t * 100 + i));
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(std::to_string(t * 100 + i),
                      ini_get_string(path, "S" + std::to_string(t), "K" + std::to_string(i), ""));
}

} // namespace
