// Small pieces shared by the dialogs: dialog-unit geometry, the Win32-style
// integer parsing of settings and header specifications, the application icon
// and a sunken label that cuts its text with an ellipsis.
#pragma once

#include <QLabel>
#include <QRect>
#include <QString>

class QFont;
class QIcon;
class QWidget;

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

enum { IDOK = 1, IDCANCEL = 2 };

// Dialog base units of a font: the average width of the Latin letters
// (rounded as the dialog manager does) and the line height, in pixels.
QSize DialogBaseUnits(const QFont &font);
// Dialog units to pixels: x and width by avg/4, y and height by height/8.
QRect MapDialogRect(const QFont &font, int x, int y, int cx, int cy);
// Places a control of a dialog at a rectangle given in dialog units of the
// control's own font.
void PlaceControl(QWidget *control, int x, int y, int cx, int cy);

// Reads a decimal integer the way the C runtime's wide atoi does: optional
// leading blanks and sign, digits up to the first non-digit, 0 when there
// are none. Out-of-range values saturate.
int ParseDecimal(const QString &text);

// The application icon (icon 128), drawn once.
QIcon AppIcon();

// Static text with a sunken edge whose text is cut with "..." at its end when
// it does not fit. text() keeps the whole text.
class CStaticEllipsis : public QLabel {
public:
    explicit CStaticEllipsis(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
