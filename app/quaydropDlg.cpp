/*
 * Runs the main upload-server window. It loads and saves its settings in an ini file, starts and
 * stops the receiving library, and lists the files being received with their transfer rates.
 * Connection threads report through ui_recv_event_cb, which tags each event with the current stop
 * generation, queues it under a mutex and writes one byte to a non-blocking pipe. A
 * QSocketNotifier on that pipe calls OnRecvWakeup on the window's thread, which drops events from
 * before the last stop and applies the rest to the list. OnInitDialog must run first, since it
 * opens the pipe, registers the window, sets up the library and loads settings; OnDestroy tears
 * the library down and saves.
 */
#include "app/quaydropDlg.h"

#include "app/AboutDlg.h"
#include "app/PathOptDlg.h"
#include "app/wav_worker.h"
#include "platform/autostart.h"
#include "platform/ini.h"
#include "recv/recv_file.h"
#include "util/text_conv.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>
#include <cerrno>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Enables debug_log_writer; Run sets it and Stop clears it.
std::atomic<int> g_bDebugOutput{1};
// Set from the start of a stop until the next Run; while it is set, the callback queues nothing
// and the window applies nothing.
std::atomic<int> g_bStopping{0};
// Raised by each stop, so events queued under an earlier value are dropped by OnRecvWakeup.
std::atomic<unsigned> g_nStopGeneration{0};
// The open main window; null while there is none.
static std::atomic<CquaydropDlg *> g_hMainDlg{nullptr};

// Events on their way from connection threads to the window. Connection
// threads append under the lock and write one byte to the pipe when the
// window has not been woken yet; the window drains the pipe, then the queue.
struct recv_event_queue {
    std::mutex lock;
    std::deque<recv_event_msg> items;
    // True from the first queued event until the window swaps the queue out, so a burst of events
    // writes only one byte to the pipe.
    bool wake_pending = false;
    // Read and write ends of the wake-up pipe; both are -1 when the pipe could not be made.
    int fds[2] = {-1, -1};
};
static recv_event_queue g_recvQueue;
static std::once_flag g_recvPipeOnce;

static void recv_queue_open_pipe()
{
    // call_once makes the pipe once per process even if several windows initialise; a failed pipe2
    // leaves both ends at -1, and the window then gets no notifier.
    std::call_once(g_recvPipeOnce, [] {
        if (pipe2(g_recvQueue.fds, O_CLOEXEC | O_NONBLOCK) != 0)
            g_recvQueue.fds[0] = g_recvQueue.fds[1] = -1;
    });
}

// A service port of 0 makes Run use the library's default ports.
static pj_uint16_t s_nServicePort = 0;
static pj_uint16_t s_nCtrlPort = 0;
static QString s_strExePathOverride;
static bool s_bOpenRestored = false;

static const char SECTION[] = "Base";
static const char AUTORUN_NAME[] = AUTOSTART_ENTRY_NAME;
// Longest save directory the window uses, in characters and in bytes.
static const int MAX_PATH_CHARS = 259;

void debug_log_writer(int level, const char *data, int len)
{
    (void)level;
    (void)len;
    // Level and length are ignored. The text is read up to its terminator, widened into 256 units,
    // converted back with unicode_to_ansi_gpk into at most 1024 bytes and written to stderr.
    if (g_bDebugOutput.load() == 0 || data == nullptr)
        return;
    char16_t wide[256];
    ansi_to_unicode(data, (int)strlen(data), wide, 256);
    int n = 0;
    while (wide[n])
        ++n;
    char narrow[1024];
    unicode_to_ansi_gpk(wide, n, narrow, sizeof narrow);
    fputs(narrow, stderr);
}

