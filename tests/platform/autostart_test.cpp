/*
 * Tests the autostart desktop entry: how an executable path is quoted into an Exec line and read
 * back, and how autostart_set, autostart_is_set and autostart_remove create, recognise, replace
 * and delete that file below the XDG configuration directory. Each fixture test points
 * XDG_CONFIG_HOME at a fresh temporary directory, and inode numbers show whether a call rewrote
 * the file.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Saves and restores one environment variable.
struct EnvGuard {
    // Records whether the variable was set and its value, so the destructor can restore it or
    // unset it again.
    explicit EnvGuard(const char *n) : name(n)
    {
        const char *v = getenv(n);
        had = v != nullptr;
        if (had)
            value = v;
    }
    ~EnvGuard()
    {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    const char *name;
    bool had;
    std::string value;
};

class Autostart : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qd_autostart_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        config = tmpl;
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        entry = config + "/autostart/kq_quaydrop_autorun.desktop";
    }
    void TearDown() override { fs::remove_all(config); }
    std::string slurp(const std::string &p)
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Inode of the entry, or 0 when it does not exist.
    ino_t inode()
    {
        struct stat st;
        return stat(entry.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Built with the fixture, before SetUp overwrites XDG_CONFIG_HOME, and destroyed after
    // TearDown, so the caller's value comes back.
    EnvGuard xdg{"XDG_CONFIG_HOME"};
    std::string config, entry;
};

// Each path is quoted, then unquoted back. A percent sign is doubled; a blank, quote, apostrophe,
// dollar, backtick or backslash puts the path in double quotes, where a quote, dollar, backtick or
// backslash gets a backslash and each backslash is then doubled, so one backslash in the path
// becomes four.
TEST(AutostartExec, QuotingTable)
{
    struct {
        const char *path;
        const char *exec;
    } cases[] = {
        {"/usr/bin/quaydrop", "/usr/bin/quaydrop"},
        {"/opt/100%/quaydrop", "/opt/100%%/quaydrop"},
        {"/opt/my apps/quaydrop", "\"/opt/my apps/quaydrop\""},
        {"/opt/a\"b/q", "\"/opt/a\\\\\"b/q\""},
        {"/opt/$x/q", "\"/opt/\\\\$x/q\""},
        {"/opt/`x`/q", "\"/opt/\\\\`x\\\\`/q\""},
        {"/opt/a\\b/q", "\"/opt/a\\\\\\\\b/q\""},
        {"/opt/100% sure/q", "\"/opt/100%% sure/q\""},
        {"/opt/it's/q", "\"/opt/it's/q\""},
        {"/opt/录音/q", "/opt/录音/q"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.exec, autostart_exec_quote(c.path));
        std::string back;
        ASSERT_TRUE(autostart_exec_unquote(c.exec, &back));
        EXPECT_EQ(c.path, back);
    }
}

// Only a single path is accepted: extra arguments, field codes, an unclosed quote and an empty
// line are refused, while surrounding blanks are dropped.
TEST(AutostartExec, UnquoteRefusesMoreThanOnePath)
{
    std::string p;
    EXPECT_FALSE(autostart_exec_unquote("/usr/bin/quaydrop --hidden", &p));
    EXPECT_FALSE(autostart_exec_unquote("/usr/bin/quaydrop %U", &p));
    EXPECT_FALSE(autostart_exec_unquote("\"/usr/bin/quay drop", &p));
    EXPECT_FALSE(autostart_exec_unquote("", &p));
    ASSERT_TRUE(autostart_exec_unquote("  /usr/bin/quaydrop ", &p));
    EXPECT_EQ("/usr/bin/quaydrop", p);
    ASSERT_TRUE(autostart_exec_unquote("\"/opt/my\\sapp\"", &p)); // key-file escape of a blank
    EXPECT_EQ("/opt/my app", p);
    EXPECT_FALSE(autostart_exec_unquote("/opt/my\\sapp", &p)); // unquoted blank: two arguments
}

TEST_F(Autostart, CreateRecogniseRemove)
{
    const std::string exe = "/opt/my apps/100% quay/quaydrop";
    EXPECT_FALSE(autostart_is_set(exe));

    autostart_status st = autostart_set(exe);
    EXPECT_EQ(0, st.code);
    EXPECT_EQ(config + "/autostart", st.dir);
    // The path holds blanks, so Exec is quoted and its percent sign doubled.
    EXPECT_EQ("[Desktop Entry]\n"
              "Type=Application\n"
              "Name=quaydrop\n"
              "Exec=\"/opt/my apps/100%% quay/quaydrop\"\n"
              "X-GNOME-Autostart-enabled=true\n",
              slurp(entry));
    EXPECT_TRUE(autostart_is_set(exe));
    // Exactly that path: no prefix, no other letter case.
    EXPECT_FALSE(autostart_is_set(exe + "-old"));
    EXPECT_FALSE(autostart_is_set("/opt/my apps/100% quay/quaydro"));
    EXPECT_FALSE(autostart_is_set("/opt/My Apps/100% quay/quaydrop"));

    // Already in place: nothing is written.
    ino_t before = inode();
    // An entry that already names this path is left as is and keeps its inode.
    EXPECT_EQ(0, autostart_set(exe).code);
    EXPECT_EQ(before, inode());

    // Another path replaces the entry.
    EXPECT_EQ(0, autostart_set("/usr/bin/quaydrop").code);
    // Replacing the entry for another path gives it a new inode.
    EXPECT_NE(before, inode());
    EXPECT_TRUE(autostart_is_set("/usr/bin/quaydrop"));
    EXPECT_FALSE(autostart_is_set(exe));

    st = autostart_remove();
    EXPECT_EQ(0, st.code);
    EXPECT_EQ(config + "/autostart", st.dir);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(autostart_is_set("/usr/bin/quaydrop"));
    EXPECT_EQ(0, autostart_remove().code); // nothing to remove is no error
}

TEST_F(Autostart, DisabledOrForeignEntryIsReplaced)
{
    const std::string exe = "/usr/bin/quaydrop";
    fs::create_directories(config + "/autostart");
    // Each stale entry, whether hidden, disabled, with an extra argument or in another group, must
    // not count as set and must be replaced by a working one.
    const char *stale[] = {
        "[Desktop Entry]\nType=Application\nExec=/usr/bin/quaydrop\nHidden=true\n",
        "[Desktop Entry]\nType=Application\nExec=/usr/bin/quaydrop\nX-GNOME-Autostart-enabled=false\n",
        "[Desktop Entry]\nType=Application\nExec=/usr/bin/quaydrop --minimised\n",
        "[Other Group]\nExec=/usr/bin/quaydrop\n",
    };
    for (const char *text : stale) {
        SCOPED_TRACE(text);
        std::ofstream(entry) << text;
        EXPECT_FALSE(autostart_is_set(exe));
        EXPECT_EQ(0, autostart_set(exe).code);
        EXPECT_TRUE(autostart_is_set(exe));
    }
    // A hand-written entry that starts the same path counts as in place.
    std::ofstream(entry) << "# mine\n[Desktop Entry]\r\nName=Q\r\nExec = \"/usr/bin/quaydrop\"\r\n";
    // Despite its comment line, CRLF ends and blanks around '=', this entry is recognised and not
    // rewritten.
    ino_t before = inode();
    EXPECT_EQ(0, autostart_set(exe).code);
    EXPECT_EQ(before, inode());
}

TEST_F(Autostart, FailureReportsCodeAndDirectory)
{
    // The configuration "directory" is a regular file.
    std::string file = config + "/plainfile";
    std::ofstream(file) << "x";
    setenv("XDG_CONFIG_HOME", file.c_str(), 1);
    autostart_status st = autostart_set("/usr/bin/quaydrop");
    // A regular file where the configuration directory should be gives ENOTDIR, and the status
    // names the directory that was tried.
    EXPECT_EQ(ENOTDIR, st.code);
    EXPECT_EQ(file + "/autostart", st.dir);
    // An empty executable path is refused with EINVAL.
    EXPECT_EQ(EINVAL, autostart_set("").code);
}

TEST_F(Autostart, DirectoryFallsBackToHome)
{
    // HOME is guarded as well, since this test changes it.
    EnvGuard home("HOME");
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ("/home/someone/.config/autostart", autostart_dir());
    setenv("XDG_CONFIG_HOME", "relative/dir", 1); // invalid: ignored
    EXPECT_EQ("/home/someone/.config/autostart", autostart_dir());
    // A trailing slash on XDG_CONFIG_HOME is not doubled in the result.
    setenv("XDG_CONFIG_HOME", "/x/conf/", 1);
    EXPECT_EQ("/x/conf/autostart", autostart_dir());
    EXPECT_EQ("/x/conf/autostart/kq_quaydrop_autorun.desktop", autostart_file());
}

} // namespace
