#include "app/quaydropApp.h"

#include "app/quaydropDlg.h"
#include "app/wav_worker.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

CquaydropApp::CquaydropApp(int &argc, char **argv) : QApplication(argc, argv) {}

BOOL CquaydropApp::InitInstance()
{
    auto *dlg = new CquaydropDlg(nullptr);
    m_pMainWnd = dlg;
    dlg->DoModal();
    m_pMainWnd = nullptr;
    delete dlg;
    return FALSE;
}

// Hidden options for screenshots and side-by-side runs:
//   --show             open restored instead of minimised (or QUAYDROP_SHOW=1)
//   --ports=UP,CTRL    listen on other ports (or QUAYDROP_PORTS=UP,CTRL)
static void parse_hidden_options(int argc, char **argv)
{
    const char *show = getenv("QUAYDROP_SHOW");
    if (show && strcmp(show, "1") == 0)
        CquaydropDlg::SetOpenRestored(true);
    const char *ports = getenv("QUAYDROP_PORTS");
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--show") == 0)
            CquaydropDlg::SetOpenRestored(true);
        else if (strncmp(argv[i], "--ports=", 8) == 0)
            ports = argv[i] + 8;
    }
    if (ports && *ports) {
        char *end = nullptr;
        unsigned long up = strtoul(ports, &end, 10);
        unsigned long ctrl = 0;
        if (end && *end == ',')
            ctrl = strtoul(end + 1, &end, 10);
        if (up > 0 && up < 65536 && ctrl < 65536)
            CquaydropDlg::SetServicePorts((pj_uint16_t)up, (pj_uint16_t)ctrl);
    }
}

int main(int argc, char **argv)
{
    // Peers that vanish and full disks are reported through return codes.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    parse_hidden_options(argc, argv);

    CquaydropApp theApp(argc, argv);
    theApp.InitInstance();
    // Ends the converter of the WAV worker, which removes its partial output.
    wav_worker_stop_all();
    return 0;
}