// Runs on connection threads. It returns -1 when no window is registered and 0 otherwise,
// including for events dropped during a stop; a null name becomes empty and a null data pointer
// becomes 0.
int ui_recv_event_cb(const char *name, int event, const pj_uint32_t *data, void *user_data)
{
    (void)user_data;
    CquaydropDlg *dlg = g_hMainDlg.load();
    if (dlg == nullptr)
        return -1;
    // The generation is read before the stopping flag: a stop sets the flag
    // first, so an event that passes the flag carries the generation of a
    // run the window has not stopped yet, or an older one it will drop.
    unsigned generation = g_nStopGeneration.load();
    if (g_bStopping.load() != 0)
        return 0;
    recv_event_msg msg;
    msg.name = QByteArray(name ? name : "");
    msg.event = event;
    msg.data = data ? *data : 0;
    msg.generation = generation;
    bool wake;
    {
        std::lock_guard<std::mutex> lk(g_recvQueue.lock);
        g_recvQueue.items.push_back(std::move(msg));
        wake = !g_recvQueue.wake_pending;
        g_recvQueue.wake_pending = true;
    }
    // Only the writer that set wake_pending writes, retrying when a signal interrupts it; because
    // the pipe is non-blocking, a full buffer fails instead of waiting.
    if (wake && g_recvQueue.fds[1] >= 0) {
        // A full pipe already holds a wake-up.
        ssize_t n;
        do {
            n = write(g_recvQueue.fds[1], "e", 1);
        } while (n < 0 && errno == EINTR);
    }
    return 0;
}

void CquaydropDlg::SetServicePorts(pj_uint16_t port, pj_uint16_t ctrlPort)
{
    s_nServicePort = port;
    s_nCtrlPort = ctrlPort;
}

void CquaydropDlg::SetExePathOverride(const QString &path)
{
    s_strExePathOverride = path;
}

void CquaydropDlg::SetOpenRestored(bool restored)
{
    s_bOpenRestored = restored;
}

