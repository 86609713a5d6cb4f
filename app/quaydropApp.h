// The application object: runs the main window as a modal dialog.
#pragma once

#include "app/DlgUtil.h"

#include <QApplication>

class QWidget;

class CquaydropApp : public QApplication {
public:
    CquaydropApp(int &argc, char **argv);
    // Runs the main window; always FALSE: the program ends with the window.
    BOOL InitInstance();

    QWidget *m_pMainWnd = nullptr;
};
