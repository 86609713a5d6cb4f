// The main window: opening with and without settings, Run/Stop, events from
// real uploads, Set, settings round trip, autostart and closing.
#include "app/AboutDlg.h"
#include "app/quaydropDlg.h"
#include "app/wav_worker.h"
#include "app_test_util.h"
#include "platform/autostart.h"
#include "platform/ini.h"
#include "recv/recv_file.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>
#include <QPushButton>
#include <QRegularExpression>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The save-path label shows this text when no save directory is known.
const QString HINT = QStringLiteral("请设置保存目录...");

// The window with its message boxes and dialogs captured instead of shown.
class TestDlg : public CquaydropDlg {
public:
    // One captured message box; owned records whether an owner widget was passed.
    struct Box {
        bool owned;
        QString text;
        QString caption;
        QMessageBox::Icon icon;
    };
    std::vector<Box> boxes;
    // The path dialog answers cancel unless a test sets IDOK and pathOut.
    int pathResult = IDCANCEL;
    QString pathOut;
    // Holds the initial text for each time the path dialog would have opened.
    QStringList pathInitials;
    int aboutRuns = 0;

    QPushButton *button(int id) const { return static_cast<QPushButton *>(GetDlgItem(id)); }
    QCheckBox *check(int id) const { return static_cast<QCheckBox *>(GetDlgItem(id)); }
    QString label() const { return m_staticPath->text(); }
    int rows() const { return m_listFiles->GetItemCount(ROW_ALL); }
    QString cell(int row, int col) const { return m_listFiles->GetItemText(row, col); }
    // The window counts as running while its Run button (1004) is disabled.
    bool running() const { return !button(1004)->isEnabled(); }

protected:
    int ShowMessageBox(QWidget *owner, const QString &text, const QString &caption,
                       QMessageBox::Icon icon) override
    {
        boxes.push_back({owner != nullptr, text, caption, icon});
        // The box answers IDOK, as though the operator confirmed it.
        return IDOK;
    }
    int RunPathOptDlg(const QString &initial, QString *path) override
    {
        pathInitials << initial;
        if (pathResult == IDOK)
            *path = pathOut;
        return pathResult;
    }
    void RunAboutDlg() override { ++aboutRuns; }
};

class MainDlgTest : public testing::Test {
protected:
    // "bin" holds the fake executable path, so the INI file lands beside it. "xdg" becomes
    // XDG_CONFIG_HOME, "cwd" is the working directory where the legacy config_file.cfg is read,
    // and "save" receives uploads. Control port 0 starts no control channel.
    void SetUp() override
    {
        for (const char *d : {"bin", "xdg", "cwd", "save"})
            ASSERT_EQ(mkdir(tmp.sub(d).c_str(), 0755), 0);
        exe = tmp.sub("bin/quaydrop");
        ini = tmp.sub("bin/config_file.ini");
        save = tmp.sub("save");
        CquaydropDlg::SetExePathOverride(QString::fromStdString(exe));
        setenv("XDG_CONFIG_HOME", tmp.sub("xdg").c_str(), 1);
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        oldCwd = buf;
        ASSERT_EQ(chdir(tmp.sub("cwd").c_str()), 0);
        port = free_tcp_port();
        CquaydropDlg::SetServicePorts(port, 0);
        // Windows open minimized, as they do without the override.
        CquaydropDlg::SetOpenRestored(false);
    }
    void TearDown() override
    {
        // The window is closed before the overrides are undone, so its final save still sees the
        // test's paths; the working directory is restored last.
        close();
        wav_worker_stop_all();
        CquaydropDlg::SetExePathOverride(QString());
        CquaydropDlg::SetServicePorts(0, 0);
        unsetenv("XDG_CONFIG_HOME");
        ASSERT_EQ(chdir(oldCwd.c_str()), 0);
    }

    void open()
    {
        dlg = new TestDlg;
        // OnInitDialog is called directly instead of exec, so no modal loop blocks the test.
        dlg->OnInitDialog();
    }
    void close()
    {
        if (!dlg)
            return;
        // reject takes the window through its close handling, and the settings are written when it
        // is deleted (see ClosingWhileUploadsRunStopsFirstThenSaves).
        dlg->reject();
        delete dlg;
        dlg = nullptr;
    }
    std::string iniGet(const char *key) { return ini_get_string(ini, "Base", key, "<none>"); }
    void iniSet(const char *key, const std::string &value)
    {
        ASSERT_TRUE(ini_write_string(ini, "Base", key, value));
    }
    // Waits for the row of a file; -1 when it did not come.
    int waitRow(const QString &name, int timeout_ms = 5000)
    {
        int found = -1;
        // If several rows carry the name, the last one wins.
        wait_until(
            [&] {
                for (int i = 0; i < dlg->rows(); ++i)
                    if (dlg->cell(i, 0) == name)
                        found = i;
                return found >= 0;
            },
            timeout_ms);
        return found;
    }

