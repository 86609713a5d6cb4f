/*
 * Builds a fixed-size modal About box laid out in dialog units and fills its build-time label from
 * the compiler's build date. Callers use DoModal, which runs OnInitDialog to format the date into
 * m_strBuildTime and push it to the label before the dialog's event loop starts.
 */
#include "app/AboutDlg.h"

#include "util/text_conv.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <cstring>

CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("关于 tidewell"));
    setWindowIcon(AppIcon());
    setModal(true);

    m_pIcon = new QLabel(this);
    PlaceControl(m_pIcon, 11, 17, 20, 20);
    // The icon label is 20 by 20 dialog units, so its pixel size depends on the font; the pixmap
    // takes the shorter side so that it stays square.
    int side = qMin(m_pIcon->width(), m_pIcon->height());
    m_pIcon->setPixmap(AppIcon().pixmap(side, side));
    m_pIcon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_pVersion = new QLabel(QStringLiteral("tidewell 1.1.0 版"), this);
    m_pVersion->setTextFormat(Qt::PlainText);
    m_pVersion->setTextInteractionFlags(Qt::NoTextInteraction);
    PlaceControl(m_pVersion, 40, 10, 119, 8);

    m_pOk = new QPushButton(QStringLiteral("确定"), this);
    m_pOk->setDefault(true);
    PlaceControl(m_pOk, 216, 0, 50, 16);
    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);

    m_pBuildTime = new QLabel(QStringLiteral("Buildtime"), this);
    m_pBuildTime->setTextFormat(Qt::PlainText);
    PlaceControl(m_pBuildTime, 40, 44, 176, 8);

    setFixedSize(MapDialogRect(font(), 0, 0, 266, 85).size());
}

QWidget *CAboutDlg::GetDlgItem(int id) const
{
    switch (id) {
    case IDOK: return m_pOk;
    case 1008: return m_pBuildTime;
    default: return nullptr;
    }
}

// The compile-time __DATE__ text is widened by ansi_to_unicode into a 256-unit buffer and read
// back as UTF-16 up to its terminator.
QString CAboutDlg::BuildDate()
{
    static const char date[] = __DATE__;
    char16_t buf[256];
    ansi_to_unicode(date, (int)strlen(date), buf, 256);
    return QString::fromUtf16(buf);
}

void CAboutDlg::DoDataExchange()
{
    // Towards the control only.
    m_pBuildTime->setText(m_strBuildTime);
}

BOOL CAboutDlg::OnInitDialog()
{
    m_strBuildTime = BuildDate();
    DoDataExchange();
    return TRUE;
}

int CAboutDlg::DoModal()
{
    OnInitDialog();
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}
