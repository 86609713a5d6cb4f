/*
 * Runs the save-directory dialog and the folder picker behind its Browse button. CPathOptDlg
 * mirrors its edit box in m_strEditPath through UpdateData, fills the box in OnInitDialog and
 * copies it to m_strPath on OK. Browse opens a CFolderDlg at the last browsed folder. That picker
 * either calls the test hook or shows a non-native directory dialog, and the chosen folder is
 * written back into both strings and the edit box.
 */
#include "app/PathOptDlg.h"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <unistd.h>

QString CFolderDlg::s_strInitialFolder;
QString (*CFolderDlg::s_pfnPickerHook)(const QString &, const QString &) = nullptr;
QString CPathOptDlg::s_strLastFolder;

CFolderDlg::CFolderDlg(int bNoNewFolderButton, const QString &strInitialFolder, QWidget *pParentWnd)
    : m_bNoNewFolderButton(bNoNewFolderButton), m_pParentWnd(pParentWnd)
{
    // The initial folder is static, so each construction replaces it for every picker; an empty
    // one falls back to the current working directory and stays empty if getcwd fails.
    s_strInitialFolder = strInitialFolder;
    if (s_strInitialFolder.isEmpty()) {
        char buf[4096];
        if (getcwd(buf, sizeof buf))
            s_strInitialFolder = QString::fromLocal8Bit(buf);
    }
}

CFolderDlg::~CFolderDlg() = default;

int CFolderDlg::DoModal()
{
    m_strFolderPath.clear();
    QString chosen;
    if (s_pfnPickerHook) {
        chosen = s_pfnPickerHook(m_strTitle, s_strInitialFolder);
    } else {
        QFileDialog picker(m_pParentWnd, m_strTitle);
        picker.setFileMode(QFileDialog::Directory);
        picker.setAcceptMode(QFileDialog::AcceptOpen);
        QFileDialog::Options opts = QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog;
        // A read-only model disables the picker's new-folder button; the
        // button itself is hidden too where the picker has one.
        if (m_bNoNewFolderButton)
            opts |= QFileDialog::ReadOnly;
        picker.setOptions(opts);
        // The button is looked up by object name, which only the non-native dialog requested above
        // provides; when no such child exists, nothing is hidden.
        if (m_bNoNewFolderButton) {
            if (QWidget *button = picker.findChild<QWidget *>(QStringLiteral("newFolderButton")))
                button->hide();
        }
        if (!s_strInitialFolder.isEmpty())
            picker.setDirectory(s_strInitialFolder);
        if (picker.exec() == QDialog::Accepted && !picker.selectedFiles().isEmpty())
            chosen = picker.selectedFiles().constFirst();
    }
    // The picker names a folder without a trailing separator, roots aside.
    while (chosen.size() > 1 && chosen.endsWith(u'/'))
        chosen.chop(1);
    // After trimming, "/data/in//" is stored as "/data/in" and "/" stays "/"; an empty choice
    // makes DoModal return IDCANCEL.
    m_strFolderPath = chosen;
    return m_strFolderPath.isEmpty() ? IDCANCEL : IDOK;
}

CPathOptDlg::CPathOptDlg(QString strInitialPath, QWidget *pParent)
    : QDialog(pParent), m_strEditPath(std::move(strInitialPath))
{
    setWindowTitle(QStringLiteral("保存目录设置"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);

    m_pOk = new QPushButton(QStringLiteral("确定"), this);
    m_pOk->setDefault(true);
    PlaceControl(m_pOk, 76, 69, 50, 14);
    m_pCancel = new QPushButton(QStringLiteral("取消"), this);
    m_pCancel->setAutoDefault(false);
    PlaceControl(m_pCancel, 178, 69, 50, 14);
    m_pLabel = new QLabel(QStringLiteral("目录"), this);
    PlaceControl(m_pLabel, 14, 23, 17, 8);
    m_pEdit = new QLineEdit(this);
    PlaceControl(m_pEdit, 37, 20, 233, 14);
    m_pBrowse = new QPushButton(QStringLiteral("浏览"), this);
    m_pBrowse->setAutoDefault(false);
    PlaceControl(m_pBrowse, 277, 20, 29, 14);

    // The label sits on the edit box's text line.
    QRect lr = m_pLabel->geometry();
    // Centring twice is needed because growing the height to the label's size hint moves its
    // centre; the second move puts the taller box back on the edit box's middle line.
    lr.moveCenter(QPoint(lr.center().x(), m_pEdit->geometry().center().y()));
    lr.setHeight(qMax(lr.height(), m_pLabel->sizeHint().height()));
    lr.moveCenter(QPoint(lr.center().x(), m_pEdit->geometry().center().y()));
    m_pLabel->setGeometry(lr);

    setFixedSize(MapDialogRect(font(), 0, 0, 327, 100).size());

    connect(m_pOk, &QPushButton::clicked, this, [this] { OnBnClickedOk(); });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { OnBnClickedCancel(); });
    connect(m_pBrowse, &QPushButton::clicked, this, [this] { OnBnClickedBrowse(); });
}

QWidget *CPathOptDlg::GetDlgItem(int id) const
{
    switch (id) {
    case IDOK: return m_pOk;
    case IDCANCEL: return m_pCancel;
    case 1002: return m_pEdit;
    case 1003: return m_pBrowse;
    default: return nullptr;
    }
}

void CPathOptDlg::UpdateData(BOOL bSaveAndValidate)
{
    if (bSaveAndValidate)
        m_strEditPath = m_pEdit->text();
    else
        m_pEdit->setText(m_strEditPath);
}

BOOL CPathOptDlg::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

int CPathOptDlg::DoModal()
{
    OnInitDialog();
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

// Reads the edit box into m_strEditPath and publishes it as m_strPath, the value GetPath returns
// after IDOK.
void CPathOptDlg::OnBnClickedOk()
{
    UpdateData(TRUE);
    m_strPath = m_strEditPath;
    UpdateData(TRUE);
    accept();
}

void CPathOptDlg::OnBnClickedCancel()
{
    reject();
}

// A cancelled picker leaves the last folder and both strings untouched. A chosen folder gets one
// trailing separator before it is pushed into the edit box, so "/data/in" is shown as "/data/in/"
// and "/" stays "/".
void CPathOptDlg::OnBnClickedBrowse()
{
    CFolderDlg dlg(1, s_strLastFolder, this);
    dlg.SetTitle(QStringLiteral("选择目录"));
    if (dlg.DoModal() == IDCANCEL)
        return;
    s_strLastFolder = dlg.GetPath();

    QString path = s_strLastFolder;
    if (!path.endsWith(u'/'))
        path += u'/';
    fprintf(stderr, "select dir:%s\n", path.toLocal8Bit().constData());
    m_strPath = path;
    m_strEditPath = path;
    UpdateData(FALSE);
}