    TempDir tmp;
    std::string exe, ini, save, oldCwd;
    uint16_t port = 0;
    TestDlg *dlg = nullptr;
};

TEST_F(MainDlgTest, OpensWithoutConfigFiles)
{
    open();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("自动上传服务器"));
    EXPECT_TRUE(dlg->windowState() & Qt::WindowMinimized);
    EXPECT_EQ(dlg->label(), HINT);
    EXPECT_TRUE(dlg->m_strSavePath.isEmpty());
    EXPECT_FALSE(dlg->check(1009)->isChecked());
    EXPECT_FALSE(dlg->check(1010)->isChecked());
    EXPECT_TRUE(dlg->button(1004)->isEnabled());
    EXPECT_TRUE(dlg->button(1005)->isEnabled());
    EXPECT_EQ(dlg->m_strIniPath, QString::fromStdString(ini));
    EXPECT_EQ(dlg->m_strExePath, QString::fromStdString(exe));
    EXPECT_NE(dlg->m_pAppPool, nullptr);

    struct {
        int id;
        const char *text;
    } texts[] = {{1000, "设置"}, {1004, "运行"}, {1005, "停止"}, {1009, "自动运行"},
                 {1010, "系统开机自启动"}};
    for (const auto &t : texts)
        EXPECT_EQ(static_cast<QAbstractButton *>(dlg->GetDlgItem(t.id))->text(),
                  QString::fromUtf8(t.text));

    CReportCtrl *list = dlg->m_listFiles;
    ASSERT_EQ(list->GetColumnCount(), 2);
    EXPECT_EQ(list->GetColumnText(0), QStringLiteral("文 件"));
    EXPECT_EQ(list->GetColumnText(1), QStringLiteral("传输速率"));
    EXPECT_EQ(list->GetColumnWidth(0), 420);
    EXPECT_EQ(list->GetColumnWidth(1), 80);
    EXPECT_TRUE(list->showGrid());
    EXPECT_EQ(list->verticalHeader()->defaultSectionSize(), 32);

    // Opening writes nothing; closing writes both flags as "0" and no Path key, because no
    // directory was known.
    EXPECT_FALSE(file_exists(ini));
    close();
    EXPECT_EQ(iniGet("AutoStart"), "0");
    EXPECT_EQ(iniGet("AutoSystemStartup"), "0");
    EXPECT_EQ(iniGet("Path"), "<none>");
}

TEST_F(MainDlgTest, OpensRestoredOnRequest)
{
    CquaydropDlg::SetOpenRestored(true);
    open();
    CquaydropDlg::SetOpenRestored(false);
    EXPECT_FALSE(dlg->windowState() & Qt::WindowMinimized);
}

TEST_F(MainDlgTest, SettingsBesideAnUnusableDirectoryGoToXdgConfig)
{
    // The directory beside this executable does not exist, so the settings move to a quaydrop
    // folder under XDG_CONFIG_HOME.
    CquaydropDlg::SetExePathOverride(QString::fromStdString(tmp.sub("missing/quaydrop")));
    open();
    EXPECT_EQ(dlg->m_strIniPath, QString::fromStdString(tmp.sub("xdg/quaydrop/config_file.ini")));
    close();
    EXPECT_EQ(ini_get_string(tmp.sub("xdg/quaydrop/config_file.ini"), "Base", "AutoStart", "?"), "0");
}

struct FlagCase {
    const char *name;
    const char *text;
    bool ticked;
};

class AutoStartParseTest : public MainDlgTest, public testing::WithParamInterface<FlagCase> {};

TEST_P(AutoStartParseTest, BoxesShowTheDecimalValue)
{
    iniSet("AutoStart", GetParam().text);
    iniSet("AutoSystemStartup", GetParam().text);
    open();
    EXPECT_EQ(dlg->check(1009)->isChecked(), GetParam().ticked);
    EXPECT_EQ(dlg->check(1010)->isChecked(), GetParam().ticked);
    EXPECT_EQ(dlg->m_bAutoRun != FALSE, GetParam().ticked);
    close();
    // Closing writes the states back as plain 1 or 0.
    EXPECT_EQ(iniGet("AutoStart"), GetParam().ticked ? "1" : "0");
    EXPECT_EQ(iniGet("AutoSystemStartup"), GetParam().ticked ? "1" : "0");
}

