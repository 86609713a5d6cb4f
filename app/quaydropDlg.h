// The main window: save directory, Run/Stop of the reception service, the
// list of uploads in progress with their rates, and the two check boxes.
#pragma once

#include "app/DlgUtil.h"
#include "app/ReportCtrl.h"
#include "base/pjlib.h"

#include <QByteArray>
#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QString>
#include <atomic>
#include <map>

class QCheckBox;
class QSocketNotifier;
class QPushButton;
class QLabel;

constexpr unsigned AUTO_RUN_TIMER_ID = 160;
constexpr unsigned IDM_ABOUTBOX = 0x10;

// One reception event as the window handles it. The connection thread that
// raised it does not wait: it queues a record with its own copy of the name
// and the rate, and the stop generation it was raised in, and wakes the
// window, which handles the queue on its own thread (see ui_recv_event_cb).
struct recv_event_msg {
    QByteArray name;  // narrow encoding, as the service reports it
    int event = 0;
    pj_uint32_t data = 0;  // the rate, bytes per second
    unsigned generation = 0;
};

// Switched by Run (1) and every stop (0); while 0, log lines are dropped.
extern std::atomic<int> g_bDebugOutput;
// 1 from the start of a stop until the next Run: events are dropped.
extern std::atomic<int> g_bStopping;
// Counts stops; an event raised before a stop began never reaches the list.
extern std::atomic<unsigned> g_nStopGeneration;

// The log writer installed in the runtime layer.
void debug_log_writer(int level, const char *data, int len);
// The reception service's event callback.
int ui_recv_event_cb(const char *name, int event, const pj_uint32_t *data, void *user_data);

class CquaydropDlg : public QDialog {
public:
    explicit CquaydropDlg(QWidget *pParent = nullptr);
    ~CquaydropDlg() override;

    int DoModal();
    BOOL OnInitDialog();
    void DoDataExchange(BOOL bSaveAndValidate);
    void UpdateData(BOOL bSaveAndValidate) { DoDataExchange(bSaveAndValidate); }
    // Control by identifier: 1000 Set, 1001 path label, 1004 Run, 1005 Stop,
    // 1006 the list, 1009 and 1010 the check boxes.
    QWidget *GetDlgItem(int id) const;

    BOOL InitLibrary();
    void OnDestroy();
    BOOL LoadSettings();
    BOOL LoadLegacyPath();
    BOOL SaveSettings();
    BOOL ApplySavePath();
    BOOL SetAutorun(const QString &strExePath);
    BOOL RemoveAutorun(const QString &strValueName);
    void ShowSystemError(int code, const QString &caption);

    void OnBnClickedSet();
    void OnBnClickedRun();
    void OnBnClickedStop();
    void OnBnClickedCancel();
    void OnBnClickedAutoRun();
    void OnBnClickedAutoStartup();
    void OnSysCommand(unsigned nID);
    void OnTimer(unsigned nIDEvent);
    int OnRecvEvent(const recv_event_msg *msg);

    static bool PathExists(const QString &path);
    // Rate text of the list: unsigned bytes per second.
    static QString RateText(pj_uint32_t rate);

    // Hooks for tests and the screenshot script: the service's ports (0 keeps
    // the fixed ones), the executable path the settings are found by, and
    // whether the window opens restored instead of minimised.
    static void SetServicePorts(pj_uint16_t port, pj_uint16_t ctrlPort);
    static void SetExePathOverride(const QString &path);
    static void SetOpenRestored(bool restored);

    // The Cancel command (close button, Alt+F4): stops, then ends the dialog.
    void reject() override;

    CStaticEllipsis *m_staticPath = nullptr;
    pj_caching_pool m_cachingPool{};
    pj_pool_t *m_pAppPool = nullptr;
    CReportCtrl *m_listFiles = nullptr;
    CImageList m_imageList;
    QString m_strSavePath;
    QString m_strIniPath;
    QString m_strExePath;
    BOOL m_bAutoRun = FALSE;
    BOOL m_bAutoStartup = FALSE;

protected:
    // Every message box of the window goes through here; owner is null for
    // the boxes shown without owner window.
    virtual int ShowMessageBox(QWidget *owner, const QString &text, const QString &caption,
                               QMessageBox::Icon icon);
    // Runs the save-directory dialog; returns IDOK with *path set, or IDCANCEL.
    virtual int RunPathOptDlg(const QString &initialPath, QString *path);
    virtual void RunAboutDlg();

    void timerEvent(QTimerEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool PreTranslateMessage(QEvent *event);

private:
    // Takes the queued reception events and hands the current ones on.
    void OnRecvWakeup();
    QString IniPathFor(const QString &exePath) const;
    void IniWrite(const char *key, const QString &value);

    QPushButton *m_btnSet = nullptr;
    QLabel *m_labelCaption = nullptr;
    QPushButton *m_btnRun = nullptr;
    QPushButton *m_btnStop = nullptr;
    QCheckBox *m_chkAutoRun = nullptr;
    QCheckBox *m_chkAutoStartup = nullptr;
    std::map<int, QWidget *> m_mapControls;
    QSocketNotifier *m_pRecvNotifier = nullptr;
    int m_nAutoRunTimer = 0;
    bool m_bOpened = false;
    bool m_bDestroyed = false;
};
