// The save-directory dialog (one edit box and a Browse button) and the folder
// picker it opens.
#pragma once

#include "app/DlgUtil.h"

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;
class QLabel;

// A thin wrapper over the directory picker.
class CFolderDlg {
public:
    CFolderDlg(int bNoNewFolderButton, const QString &strInitialFolder, QWidget *pParentWnd);
    virtual ~CFolderDlg();

    // IDOK when a folder was chosen, IDCANCEL otherwise.
    virtual int DoModal();
    void SetTitle(const QString &title) { m_strTitle = title; }
    QString GetPath() const { return m_strFolderPath; }

    // The folder the picker opens at; every construction sets it.
    static QString s_strInitialFolder;
    // Runs instead of the picker when set (tests): gets the title and the
    // initial folder, returns the chosen folder or an empty string.
    static QString (*s_pfnPickerHook)(const QString &title, const QString &initialFolder);

    int m_bNoNewFolderButton;
    QWidget *m_pParentWnd;
    QString m_strTitle;
    QString m_strFolderPath;
};

class CPathOptDlg : public QDialog {
public:
    CPathOptDlg(QString strInitialPath, QWidget *pParent = nullptr);

    int DoModal();
    BOOL OnInitDialog();
    QString GetPath() const { return m_strPath; }
    // Moves text between the edit box and m_strEditPath.
    void UpdateData(BOOL bSaveAndValidate);
    // Control by identifier: 1 OK, 2 Cancel, 1002 the edit box, 1003 Browse.
    QWidget *GetDlgItem(int id) const;

    void OnBnClickedOk();
    void OnBnClickedCancel();
    void OnBnClickedBrowse();

    // The folder of the last successful browse, for the whole process.
    static QString s_strLastFolder;

    QString m_strPath;
    QString m_strEditPath;

private:
    QPushButton *m_pOk = nullptr;
    QPushButton *m_pCancel = nullptr;
    QLabel *m_pLabel = nullptr;
    QLineEdit *m_pEdit = nullptr;
    QPushButton *m_pBrowse = nullptr;
};