// The values read as a leading decimal integer compared with zero: "1x" and "-1" tick the box,
// while "abc", "" and "+0" do not.
INSTANTIATE_TEST_SUITE_P(MainDlg, AutoStartParseTest,
                         testing::Values(FlagCase{"One", "1", true}, FlagCase{"Two", "2", true},
                                         FlagCase{"MinusOne", "-1", true},
                                         FlagCase{"DigitThenText", "1x", true},
                                         FlagCase{"Text", "abc", false},
                                         FlagCase{"Empty", "", false},
                                         FlagCase{"Zero", "0", false},
                                         FlagCase{"SignedZero", "+0", false}),
                         [](const testing::TestParamInfo<FlagCase> &info) {
                             // Each case's name becomes the test name suffix.
                             return std::string(info.param.name);
                         });

TEST_F(MainDlgTest, PathFromIniWinsOverLegacyFile)
{
    iniSet("Path", save);
    // The relative path puts the legacy file in the test's working directory.
    write_file("config_file.cfg", "/somewhere/else");
    open();
    EXPECT_EQ(dlg->label(), QString::fromStdString(save));
    EXPECT_EQ(dlg->m_strSavePath, QString::fromStdString(save));
}

TEST_F(MainDlgTest, LegacyFileGivesThePathVerbatim)
{
    // A line end in the file becomes part of the path.
    write_file("config_file.cfg", "/data/in\n");
    open();
    EXPECT_EQ(dlg->label(), QStringLiteral("/data/in\n"));
    EXPECT_EQ(dlg->m_strSavePath, QStringLiteral("/data/in\n"));
    close();

    // Up to the first NUL; the path is copied into the INI file on closing.
    write_file("config_file.cfg", std::string("/data/up\0junk", 13));
    open();
    EXPECT_EQ(dlg->label(), QStringLiteral("/data/up"));
    close();
    EXPECT_EQ(iniGet("Path"), "/data/up");

    // Now the INI file names a path: the legacy file is not read again.
    write_file("config_file.cfg", "/other");
    open();
    EXPECT_EQ(dlg->label(), QStringLiteral("/data/up"));
}

TEST_F(MainDlgTest, EmptyLegacyFileEmptiesTheLabel)
{
    // An empty legacy file yields an empty label, not the HINT text shown when no file exists.
    write_file("config_file.cfg", "");
    open();
    EXPECT_EQ(dlg->label(), QString());
    EXPECT_TRUE(dlg->m_strSavePath.isEmpty());
}

TEST_F(MainDlgTest, AutoRunStartsTheServiceAfterOneSecond)
{
    // A trailing separator in the stored path does not stop autorun.
    iniSet("Path", save + "/");
    iniSet("AutoStart", "1");
    QElapsedTimer t;
    t.start();
    open();
    EXPECT_FALSE(dlg->running());
    ASSERT_TRUE(wait_until([&] { return dlg->running(); }, 4000));
    // The lower bound of 900 ms leaves some margin below the one-second delay.
    EXPECT_GE(t.elapsed(), 900);
    EXPECT_TRUE(wait_until([&] { return port_accepts(port); }, 3000));
}

TEST_F(MainDlgTest, AutoRunNeedsAnExistingDirectory)
{
    iniSet("Path", tmp.sub("absent"));
    iniSet("AutoStart", "1");
    open();
    EXPECT_EQ(dlg->label(), QString::fromStdString(tmp.sub("absent")));
    // Waiting 1400 ms goes well past the one-second autorun delay.
    pump_events(1400);
    EXPECT_FALSE(dlg->running());
    EXPECT_FALSE(port_accepts(port));
}

TEST_F(MainDlgTest, RunAndStop)
{
    open();
    dlg->button(1004)->click();
    EXPECT_TRUE(dlg->running());
    // Debug output is on while running and off after Stop; LogLinesReachStandardErrorUntilStop
    // checks what that does to standard error.
    EXPECT_EQ(g_bDebugOutput.load(), 1);
    EXPECT_TRUE(wait_until([&] { return port_accepts(port); }, 3000));
    dlg->button(1005)->click();
    EXPECT_FALSE(dlg->running());
    EXPECT_EQ(g_bDebugOutput.load(), 0);
    // The port is already closed when the Stop click returns, with no waiting needed.
    EXPECT_FALSE(port_accepts(port));
    // Stop while stopped changes nothing; Run works again.
    dlg->OnBnClickedStop();
    EXPECT_FALSE(dlg->running());
    dlg->OnBnClickedRun();
    EXPECT_TRUE(wait_until([&] { return port_accepts(port); }, 3000));
}

