// The save-directory dialog and its folder picker.
#include "app/PathOptDlg.h"
#include "app_test_util.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct PickerCall {
    QString title;
    QString initial;
};
// Each call to fake_picker appends one entry, and SetUp empties the vector, so g_calls[0] is
// always the first browse of the current test.
std::vector<PickerCall> g_calls;
// The value fake_picker hands back; the browse test clears it to act out a cancelled pick.
QString g_answer;

// Stands in for the folder dialog: it logs the title and the starting folder it was given, then
// returns g_answer without showing anything.
QString fake_picker(const QString &title, const QString &initial)
{
    g_calls.push_back({title, initial});
    return g_answer;
}

class PathOptDlgTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        g_answer.clear();
        // s_strLastFolder is static, so it would carry the last pick into the next test; clearing
        // it makes the first browse start from the current directory.
        CPathOptDlg::s_strLastFolder.clear();
        // With the hook set, CFolderDlg calls fake_picker instead of opening a modal dialog.
        CFolderDlg::s_pfnPickerHook = fake_picker;
    }
    // Resetting the hook lets RealPickerChoosesADirectory and the other suites reach the real
    // picker.
    void TearDown() override { CFolderDlg::s_pfnPickerHook = nullptr; }
    static QString edit(CPathOptDlg &dlg)
    {
        // The control with id 1002 is cast to QLineEdit and read as the path edit box.
        return static_cast<QLineEdit *>(dlg.GetDlgItem(1002))->text();
    }
    static void type(CPathOptDlg &dlg, const QString &text)
    {
        static_cast<QLineEdit *>(dlg.GetDlgItem(1002))->setText(text);
    }
};

TEST_F(PathOptDlgTest, Layout)
{
    CPathOptDlg dlg(QStringLiteral("请设置保存目录..."));
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("保存目录设置"));
    EXPECT_EQ(static_cast<QPushButton *>(dlg.GetDlgItem(IDOK))->text(), QStringLiteral("确定"));
    EXPECT_EQ(static_cast<QPushButton *>(dlg.GetDlgItem(IDCANCEL))->text(), QStringLiteral("取消"));
    EXPECT_EQ(static_cast<QPushButton *>(dlg.GetDlgItem(1003))->text(), QStringLiteral("浏览"));
    EXPECT_TRUE(static_cast<QPushButton *>(dlg.GetDlgItem(IDOK))->isDefault());
    // Edit box, Browse and the buttons lie inside the dialog, left to right.
    QRect e = dlg.GetDlgItem(1002)->geometry(), b = dlg.GetDlgItem(1003)->geometry();
    EXPECT_LT(e.right(), b.left());
    EXPECT_LE(b.right(), dlg.width());
    EXPECT_LE(dlg.GetDlgItem(IDCANCEL)->geometry().bottom(), dlg.height());
}

TEST_F(PathOptDlgTest, OkReturnsTheTextAsTyped)
{
    // The cases are the placeholder text, a plain path, a path with surrounding spaces and an
    // empty string; OK returns each one unchanged, with no trimming and no refusal of empty text.
    const QString cases[] = {QStringLiteral("请设置保存目录..."), QStringLiteral("/e/up"),
                             QStringLiteral(" /spaced/ "), QString()};
    for (const QString &typed : cases) {
        CPathOptDlg dlg(QStringLiteral("请设置保存目录..."));
        // After OnInitDialog the edit holds the constructor's path, which the next check confirms.
        dlg.OnInitDialog();
        EXPECT_EQ(edit(dlg), QStringLiteral("请设置保存目录..."));
        type(dlg, typed);
        dlg.OnBnClickedOk();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.GetPath(), typed);
    }
}

TEST_F(PathOptDlgTest, CancelEndsWithCancel)
{
    CPathOptDlg dlg(QStringLiteral("/a"));
    dlg.OnInitDialog();
    dlg.OnBnClickedCancel();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // After Cancel, GetPath returns an empty string even though the dialog was built with "/a".
    EXPECT_EQ(dlg.GetPath(), QString());
}

TEST_F(PathOptDlgTest, BrowseAddsTheSeparatorAndRemembersTheFolder)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

    CPathOptDlg dlg(QStringLiteral("/typed/elsewhere"));
    dlg.OnInitDialog();
    g_answer = QStringLiteral("/data/in");
    dlg.OnBnClickedBrowse();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].title, QStringLiteral("选择目录"));
    // The first browse opens at the current directory, whatever is typed.
    EXPECT_EQ(g_calls[0].initial, QString::fromLocal8Bit(cwd));
    // "/data/in" comes back as "/data/in/", in both the edit box and m_strPath.
    EXPECT_EQ(edit(dlg), QStringLiteral("/data/in/"));
    EXPECT_EQ(dlg.m_strPath, QStringLiteral("/data/in/"));

    // The next one opens at the folder chosen, without the separator.
    g_answer = QStringLiteral("/");
    // "/" already ends in a separator, so none is added and the edit shows "/".
    dlg.OnBnClickedBrowse();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].initial, QStringLiteral("/data/in"));
    EXPECT_EQ(edit(dlg), QStringLiteral("/"));

    // Cancelling the picker changes nothing.
    g_answer.clear();
    dlg.OnBnClickedBrowse();
    EXPECT_EQ(edit(dlg), QStringLiteral("/"));
    EXPECT_EQ(dlg.m_strPath, QStringLiteral("/"));
    // A cancelled pick leaves the remembered folder at "/", so the fourth call still starts there.
    g_answer = QStringLiteral("/x");
    dlg.OnBnClickedBrowse();
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[3].initial, QStringLiteral("/"));

    dlg.OnBnClickedOk();
    EXPECT_EQ(dlg.GetPath(), QStringLiteral("/x/"));
}

TEST_F(PathOptDlgTest, RealPickerChoosesADirectory)
{
    CFolderDlg::s_pfnPickerHook = nullptr;
    TempDir tmp;
    ASSERT_EQ(mkdir(tmp.sub("pick").c_str(), 0755), 0);
    // Presetting the remembered folder makes the real picker open inside the temporary directory.
    CPathOptDlg::s_strLastFolder = QString::fromStdString(tmp.sub("pick"));

    CPathOptDlg dlg{QString()};
    dlg.OnInitDialog();
    QString title, shownDir;
    bool readOnly = false, newFolderFound = false, newFolderShown = true;
    // The timer fires inside the picker's modal loop and inspects it there. If no QFileDialog is
    // the active modal widget, it returns early, and the checks below then fail on their default
    // values.
    QTimer::singleShot(50, [&] {
        auto *picker = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!picker)
            return;
        title = picker->windowTitle();
        shownDir = picker->directory().absolutePath();
        readOnly = picker->testOption(QFileDialog::ReadOnly);
        QWidget *newFolder = picker->findChild<QWidget *>(QStringLiteral("newFolderButton"));
        newFolderFound = newFolder != nullptr;
        newFolderShown = newFolder && newFolder->isVisible();
        // Accepting closes the picker with the directory it is showing as the result.
        static_cast<QDialog *>(picker)->accept();
    });
    dlg.OnBnClickedBrowse();
    EXPECT_EQ(title, QStringLiteral("选择目录"));
    EXPECT_TRUE(readOnly);
    EXPECT_TRUE(newFolderFound);
    EXPECT_FALSE(newFolderShown);
    EXPECT_EQ(shownDir, QString::fromStdString(tmp.sub("pick")));
    // The chosen directory comes back with a trailing "/".
    EXPECT_EQ(edit(dlg), QString::fromStdString(tmp.sub("pick") + "/"));
}

}  // namespace
