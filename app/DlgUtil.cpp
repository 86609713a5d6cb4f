/*
 * Converts dialog-unit rectangles to pixels from a font's average letter width and line height,
 * parses integers with saturation, paints the application icon at several sizes and draws an
 * elided sunken label. Dialogs call PlaceControl with dialog units for each control and
 * MapDialogRect for their own fixed size, so all geometry scales with the font.
 */
#include "app/DlgUtil.h"

#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <climits>

QSize DialogBaseUnits(const QFont &font)
{
    QFontMetrics fm(font);
    int cx = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // cx spans 52 letters, so cx / 26 is twice the average width, and the +1 followed by /2 rounds
    // it: a 364-pixel run gives 364 / 26 = 14, then (14 + 1) / 2 = 7. Zero results become 1, so a
    // zero unit never collapses a mapped rectangle.
    int avg = (cx / 26 + 1) / 2;
    return QSize(avg > 0 ? avg : 1, fm.height() > 0 ? fm.height() : 1);
}

QRect MapDialogRect(const QFont &font, int x, int y, int cx, int cy)
{
    QSize u = DialogBaseUnits(font);
    // The edges are mapped rather than the width. With an average of 7, x = 5 and cx = 50 give
    // left 35 / 4 = 8 and right 385 / 4 = 96, so the width is 88. Neighbouring controls therefore
    // share exact pixel edges despite truncation.
    int left = x * u.width() / 4;
    int top = y * u.height() / 8;
    int right = (x + cx) * u.width() / 4;
    int bottom = (y + cy) * u.height() / 8;
    return QRect(left, top, right - left, bottom - top);
}

void PlaceControl(QWidget *control, int x, int y, int cx, int cy)
{
    control->setGeometry(MapDialogRect(control->font(), x, y, cx, cy));
}

int ParseDecimal(const QString &text)
{
    int i = 0;
    const int n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r' ||
                     text[i] == u'\v' || text[i] == u'\f'))
        ++i;
    bool neg = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        neg = text[i] == u'-';
        ++i;
    }
    long long v = 0;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        // Once v passes INT_MAX + 1 it stops growing, so a long run of digits cannot overflow the
        // long long and still saturates below.
        if (v <= (long long)INT_MAX + 1)
            v = v * 10 + (text[i].unicode() - u'0');
    }
    if (neg)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

static QPixmap draw_icon(int size)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1e, 0x6f, 0xb8));
    p.drawRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.18, s * 0.18);
    // A tray with an arrow dropping into it.
    p.setBrush(Qt::white);
    QPainterPath arrow;
    arrow.moveTo(s * 0.42, s * 0.16);
    arrow.lineTo(s * 0.58, s * 0.16);
    arrow.lineTo(s * 0.58, s * 0.42);
    arrow.lineTo(s * 0.72, s * 0.42);
    arrow.lineTo(s * 0.50, s * 0.64);
    arrow.lineTo(s * 0.28, s * 0.42);
    arrow.lineTo(s * 0.42, s * 0.42);
    arrow.closeSubpath();
    p.drawPath(arrow);
    p.drawRect(QRectF(s * 0.18, s * 0.70, s * 0.64, s * 0.10));
    return pm;
}

QIcon AppIcon()
{
    static QIcon icon;
    if (icon.isNull()) {
        for (int size : {16, 20, 32, 48, 64})
            icon.addPixmap(draw_icon(size));
    }
    return icon;
}

CStaticEllipsis::CStaticEllipsis(QWidget *parent) : QLabel(parent)
{
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
    setTextFormat(Qt::PlainText);
}

void CStaticEllipsis::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    QPainter p(this);
    QRect r = contentsRect().adjusted(2, 0, -2, 0);
    QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}