// Builds the controls in dialog units and maps them to identifiers for GetDlgItem; no setting,
// library or pipe is touched until OnInitDialog.
CquaydropDlg::CquaydropDlg(QWidget *pParent) : QDialog(pParent)
{
    setWindowTitle(QStringLiteral("自动上传服务器"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(AppIcon());

    m_btnSet = new QPushButton(QStringLiteral("设置"), this);
    PlaceControl(m_btnSet, 278, 50, 57, 14);
    m_labelCaption = new QLabel(QStringLiteral("保存目录"), this);
    m_labelCaption->setTextFormat(Qt::PlainText);
    PlaceControl(m_labelCaption, 16, 51, 32, 8);
    m_staticPath = new CStaticEllipsis(this);
    m_staticPath->setText(QStringLiteral("静态"));
    PlaceControl(m_staticPath, 54, 51, 219, 12);
    m_btnRun = new QPushButton(QStringLiteral("运行"), this);
    PlaceControl(m_btnRun, 101, 12, 50, 14);
    m_btnStop = new QPushButton(QStringLiteral("停止"), this);
    PlaceControl(m_btnStop, 183, 12, 50, 14);
    m_listFiles = new CReportCtrl(this);
    PlaceControl(m_listFiles, 5, 86, 350, 126);
    m_chkAutoRun = new QCheckBox(QStringLiteral("自动运行"), this);
    PlaceControl(m_chkAutoRun, 278, 15, 48, 10);
    m_chkAutoStartup = new QCheckBox(QStringLiteral("系统开机自启动"), this);
    PlaceControl(m_chkAutoStartup, 278, 27, 72, 10);

    // The caption of the path label shares its text line.
    QRect cr = m_labelCaption->geometry();
    cr.setHeight(m_staticPath->height());
    cr.moveTop(m_staticPath->y());
    m_labelCaption->setGeometry(cr);
    m_labelCaption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    // None of the three buttons is a default button, so Enter cannot press one; eventFilter also
    // swallows Enter itself.
    for (QPushButton *b : {m_btnSet, m_btnRun, m_btnStop}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    m_mapControls = {{1000, m_btnSet},   {1001, m_staticPath},   {1004, m_btnRun},
                     {1005, m_btnStop},  {1006, m_listFiles},    {1009, m_chkAutoRun},
                     {1010, m_chkAutoStartup}};

    connect(m_btnSet, &QPushButton::clicked, this, [this] { OnBnClickedSet(); });
    connect(m_btnRun, &QPushButton::clicked, this, [this] { OnBnClickedRun(); });
    connect(m_btnStop, &QPushButton::clicked, this, [this] { OnBnClickedStop(); });
    connect(m_chkAutoRun, &QCheckBox::clicked, this, [this] { OnBnClickedAutoRun(); });
    connect(m_chkAutoStartup, &QCheckBox::clicked, this, [this] { OnBnClickedAutoStartup(); });

    setFixedSize(MapDialogRect(font(), 0, 0, 359, 217).size());
}

CquaydropDlg::~CquaydropDlg()
{
    // The window only ends through a stop; make sure of it so that no
    // connection thread can post to a window that is going away.
    if (m_bOpened && !m_btnRun->isEnabled())
        OnBnClickedStop();
    // OnDestroy is guarded by m_bOpened and m_bDestroyed, so its teardown and save run at most
    // once for an opened window.
    OnDestroy();
    CquaydropDlg *self = this;
    // The registration is cleared only if this window is still the registered one; the queue is
    // then emptied under its lock, so no event of this window outlives it.
    if (g_hMainDlg.compare_exchange_strong(self, nullptr)) {
        std::lock_guard<std::mutex> lk(g_recvQueue.lock);
        g_recvQueue.items.clear();
    }
}

QWidget *CquaydropDlg::GetDlgItem(int id) const
{
    auto it = m_mapControls.find(id);
    return it == m_mapControls.end() ? nullptr : it->second;
}

void CquaydropDlg::DoDataExchange(BOOL bSaveAndValidate)
{
    if (bSaveAndValidate) {
        m_bAutoRun = m_chkAutoRun->isChecked() ? TRUE : FALSE;
        m_bAutoStartup = m_chkAutoStartup->isChecked() ? TRUE : FALSE;
    } else {
        m_chkAutoRun->setChecked(m_bAutoRun != FALSE);
        m_chkAutoStartup->setChecked(m_bAutoStartup != FALSE);
    }
}

int CquaydropDlg::DoModal()
{
    OnInitDialog();
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // Centres the window on the primary screen's available area before its event loop runs.
        move(area.center() - rect().center());
    }
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

// config_file.ini lies beside the executable; when that directory cannot
// take it, in the user's configuration directory.
QString CquaydropDlg::IniPathFor(const QString &exePath) const
{
    // For "/opt/q/bin/quaydrop" the file is "/opt/q/bin/config_file.ini". For "/quaydrop" the
    // directory is "/" and the result is "/config_file.ini". A path without a separator, or a
    // directory the user cannot write and enter, falls through to the configuration directory.
    int slash = exePath.lastIndexOf(u'/');
    QString dir = slash >= 0 ? exePath.left(slash) : QString();
    if (slash == 0)
        dir = QStringLiteral("/");
    if (!dir.isEmpty() && access(QFile::encodeName(dir).constData(), W_OK | X_OK) == 0)
        return (dir == QStringLiteral("/") ? QString() : dir) + QStringLiteral("/config_file.ini");

    // An unset or relative XDG_CONFIG_HOME is replaced by $HOME/.config. The quaydrop subdirectory
    // is created if missing, and any failure there is left to the later ini write.
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (!base.startsWith(u'/'))
        base = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.config");
    QString conf = base + QStringLiteral("/quaydrop");
    QDir().mkpath(conf);
    return conf + QStringLiteral("/config_file.ini");
}

BOOL CquaydropDlg::OnInitDialog()
{
    // The dialog's own data exchange: both boxes clear.
    DoDataExchange(FALSE);

    // Linux window managers have no system menu to extend: the About entry
    // is in the window's context menu (contextMenuEvent).
    setWindowIcon(AppIcon());

    // The window starts minimised unless --show or QUAYDROP_SHOW=1 asked for it restored through
    // SetOpenRestored.
    if (!s_bOpenRestored)
        setWindowState(windowState() | Qt::WindowMinimized);

    // The executable path comes from SetExePathOverride first, then Qt, then /proc/self/exe; it
    // decides where the ini file lives and what autostart registers.
    m_strExePath = s_strExePathOverride;
    if (m_strExePath.isEmpty())
        m_strExePath = QCoreApplication::applicationFilePath();
    if (m_strExePath.isEmpty()) {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0)
            m_strExePath = QString::fromLocal8Bit(buf, (int)n);
    }
    m_strIniPath = IniPathFor(m_strExePath);

    recv_queue_open_pipe();
    // The notifier is made once, and only when the pipe exists, so a second OnInitDialog does not
    // double the wake-ups.
    if (g_recvQueue.fds[0] >= 0 && m_pRecvNotifier == nullptr) {
        m_pRecvNotifier = new QSocketNotifier(g_recvQueue.fds[0], QSocketNotifier::Read, this);
        connect(m_pRecvNotifier, &QSocketNotifier::activated, this, [this] { OnRecvWakeup(); });
    }
    // From here on ui_recv_event_cb queues events for this window.
    g_hMainDlg.store(this);
    m_bOpened = true;

    // The image list only sets a 32-pixel minimum row height; its width plays no part.
    m_imageList.Create(1, 32, 0, 6, 6);
    // Two centred columns, 420 and 80 pixels wide, hold the file name and its transfer rate
    // written by OnRecvEvent.
    m_listFiles->SetColumnHeader(QStringLiteral("文 件,420,1;传输速率,80,1"));
    m_listFiles->SetGridLines(TRUE);
    m_listFiles->SetImageList(&m_imageList);

    m_staticPath->setText(QStringLiteral("请设置保存目录..."));

    // The library must be set up before LoadSettings, which hands it the device charset. A saved
    // path replaces the placeholder text; otherwise the legacy file may supply one. ApplySavePath
    // then starts the worker from the label's text.
    InitLibrary();
    LoadSettings();
    if (!m_strSavePath.isEmpty())
        m_staticPath->setText(m_strSavePath);
    else
        LoadLegacyPath();
    ApplySavePath();

    recv_file_set_event_cb(nullptr, ui_recv_event_cb);

    // With AutoRun saved on, a one-second timer tries Run once the window is up.
    if (m_bAutoRun)
        m_nAutoRunTimer = startTimer(1000);

    // Pushes the loaded AutoRun and AutoSystemStartup values into the check boxes.
    DoDataExchange(FALSE);
    qApp->installEventFilter(this);
    return TRUE;
}

BOOL CquaydropDlg::InitLibrary()
{
    // Returns 0 when the 4000-byte pool cannot be made, leaving the caching pool initialised and
    // the log hook not installed.
    pj_init();
    pj_caching_pool_init(&m_cachingPool, &pj_pool_factory_default_policy, 0);
    m_pAppPool = pj_pool_create(&m_cachingPool.factory, "app", 4000, 4000, nullptr);
    if (m_pAppPool == nullptr)
        return 0;
    pj_log_set_log_func(debug_log_writer);
    return 1;
}

void CquaydropDlg::OnDestroy()
{
    // Does nothing for a window that never opened or was already destroyed. Settings are saved
    // after the library shuts down; SaveSettings first reads the check boxes into the members.
    if (!m_bOpened || m_bDestroyed)
        return;
    m_bDestroyed = true;
    qApp->removeEventFilter(this);
    if (m_pAppPool) {
        pj_pool_release(m_pAppPool);
        m_pAppPool = nullptr;
    }
    pj_caching_pool_destroy(&m_cachingPool);
    pj_shutdown();
    SaveSettings();
}

static std::string ini_string(const QString &path, const char *key)
{
    return ini_get_string(QFile::encodeName(path).toStdString(), SECTION, key, std::string());
}

void CquaydropDlg::IniWrite(const char *key, const QString &value)
{
    // A failed write is silent: the next start reads what the file held.
    ini_write_string(QFile::encodeName(m_strIniPath).toStdString(), SECTION, key,
                     value.toUtf8().toStdString());
}

BOOL CquaydropDlg::LoadSettings()
{
    // A saved path is cut to 259 characters; an empty or missing value keeps the current
    // m_strSavePath.
    QString path = QString::fromUtf8(ini_string(m_strIniPath, "Path")).left(MAX_PATH_CHARS);
    if (!path.isEmpty())
        m_strSavePath = path;

    QString text = QString::fromUtf8(ini_string(m_strIniPath, "AutoStart")).left(31);
    // Any non-zero number turns the option on: "2" is on, "0" and "off" are off, and a missing key
    // keeps the default.
    if (!text.isEmpty())
        m_bAutoRun = ParseDecimal(text) != 0 ? TRUE : FALSE;
    text = QString::fromUtf8(ini_string(m_strIniPath, "AutoSystemStartup")).left(31);
    if (!text.isEmpty())
        m_bAutoStartup = ParseDecimal(text) != 0 ? TRUE : FALSE;

    // The encoding of names that devices send in their own code page.
    std::string charset = ini_string(m_strIniPath, "DeviceCharset");
    // An empty value passes null to the library; a value the library rejects is only logged.
    if (recv_file_set_device_charset(charset.empty() ? nullptr : charset.c_str()) != PJ_SUCCESS)
        PJ_LOG(2, ("quaydropDlg", "DeviceCharset %s is unknown, names stay UTF-8",
                   charset.c_str()));
    return 1;
}

BOOL CquaydropDlg::LoadLegacyPath()
{
    // The legacy file is opened relative to the current working directory. One read of at most 259
    // bytes is kept up to the first NUL, and a missing or unreadable file leaves the label
    // unchanged.
    int fd = ::open("config_file.cfg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[MAX_PATH_CHARS + 1];
    ssize_t got;
    do {
        got = read(fd, buf, MAX_PATH_CHARS);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        ::close(fd);
        return 0;
    }
    int len = 0;
    while (len < got && buf[len] != '\0')
        ++len;
    char16_t wide[MAX_PATH_CHARS + 1];
    ansi_to_unicode(buf, len, wide, MAX_PATH_CHARS + 1);
    QString path = QString::fromUtf16(wide);
    m_staticPath->setText(path);
    m_strSavePath = path;
    ::close(fd);
    return 1;
}

BOOL CquaydropDlg::SaveSettings()
{
    // The check boxes are read first, so the saved flags match what the window shows; an empty
    // save path is not written, so an older one stays in the file.
    DoDataExchange(TRUE);
    if (!m_strSavePath.isEmpty())
        IniWrite("Path", m_strSavePath);
    IniWrite("AutoStart", m_bAutoRun ? QStringLiteral("1") : QStringLiteral("0"));
    IniWrite("AutoSystemStartup", m_bAutoStartup ? QStringLiteral("1") : QStringLiteral("0"));
    return 1;
}

bool CquaydropDlg::PathExists(const QString &path)
{
    if (path.isEmpty())
        return false;
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0;
}

BOOL CquaydropDlg::ApplySavePath()
{
    // The narrow copy is made before the trailing separator is trimmed. The save root therefore
    // gets the label text as shown, while the WAV worker gets "/data/in" for "/data/in/". An empty
    // or nonexistent path starts nothing, and the result is 1 in every case.
    QString text = m_staticPath->text().left(MAX_PATH_CHARS);
    char ansi[MAX_PATH_CHARS + 1];
    unicode_to_ansi_gpk(reinterpret_cast<const char16_t *>(text.utf16()), (int)text.size(), ansi,
                        sizeof ansi);
    if (text.isEmpty())
        return 1;
    // The root directory keeps its only separator.
    if (text.size() > 1 && text.endsWith(u'/'))
        text.chop(1);
    if (!PathExists(text))
        return 1;
    wav_worker_start(reinterpret_cast<const char16_t *>(text.utf16()));
    recv_file_set_save_root(ansi);
    return 1;
}

// The comparisons are strict and the results truncated: exactly 1048576 B/s shows as "1024 KB/s",
// 3000000 as "2 MB/s" and 1500 as "1 KB/s".
QString CquaydropDlg::RateText(pj_uint32_t rate)
{
    if (rate > 1048576u)
        return QStringLiteral("%1 MB/s").arg(rate / 1048576u);
    if (rate > 1024u)
        return QStringLiteral("%1 KB/s").arg(rate / 1024u);
    return QStringLiteral("%1 B/s").arg(rate);
}

void CquaydropDlg::OnBnClickedRun()
{
    // Both flags are reset before the library starts, so events from the new run are queued and
    // logged.
    g_bDebugOutput.store(1);
    g_bStopping.store(0);
    // Ports from --ports or QUAYDROP_PORTS replace the library defaults; a control port of 0 is
    // passed on as given.
    if (s_nServicePort != 0)
        recv_file_start_ports(&m_cachingPool.factory, nullptr, s_nServicePort, s_nCtrlPort);
    else
        recv_file_start(&m_cachingPool.factory, nullptr);
    // A disabled Run button is how the window marks a running server; Set, the timer and the
    // destructor all test it.
    m_btnRun->setEnabled(false);
}

void CquaydropDlg::OnBnClickedStop()
{
    // The stop flag and the new generation are published before recv_file_stop. The 20 ms pause
    // gives callbacks already past the flag check a moment to finish queueing, and the list is
    // emptied last.
    g_bDebugOutput.store(0);
    g_bStopping.store(1);
    g_nStopGeneration.fetch_add(1);
    QThread::msleep(20);
    // Connection threads never wait for this thread, so the stop cannot hang
    // on one of them; what they posted meanwhile is dropped by generation.
    recv_file_stop();
    m_btnRun->setEnabled(true);
    m_listFiles->DeleteAllItems(ROW_ALL);
}

// Stops the server before the base reject ends exec; reject is routed here, so closing the window
// always stops first.
void CquaydropDlg::OnBnClickedCancel()
{
    OnBnClickedStop();
    QDialog::reject();
}

void CquaydropDlg::reject()
{
    OnBnClickedCancel();
}

// Enter and Escape neither press a button nor close the window.
bool CquaydropDlg::PreTranslateMessage(QEvent *event)
{
    // Only presses and releases of Return, Enter and Escape are consumed.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
           key->key() == Qt::Key_Escape;
}

bool CquaydropDlg::eventFilter(QObject *watched, QEvent *event)
{
    // The filter is installed on the whole application, so it tests each widget's top-level
    // window; dialogs opened from here are their own windows and keep Enter and Escape.
    if (watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == this &&
        PreTranslateMessage(event))
        return true;
    return QDialog::eventFilter(watched, event);
}

int CquaydropDlg::ShowMessageBox(QWidget *owner, const QString &text, const QString &caption,
                                 QMessageBox::Icon icon)
{
    QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
    // Returns IDOK when the box ends with OK and IDCANCEL when it is closed any other way.
    return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
}

int CquaydropDlg::RunPathOptDlg(const QString &initialPath, QString *path)
{
    CPathOptDlg dlg(initialPath, this);
    int result = dlg.DoModal();
    // The path is written only on IDOK, so *path is left untouched on cancel.
    if (result == IDOK)
        *path = dlg.GetPath();
    return result;
}

void CquaydropDlg::RunAboutDlg()
{
    CAboutDlg dlg(this);
    dlg.DoModal();
}

void CquaydropDlg::OnBnClickedSet()
{
    // The save directory can change only while the server is stopped. A newly accepted path is
    // applied at once, and all settings are saved.
    if (!m_btnRun->isEnabled()) {
        ShowMessageBox(this, QStringLiteral("请先停止，再设置路径"), QStringLiteral("提示"),
                       QMessageBox::Warning);
        return;
    }
    QString path;
    if (RunPathOptDlg(m_staticPath->text(), &path) != IDOK)
        return;
    m_staticPath->setText(path);
    m_strSavePath = path;
    if (m_btnRun->isEnabled())
        ApplySavePath();
    SaveSettings();
}

void CquaydropDlg::OnBnClickedAutoRun()
{
    // Only AutoStart is written here, and a partial state is ignored; the other settings wait for
    // SaveSettings.
    Qt::CheckState state = m_chkAutoRun->checkState();
    if (state == Qt::PartiallyChecked)
        return;
    IniWrite("AutoStart", state == Qt::Checked ? QStringLiteral("1") : QStringLiteral("0"));
}

void CquaydropDlg::OnBnClickedAutoStartup()
{
    // Checking registers the executable path for autostart and unchecking removes the entry; the
    // ini value is written even when that fails.
    Qt::CheckState state = m_chkAutoStartup->checkState();
    QString text;
    if (state == Qt::Checked) {
        SetAutorun(m_strExePath);
        text = QStringLiteral("1");
    } else if (state == Qt::Unchecked) {
        RemoveAutorun(QString::fromLatin1(AUTORUN_NAME));
        text = QStringLiteral("0");
    } else {
        return;
    }
    IniWrite("AutoSystemStartup", text);
}

// The autostart directory plays the part of the Run key: when it cannot be
// made or written, the entry cannot even be looked at.
static int autostart_dir_error(const std::string &dir)
{
    struct stat st;
    // A missing directory counts as no error, since it can still be made. An existing
    // non-directory gives ENOTDIR, and an unwritable directory gives the errno from access.
    if (stat(dir.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

void CquaydropDlg::ShowSystemError(int code, const QString &caption)
{
    char buf[256];
    // This strerror_r form returns the text pointer, which need not point into buf.
    const char *text = strerror_r(code, buf, sizeof buf);
    ShowMessageBox(nullptr, QString::fromLocal8Bit(text), caption, QMessageBox::Information);
}

BOOL CquaydropDlg::SetAutorun(const QString &strExePath)
{
    std::string exe = QFile::encodeName(strExePath).toStdString();
    autostart_status st = autostart_set(exe);
    if (st.code == 0)
        return 1;
    // A directory problem, or ENOTDIR from the library, is shown as a system error followed by the
    // directory and code. Any other failure reports the entry name, executable and code. Both
    // paths return 0.
    int open_error = autostart_dir_error(st.dir);
    if (open_error != 0 || st.code == ENOTDIR) {
        int e = open_error != 0 ? open_error : st.code;
        ShowSystemError(e, QStringLiteral("[Set]Error"));
        ShowMessageBox(nullptr,
                       QString::asprintf("Open reg failed, key[%s], err[%d].", st.dir.c_str(), e),
                       QStringLiteral("Error"), QMessageBox::Critical);
        return 0;
    }
    ShowMessageBox(nullptr,
                   QString::asprintf("RegSetValue failed, key:%s, val:%s, err:%d.", AUTORUN_NAME,
                                     exe.c_str(), st.code),
                   QStringLiteral("Error"), QMessageBox::Critical);
    return 0;
}

BOOL CquaydropDlg::RemoveAutorun(const QString &strValueName)
{
    (void)strValueName;  // the entry's name is fixed by the autostart module
    autostart_status st = autostart_remove();
    if (st.code == 0)
        return 1;
    // Directory problems return 0 after two boxes; any other removal error is shown once and still
    // returns 1.
    int open_error = autostart_dir_error(st.dir);
    if (open_error != 0) {
        ShowSystemError(open_error, QStringLiteral("[Get]Error"));
        ShowMessageBox(nullptr,
                       QString::asprintf("Open reg failed, key[%s], err[%d].", st.dir.c_str(),
                                         open_error),
                       QStringLiteral("Error"), QMessageBox::Critical);
        return 0;
    }
    ShowSystemError(st.code, QStringLiteral("[Get]Error"));
    return 1;
}

void CquaydropDlg::timerEvent(QTimerEvent *event)
{
    // Only the auto-run timer is handled here; other timers go to QDialog.
    if (m_nAutoRunTimer != 0 && event->timerId() == m_nAutoRunTimer)
        OnTimer(AUTO_RUN_TIMER_ID);
    else
        QDialog::timerEvent(event);
}

void CquaydropDlg::OnTimer(unsigned nIDEvent)
{
    if (nIDEvent != AUTO_RUN_TIMER_ID)
        return;
    // The timer is killed first, so the attempt is made once. Run follows only when the server is
    // stopped and the saved path, trimmed as in ApplySavePath, exists.
    if (m_nAutoRunTimer != 0) {
        killTimer(m_nAutoRunTimer);
        m_nAutoRunTimer = 0;
    }
    if (m_btnRun->isEnabled() && !m_strSavePath.isEmpty()) {
        QString dir = m_strSavePath;
        if (dir.size() > 1 && dir.endsWith(u'/'))
            dir.chop(1);
        if (PathExists(dir))
            OnBnClickedRun();
    }
}

void CquaydropDlg::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *about = menu.addAction(QStringLiteral("关于 quaydrop(&A)..."));
    if (menu.exec(event->globalPos()) == about)
        OnSysCommand(IDM_ABOUTBOX);
}

void CquaydropDlg::OnSysCommand(unsigned nID)
{
    // The low four bits are masked off before the comparison with IDM_ABOUTBOX.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX)
        RunAboutDlg();
}

void CquaydropDlg::OnRecvWakeup()
{
    char buf[256];
    // The pipe is drained before the queue is swapped. An event queued after the swap sees
    // wake_pending false and writes a new byte, so it is never stranded.
    while (read(g_recvQueue.fds[0], buf, sizeof buf) > 0) {
    }
    std::deque<recv_event_msg> items;
    {
        std::lock_guard<std::mutex> lk(g_recvQueue.lock);
        items.swap(g_recvQueue.items);
        g_recvQueue.wake_pending = false;
    }
    // Events are applied in queue order outside the lock, so connection threads are not held while
    // the list changes.
    for (const recv_event_msg &msg : items) {
        // Raised before the last stop began: the stop has emptied the list.
        if (msg.generation != g_nStopGeneration.load() || g_bStopping.load() != 0)
            continue;
        OnRecvEvent(&msg);
    }
}

int CquaydropDlg::OnRecvEvent(const recv_event_msg *msg)
{
    if (msg == nullptr)
        return 0;
    char16_t wide[1024];
    ansi_to_unicode(msg->name.constData(), (int)msg->name.size(), wide, 1024);
    // The name, widened through ansi_to_unicode, is matched against the first column, and the
    // first equal row is used.
    const QString name = QString::fromUtf16(wide);

    int row = -1;
    const int count = m_listFiles->GetItemCount(ROW_ALL);
    for (int i = 0; i < count; ++i) {
        if (m_listFiles->GetItemText(i, 0) == name) {
            row = i;
            break;
        }
    }

    switch (msg->event) {
    // A begin event for a listed name resets its rate to "0"; otherwise the file is appended with
    // rate "0". Rate and close events for unlisted names are ignored.
    case RECV_EVT_FILE_BEGIN:
        if (row >= 0) {
            m_listFiles->SetItemText(row, 1, QStringLiteral("0"));
        } else {
            int index = m_listFiles->InsertItem(m_listFiles->GetItemCount(ROW_ALL), name);
            m_listFiles->SetItemText(index, 1, QStringLiteral("0"));
        }
        break;
    case RECV_EVT_RATE:
        if (row >= 0)
            m_listFiles->SetItemText(row, 1, RateText(msg->data));
        break;
    case RECV_EVT_CLOSED:
        if (row >= 0)
            m_listFiles->DeleteItem(row, FALSE);
        break;
    default:
        break;
    }
    return 0;
}