TEST_F(MainDlgTest, LogLinesReachStandardErrorUntilStop)
{
    open();
    dlg->OnBnClickedRun();
    TempDir logdir;
    std::string logfile = logdir.sub("err.txt");
    // Standard error is saved with dup and pointed at the file with dup2; flushing first sends
    // anything already buffered to the old target.
    int saved = dup(2);
    int fd = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    dup2(fd, 2);
    PJ_LOG(3, ("app_test", "line-while-running"));
    dlg->OnBnClickedStop();
    PJ_LOG(3, ("app_test", "line-while-stopped"));
    dlg->OnBnClickedRun();
    PJ_LOG(3, ("app_test", "line-after-run"));
    fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    std::string out = read_file(logfile);
    EXPECT_NE(out.find("line-while-running"), std::string::npos) << out;
    EXPECT_EQ(out.find("line-while-stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("line-after-run"), std::string::npos) << out;
}

struct RateCase {
    pj_uint32_t rate;
    const char *text;
};

TEST(RateText, Thresholds)
{
    // Up to 1024 the rate is shown in B/s; up to 1048576 it is divided by 1024 and shown in KB/s;
    // above that it is divided by 1048576 and shown in MB/s, always rounding down. For example,
    // 5000000 / 1048576 is about 4.77, shown as "4 MB/s", and 3000000000 gives 2861.
    const RateCase cases[] = {
        {0, "0 B/s"},           {1, "1 B/s"},         {1024, "1024 B/s"},
        {1025, "1 KB/s"},       {2047, "1 KB/s"},     {1048576, "1024 KB/s"},
        {1048577, "1 MB/s"},    {5000000, "4 MB/s"},  {2147483647u, "2047 MB/s"},
        // Loopback can pass more than 2 GB/s: the count is unsigned.
        {2147483648u, "2048 MB/s"}, {3000000000u, "2861 MB/s"}, {4294967295u, "4095 MB/s"},
    };
    for (const RateCase &c : cases)
        EXPECT_EQ(CquaydropDlg::RateText(c.rate), QString::fromUtf8(c.text)) << c.rate;
}

TEST_F(MainDlgTest, SetIsRefusedWhileRunning)
{
    open();
    dlg->OnBnClickedRun();
    dlg->pathResult = IDOK;
    dlg->pathOut = QString::fromStdString(save);
    // Set is pressed while the service runs.
    dlg->button(1000)->click();
    ASSERT_EQ(dlg->boxes.size(), 1u);
    EXPECT_EQ(dlg->boxes[0].text, QStringLiteral("请先停止，再设置路径"));
    EXPECT_EQ(dlg->boxes[0].caption, QStringLiteral("提示"));
    EXPECT_EQ(dlg->boxes[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(dlg->boxes[0].owned);
    // The path dialog never opened, and nothing was written.
    EXPECT_TRUE(dlg->pathInitials.isEmpty());
    EXPECT_EQ(dlg->label(), HINT);
    EXPECT_FALSE(file_exists(ini));
}

TEST_F(MainDlgTest, SetAppliesAndStoresTheDirectory)
{
    ASSERT_EQ(mkdir(tmp.sub("save2").c_str(), 0755), 0);
    open();
    // Cancelled: nothing changes.
    dlg->OnBnClickedSet();
    // With no directory set, the dialog starts from the label's HINT text.
    EXPECT_EQ(dlg->pathInitials, QStringList{HINT});
    EXPECT_EQ(dlg->label(), HINT);
    EXPECT_FALSE(file_exists(ini));

    // Accepted without a trailing separator: shown and stored as typed.
    const QString dir = QString::fromStdString(tmp.sub("save2"));
    dlg->pathResult = IDOK;
    dlg->pathOut = dir;
    dlg->OnBnClickedSet();
    EXPECT_EQ(dlg->pathInitials.last(), HINT);
    EXPECT_EQ(dlg->label(), dir);
    EXPECT_EQ(dlg->m_strSavePath, dir);
    // Accepting writes the INI file at once, including the AutoStart flag.
    EXPECT_EQ(iniGet("Path"), tmp.sub("save2"));
    EXPECT_EQ(iniGet("AutoStart"), "0");
    EXPECT_TRUE(dlg->boxes.empty());

    // The service stores uploads under the new directory.
    dlg->OnBnClickedRun();
    UploadClient c;
    ASSERT_TRUE(wait_until([&] { return c.connect_to(port); }, 3000));
    // Offset 0 means a new file; the final name appears only after the empty data message ends it.
    ASSERT_EQ(c.begin("f.bin", 3), 0);
    ASSERT_TRUE(c.data("abc"));
    ASSERT_TRUE(c.data(""));
    EXPECT_TRUE(wait_until([&] { return file_exists(tmp.sub("save2/f.bin")); }, 5000));
    EXPECT_EQ(read_file(tmp.sub("save2/f.bin")), "abc");
}

TEST_F(MainDlgTest, AcceptingAnEmptyDirectoryKeepsTheStoredOne)
{
    iniSet("Path", save);
    open();
    dlg->pathResult = IDOK;
    // An empty answer clears the label and the path in memory, but the stored Path stays, so the
    // next opening shows it again.
    dlg->pathOut = QString();
    dlg->OnBnClickedSet();
    EXPECT_EQ(dlg->pathInitials, QStringList{QString::fromStdString(save)});
    EXPECT_EQ(dlg->label(), QString());
    EXPECT_TRUE(dlg->m_strSavePath.isEmpty());
    close();
    EXPECT_EQ(iniGet("Path"), save);
    open();
    EXPECT_EQ(dlg->label(), QString::fromStdString(save));
}

TEST_F(MainDlgTest, CheckBoxesWriteAtOnce)
{
    open();
    dlg->check(1009)->click();
    EXPECT_EQ(iniGet("AutoStart"), "1");
    EXPECT_FALSE(dlg->m_bAutoRun);  // taken from the box at the next save
    dlg->check(1009)->click();
    EXPECT_EQ(iniGet("AutoStart"), "0");
    dlg->check(1009)->click();
    close();
    EXPECT_EQ(iniGet("AutoStart"), "1");
    open();
    EXPECT_TRUE(dlg->check(1009)->isChecked());
}

TEST_F(MainDlgTest, AutostartEntryCreatedRecognisedAndRemoved)
{
    // The entry lives under XDG_CONFIG_HOME/autostart.
    const std::string entry = tmp.sub("xdg/autostart/kq_quaydrop_autorun.desktop");
    open();
    dlg->check(1010)->click();
    EXPECT_TRUE(dlg->boxes.empty());
    ASSERT_TRUE(file_exists(entry));
    EXPECT_TRUE(autostart_is_set(exe));
    EXPECT_EQ(iniGet("AutoSystemStartup"), "1");

    // An entry already in place is left alone.
    struct stat before, after;
    ASSERT_EQ(stat(entry.c_str(), &before), 0);
    // SetAutorun returns 1 when the entry is already there; the unchanged inode shows the file was
    // not rewritten.
    EXPECT_EQ(dlg->SetAutorun(QString::fromStdString(exe)), 1);
    ASSERT_EQ(stat(entry.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    dlg->check(1010)->click();
    EXPECT_FALSE(file_exists(entry));
    EXPECT_EQ(iniGet("AutoSystemStartup"), "0");
    // Unticking with no entry shows nothing.
    dlg->check(1010)->click();
    dlg->check(1010)->click();
    EXPECT_TRUE(dlg->boxes.empty());
    EXPECT_EQ(iniGet("AutoSystemStartup"), "0");
}

TEST_F(MainDlgTest, AutostartEntryForAnotherProgramIsReplaced)
{
    // An entry made for a different executable path is set up first.
    ASSERT_EQ(autostart_set(exe + "-old").code, 0);
    open();
    dlg->check(1010)->click();
    EXPECT_TRUE(autostart_is_set(exe));
    EXPECT_FALSE(autostart_is_set(exe + "-old"));
}

TEST_F(MainDlgTest, AutostartDirectoryUnusable)
{
    // A file where the autostart directory should be.
    write_file(tmp.sub("xdg/autostart"), "x");
    open();
    dlg->check(1010)->click();
    // Two boxes appear: first the strerror text for ENOTDIR with no owner, then a critical error
    // naming the directory and the errno value.
    ASSERT_EQ(dlg->boxes.size(), 2u);
    EXPECT_EQ(dlg->boxes[0].caption, QStringLiteral("[Set]Error"));
    EXPECT_EQ(dlg->boxes[0].icon, QMessageBox::Information);
    EXPECT_FALSE(dlg->boxes[0].owned);
    EXPECT_EQ(dlg->boxes[0].text, QString::fromLocal8Bit(strerror(ENOTDIR)));
    EXPECT_EQ(dlg->boxes[1].text,
              QString::asprintf("Open reg failed, key[%s], err[%d].",
                                tmp.sub("xdg/autostart").c_str(), ENOTDIR));
    EXPECT_EQ(dlg->boxes[1].caption, QStringLiteral("Error"));
    EXPECT_EQ(dlg->boxes[1].icon, QMessageBox::Critical);
    // The box keeps the operator's state and the INI file follows it.
    EXPECT_TRUE(dlg->check(1010)->isChecked());
    EXPECT_EQ(iniGet("AutoSystemStartup"), "1");
}

TEST_F(MainDlgTest, EnterAndEscapeDoNothing)
{
    CquaydropDlg::SetOpenRestored(true);
    open();
    CquaydropDlg::SetOpenRestored(false);
    dlg->show();
    QPushButton *run = dlg->button(1004);
    run->setFocus();
    // Each key goes to the focused Run button and then to the window itself; neither Enter starts
    // the service, and Escape does not reject the window, whose result stays 0.
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(run, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(run, &release);
        QKeyEvent press2(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(dlg, &press2);
    }
    pump_events(50);
    EXPECT_FALSE(dlg->running());
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), 0);
}

TEST_F(MainDlgTest, AboutEntry)
{
    open();
    dlg->OnSysCommand(IDM_ABOUTBOX);
    // Only the bits above the lowest four are compared, so this also counts; the next, different
    // command does not.
    dlg->OnSysCommand(IDM_ABOUTBOX | 0x3);  // the low four bits do not count
    dlg->OnSysCommand(0xF060);
    EXPECT_EQ(dlg->aboutRuns, 2);
}

TEST_F(MainDlgTest, ContextMenuOpensTheAboutBox)
{
    CquaydropDlg::SetOpenRestored(true);
    open();
    CquaydropDlg::SetOpenRestored(false);
    dlg->show();
    QStringList entries;
    // The context menu runs its own event loop inside sendEvent, so the inspection is scheduled
    // beforehand with a timer. It records the entries, closes an empty menu so sendEvent can
    // return, and otherwise triggers the first entry with Return.
    QTimer::singleShot(50, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *a : menu->actions())
            entries << a->text();
        if (menu->actions().isEmpty()) {
            menu->close();
            return;
        }
        menu->setActiveAction(menu->actions().constFirst());
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(menu, &enter);
    });
    QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(10, 10), dlg->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(dlg, &ev);
    EXPECT_EQ(entries, QStringList{QStringLiteral("关于 quaydrop(&A)...")});
    EXPECT_EQ(dlg->aboutRuns, 1);
}

TEST(AboutDlg, ShowsNameVersionAndBuildDate)
{
    CAboutDlg about;
    // The title is already set by the constructor, before OnInitDialog.
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于 tidewell"));
    about.OnInitDialog();
    const QString date = static_cast<QLabel *>(about.GetDlgItem(1008))->text();
    EXPECT_EQ(date, CAboutDlg::BuildDate());
    EXPECT_EQ(date, about.m_strBuildTime);
    // The expected form is a three-letter month, a day padded with a space, and a four-digit year.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                  "[ 123][0-9] [0-9]{4}$"))
                    .match(date)
                    .hasMatch())
        << date.toStdString();
    bool found = false;
    for (QLabel *l : about.findChildren<QLabel *>())
        found = found || l->text() == QStringLiteral("tidewell 1.1.0 版");
    EXPECT_TRUE(found);
    EXPECT_EQ(static_cast<QPushButton *>(about.GetDlgItem(IDOK))->text(), QStringLiteral("确定"));
}

// Events handed to the callback on another thread, as connection threads do.
static void raise_event(const char *name, int event, pj_uint32_t rate)
{
    // join makes the callback finish before the test goes on; the list only changes once the event
    // loop runs (pump_events).
    std::thread t([=] { ui_recv_event_cb(name, event, &rate, nullptr); });
    t.join();
}

TEST_F(MainDlgTest, EventsUpdateTheList)
{
    // Before any window exists, the callback returns -1.
    EXPECT_EQ(ui_recv_event_cb("x", RECV_EVT_FILE_BEGIN, nullptr, nullptr), -1);
    open();
    dlg->OnBnClickedRun();
    raise_event("/d/a.wav", RECV_EVT_FILE_BEGIN, 500);
    raise_event("/d/a.wav", RECV_EVT_RATE, 2048);
    pump_events(30);
    ASSERT_EQ(dlg->rows(), 1);
    EXPECT_EQ(dlg->cell(0, 0), QStringLiteral("/d/a.wav"));
    // 2048 B/s is shown as "2 KB/s".
    EXPECT_EQ(dlg->cell(0, 1), QStringLiteral("2 KB/s"));

    // A resumed file reuses its row; unknown names change nothing.
    raise_event("/d/a.wav", RECV_EVT_FILE_BEGIN, 2048);
    raise_event("/d/zz", RECV_EVT_RATE, 100);
    raise_event("/d/zz", RECV_EVT_CLOSED, 100);
    raise_event("/d/文件.wav", RECV_EVT_FILE_BEGIN, 0);
    raise_event("/d/文件.wav", RECV_EVT_RATE, 3000000000u);
    raise_event("/d/A.wav", RECV_EVT_RATE, 7);  // names are case-sensitive
    pump_events(30);
    ASSERT_EQ(dlg->rows(), 2);
    // The second FILE_BEGIN resets the existing row's rate to "0"; events for /d/zz and /d/A.wav
    // added no rows.
    EXPECT_EQ(dlg->cell(0, 1), QStringLiteral("0"));
    EXPECT_EQ(dlg->cell(1, 0), QStringLiteral("/d/文件.wav"));
    EXPECT_EQ(dlg->cell(1, 1), QStringLiteral("2861 MB/s"));

    raise_event("/d/a.wav", RECV_EVT_CLOSED, 0);
    pump_events(30);
    ASSERT_EQ(dlg->rows(), 1);
    EXPECT_EQ(dlg->cell(0, 0), QStringLiteral("/d/文件.wav"));
    // Removing a row leaves no row selected.
    EXPECT_EQ(dlg->m_listFiles->GetItemCount(ROW_SELECTED), 0);
}

TEST_F(MainDlgTest, NoEventRaisedBeforeAStopReachesTheList)
{
    open();
    dlg->OnBnClickedRun();
    // Queued but not yet handled when the stop begins.
    raise_event("/d/late", RECV_EVT_FILE_BEGIN, 0);
    dlg->OnBnClickedStop();
    pump_events(30);
    EXPECT_EQ(dlg->rows(), 0);
    // While stopped, events are dropped at once.
    raise_event("/d/stopped", RECV_EVT_FILE_BEGIN, 0);
    pump_events(30);
    EXPECT_EQ(dlg->rows(), 0);
    // An event queued before a stop stays dropped even when Run follows
    // before the window gets to it.
    raise_event("/d/stale", RECV_EVT_FILE_BEGIN, 0);
    dlg->OnBnClickedRun();
    raise_event("/d/stale2", RECV_EVT_FILE_BEGIN, 0);
    dlg->OnBnClickedStop();
    dlg->OnBnClickedRun();
    raise_event("/d/fresh", RECV_EVT_FILE_BEGIN, 0);
    pump_events(30);
    ASSERT_EQ(dlg->rows(), 1);
    EXPECT_EQ(dlg->cell(0, 0), QStringLiteral("/d/fresh"));
}

TEST_F(MainDlgTest, RealUploadShowsNameRateAndGoesOnClose)
{
    iniSet("Path", save);
    open();
    dlg->OnBnClickedRun();
    UploadClient c;
    ASSERT_TRUE(wait_until([&] { return c.connect_to(port); }, 3000));
    // 40 chunks of 32768 bytes, 1310720 bytes in all.
    const int64_t size = 40 * 32768;
    ASSERT_EQ(c.begin("up/a.bin", size), 0);
    const QString name = QString::fromStdString(save + "/up/a.bin");
    int row = waitRow(name);
    ASSERT_EQ(row, 0);
    EXPECT_EQ(dlg->cell(0, 1), QStringLiteral("0"));

    // About 320 KB/s until the window shows a rate sample.
    std::string chunk(32768, 'q');
    int sent = 0;
    QElapsedTimer t;
    t.start();
    bool rated = wait_until(
        [&] {
            // One chunk every 100 ms, about 327680 B/s, until the cell leaves its initial "0".
            if (sent < 40 && t.elapsed() >= sent * 100) {
                EXPECT_TRUE(c.data(chunk));
                ++sent;
            }
            return dlg->cell(0, 1) != QStringLiteral("0");
        },
        8000);
    ASSERT_TRUE(rated);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+ (B|KB|MB)/s$"))
                    .match(dlg->cell(0, 1))
                    .hasMatch())
        << dlg->cell(0, 1).toStdString();
    while (sent < 40) {
        ASSERT_TRUE(c.data(chunk));
        ++sent;
    }
    ASSERT_TRUE(c.data(""));
    ASSERT_TRUE(wait_until([&] { return file_exists(save + "/up/a.bin"); }, 5000));
    // The file has all 1310720 bytes once it appears under its final name.
    EXPECT_EQ((int64_t)read_file(save + "/up/a.bin").size(), size);
    // The finished file keeps its row until the connection closes.
    EXPECT_EQ(dlg->rows(), 1);
    c.close();
    EXPECT_TRUE(wait_until([&] { return dlg->rows() == 0; }, 5000));
}

TEST_F(MainDlgTest, DeviceCharsetDecodesNamesInTheDevicesCodePage)
{
    iniSet("Path", save);
    // The DeviceCharset key selects the code page used for names sent with param other than 2.
    iniSet("DeviceCharset", "GBK");
    open();
    dlg->OnBnClickedRun();
    UploadClient c;
    ASSERT_TRUE(wait_until([&] { return c.connect_to(port); }, 3000));
    // "文件.txt" in GBK, announced as the device's own code page.
    ASSERT_EQ(c.begin("\xCE\xC4\xBC\xFE.txt", 2, 7, 0), 0);
    EXPECT_EQ(waitRow(QString::fromStdString(save + "/文件.txt")), 0);
    ASSERT_TRUE(c.data("ok"));
    ASSERT_TRUE(c.data(""));
    EXPECT_TRUE(wait_until([&] { return file_exists(save + "/文件.txt"); }, 5000));
}

TEST_F(MainDlgTest, StopEmptiesTheListAndNothingComesAfter)
{
    iniSet("Path", save);
    open();
    dlg->OnBnClickedRun();
    UploadClient a, b;
    ASSERT_TRUE(wait_until([&] { return a.connect_to(port); }, 3000));
    ASSERT_TRUE(b.connect_to(port));
    ASSERT_EQ(a.begin("a.bin", 100), 0);
    ASSERT_EQ(b.begin("b.bin", 100), 0);
    ASSERT_TRUE(wait_until([&] { return dlg->rows() == 2; }, 5000));
    dlg->button(1005)->click();
    // Stop empties the list before the click returns.
    EXPECT_EQ(dlg->rows(), 0);
    // The closes raised while stopping never arrive.
    pump_events(300);
    EXPECT_EQ(dlg->rows(), 0);
    EXPECT_FALSE(port_accepts(port));
}

TEST_F(MainDlgTest, ClosingWhileUploadsRunStopsFirstThenSaves)
{
    // The directory comes from the legacy file, so config_file.ini appears
    // only when the window is destroyed.
    write_file("config_file.cfg", save);
    open();
    dlg->OnBnClickedRun();
    ASSERT_TRUE(wait_until([&] { return port_accepts(port); }, 3000));

    std::atomic<int> begun{0};
    std::atomic<bool> quit{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] {
            UploadClient c;
            if (!c.connect_to(port))
                return;
            // A size of 1 TiB means the upload never finishes during the test.
            if (c.begin("busy" + std::to_string(i) + ".bin", 1LL << 40) != 0)
                return;
            ++begun;
            std::string chunk(16384, 'z');
            QElapsedTimer t;
            t.start();
            // Each sender stops on quit, after 15 s, or when a send fails because the server has
            // closed the connection.
            while (!quit && t.elapsed() < 15000 && c.data(chunk))
                usleep(5000);
        });
    }
    ASSERT_TRUE(wait_until([&] { return dlg->rows() == 3; }, 5000));
    EXPECT_EQ(begun.load(), 3);

    QElapsedTimer t;
    t.start();
    dlg->reject();
    // Closing must not wait for the running uploads.
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_EQ(dlg->rows(), 0);
    EXPECT_FALSE(dlg->running());
    EXPECT_FALSE(port_accepts(port));
    // The INI file is still absent after reject; it is written only by the delete below.
    EXPECT_FALSE(file_exists(ini));
    delete dlg;
    dlg = nullptr;
    EXPECT_EQ(iniGet("Path"), save);
    EXPECT_EQ(iniGet("AutoStart"), "0");
    // The sender threads are released and joined only after the window is gone, so their uploads
    // stay active throughout the close.
    quit = true;
    for (std::thread &s : senders)
        s.join();
}

}  // namespace
