// The About box: program name, version and build date.
#pragma once

#include "app/DlgUtil.h"

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget *parent = nullptr);

    int DoModal();
    BOOL OnInitDialog();
    void DoDataExchange();
    // Control by identifier (1 the OK button, 1008 the build time).
    QWidget *GetDlgItem(int id) const;
    // The build date as "Sep  8 2020".
    static QString BuildDate();

    QString m_strBuildTime;

private:
    QLabel *m_pIcon = nullptr;
    QLabel *m_pVersion = nullptr;
    QLabel *m_pBuildTime = nullptr;
    QPushButton *m_pOk = nullptr;
};
