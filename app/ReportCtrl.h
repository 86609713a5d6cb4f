// The report list of the main window: a table in report form whose header is
// built from one specification string ("text,width,align;..."), with a record
// per row holding its cell colours, and row-state flags for counting and
// deleting rows.
#pragma once

#include "app/DlgUtil.h"

#include <QColor>
#include <QSize>
#include <QTableWidget>
#include <QVector>
#include <cstdint>
#include <vector>

typedef uint32_t DWORD;

// Row-state flags for GetItemCount and DeleteAllItems.
enum {
    ROW_ALL = 0x01,
    ROW_SELECTED = 0x02,
    ROW_UNSELECTED = 0x04,
    ROW_CHECKED = 0x08,
    ROW_UNCHECKED = 0x10,
    ROW_FOCUSED = 0x20,
    ROW_UNFOCUSED = 0x40,
};

// Header alignment codes of a column header string.
enum { LVCFMT_LEFT = 0, LVCFMT_RIGHT = 1, LVCFMT_CENTER = 2 };

// An image list whose images are never drawn: the list takes only their
// size, so it sets the height of the rows.
class CImageList {
public:
    BOOL Create(int cx, int cy, unsigned flags, int initial, int grow);
    QSize GetImageSize() const { return m_size; }
    bool IsCreated() const { return m_bCreated; }

private:
    QSize m_size;
    bool m_bCreated = false;
};

// What the control keeps for every row it inserted.
struct REPORTROW {
    DWORD dwData = 0;
    QVector<QColor> aTextColors;
    QVector<QColor> aBkColors;
};

class CReportCtrl : public QTableWidget {
public:
    explicit CReportCtrl(QWidget *parent = nullptr);
    ~CReportCtrl() override;

    BOOL SetColumnHeader(const QString &spec);
    void SetGridLines(BOOL bShow);
    // Attaches the small-image list; returns the one attached before.
    CImageList *SetImageList(CImageList *list);
    int GetColumnCount() const;
    int GetColumnWidth(int column) const;
    // LVCFMT_* of a column, -1 when there is no such column.
    int GetColumnFormat(int column) const;
    QString GetColumnText(int column) const;

    int GetItemCount(DWORD states = ROW_ALL) const;
    int InsertItem(int index, const QString &text);
    BOOL SetItemText(int row, int column, const QString &text);
    QString GetItemText(int row, int column) const;
    DWORD GetItemData(int row) const;
    BOOL SetItemData(int row, DWORD data);
    BOOL DeleteItem(int row, BOOL bSelectNext = FALSE);
    int DeleteAllItems(DWORD states = ROW_ALL);

    // Row state helpers used by the flags.
    BOOL IsItemSelected(int row) const;
    BOOL SetItemSelected(int row, BOOL bSelected);
    BOOL IsItemChecked(int row) const;
    BOOL IsItemFocused(int row) const;
    // Colours a row of this control was given when it was inserted.
    QColor GetItemTextColor(int row, int column) const;
    QColor GetItemBkColor(int row, int column) const;

    // Ends an active cell edit; no edit is ever started in this program, so
    // there is never one to end.
    BOOL EndEdit(BOOL bCommit = TRUE);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void PreSubclassWindow();
    bool ExamItemStates(int row, DWORD states) const;
    QTableWidgetItem *CellItem(int row, int column);
    void ApplyRowHeight();

    BOOL m_bAllEditable = FALSE;
    int m_nEditRow = -1;
    int m_nEditColumn = -1;
    std::vector<int> m_aColumnEditable;
    std::vector<int> m_aColumnFormat;
    std::vector<REPORTROW *> m_aRows;  // parallel to the table's rows
    CImageList *m_pImageList = nullptr;
};
