/*
 * Implements a read-only report list on QTableWidget. Columns come from a header specification,
 * each inserted row gets a REPORTROW holding its data word and per-cell colours, and row-state
 * flags pick rows for counting and deletion. m_aRows stays parallel to the table rows: InsertItem,
 * DeleteItem and DeleteAllItems change both together, and the destructor frees every record. Cells
 * are created lazily by CellItem from the column's alignment and the row's colours, and row height
 * follows either the font or the attached image list.
 */
#include "app/ReportCtrl.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPalette>

// Only the image size is kept; the flags and counts are ignored. A non-positive width or height
// fails and leaves the list uncreated, so ApplyRowHeight keeps the text height.
BOOL CImageList::Create(int cx, int cy, unsigned flags, int initial, int grow)
{
    (void)flags;
    (void)initial;
    (void)grow;
    if (cx <= 0 || cy <= 0)
        return FALSE;
    m_size = QSize(cx, cy);
    m_bCreated = true;
    return TRUE;
}

CReportCtrl::CReportCtrl(QWidget *parent) : QTableWidget(parent)
{
    PreSubclassWindow();
}

CReportCtrl::~CReportCtrl()
{
    DeleteAllItems(ROW_ALL);
}

// Report view: one header, full-row selection, no row headers, no editing,
// and a click on a column heading does nothing (no sorting, no selection).
void CReportCtrl::PreSubclassWindow()
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalHeader()->setVisible(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setMinimumSectionSize(0);
    setShowGrid(false);
    ApplyRowHeight();
}

BOOL CReportCtrl::EndEdit(BOOL bCommit)
{
    (void)bCommit;
    // Returns FALSE unless the stored edit cell lies inside the table and the control or some
    // column is editable; otherwise it resets the cell to -1, -1. With m_nEditRow at its initial
    // -1, the first check alone decides.
    if (m_nEditRow < 0 || m_nEditRow >= rowCount() || m_nEditColumn < 0 ||
        m_nEditColumn >= columnCount())
        return FALSE;
    bool editable = m_bAllEditable;
    for (int flag : m_aColumnEditable)
        editable = editable || flag != 0;
    if (!editable)
        return FALSE;
    m_nEditRow = -1;
    m_nEditColumn = -1;
    return TRUE;
}

BOOL CReportCtrl::SetColumnHeader(const QString &spec)
{
    DeleteAllItems(ROW_ALL);
    // Clearing always ends: the column count drops to 0 in one step.
    EndEdit(TRUE);
    setColumnCount(0);
    m_aColumnFormat.clear();
    EndEdit(TRUE);

    BOOL inserted = FALSE;
    // Empty parts are skipped at both levels, so "Name;;Size,60,2" gives two columns and "a,,5"
    // reads 5 as the width. Without a width a column is 100 pixels wide. Code 1 centres a column
    // and 2 right-aligns it; no code, or any other code, leaves it left-aligned.
    const QStringList columns = spec.split(u';', Qt::SkipEmptyParts);
    for (const QString &column : columns) {
        const QStringList fields = column.split(u',', Qt::SkipEmptyParts);
        if (fields.isEmpty())
            continue;
        const QString &text = fields[0];
        int width = fields.size() >= 2 ? ParseDecimal(fields[1]) : 100;
        int format = LVCFMT_LEFT;
        if (fields.size() >= 3) {
            switch (ParseDecimal(fields[2])) {
            case 1: format = LVCFMT_CENTER; break;
            case 2: format = LVCFMT_RIGHT; break;
            default: format = LVCFMT_LEFT; break;
            }
        }
        EndEdit(TRUE);
        const int index = columnCount();
        insertColumn(index);
        auto *head = new QTableWidgetItem(text);
        Qt::Alignment align = format == LVCFMT_CENTER  ? Qt::AlignHCenter
                              : format == LVCFMT_RIGHT ? Qt::AlignRight
                                                       : Qt::AlignLeft;
        head->setTextAlignment(align | Qt::AlignVCenter);
        setHorizontalHeaderItem(index, head);
        // ParseDecimal yields 0 for text like "wide" and a negative number for "-20"; either way
        // the column is 0 pixels wide.
        setColumnWidth(index, width > 0 ? width : 0);
        m_aColumnFormat.push_back(format);
        inserted = TRUE;
        m_aColumnEditable.push_back(0);
    }
    return inserted;
}

void CReportCtrl::SetGridLines(BOOL bShow)
{
    setShowGrid(bShow != FALSE);
    setSelectionBehavior(QAbstractItemView::SelectRows);
}

CImageList *CReportCtrl::SetImageList(CImageList *list)
{
    // Row heights are recomputed at once, because the list's image height can raise every row.
    CImageList *old = m_pImageList;
    m_pImageList = list;
    ApplyRowHeight();
    return old;
}

// Rows are as high as a line of text, or as the images of the image list.
void CReportCtrl::ApplyRowHeight()
{
    // A font height of 13 gives 17, and an image list of 32-pixel images raises rows to 32. The
    // minimum section size is lowered to 1 so a small height is not clamped up, and existing rows
    // are resized as well as the default.
    int h = fontMetrics().height() + 4;
    if (m_pImageList && m_pImageList->IsCreated() && m_pImageList->GetImageSize().height() > h)
        h = m_pImageList->GetImageSize().height();
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(h);
    for (int row = 0; row < rowCount(); ++row)
        setRowHeight(row, h);
}

int CReportCtrl::GetColumnCount() const
{
    return columnCount();
}

int CReportCtrl::GetColumnWidth(int column) const
{
    return column >= 0 && column < columnCount() ? columnWidth(column) : 0;
}

int CReportCtrl::GetColumnFormat(int column) const
{
    if (column < 0 || column >= (int)m_aColumnFormat.size())
        return -1;
    return m_aColumnFormat[column];
}

QString CReportCtrl::GetColumnText(int column) const
{
    QTableWidgetItem *head = horizontalHeaderItem(column);
    return head ? head->text() : QString();
}

BOOL CReportCtrl::IsItemSelected(int row) const
{
    if (row < 0 || row >= rowCount())
        return FALSE;
    // A row counts as selected when the selection model reports it fully selected or when its
    // first cell is selected, which also covers partial selections.
    return selectionModel()->isRowSelected(row, QModelIndex()) ||
           (columnCount() > 0 && selectionModel()->isSelected(model()->index(row, 0)));
}

BOOL CReportCtrl::SetItemSelected(int row, BOOL bSelected)
{
    if (row < 0 || row >= rowCount() || columnCount() == 0)
        return FALSE;
    // Selects or deselects every cell of the row as one range; it fails for rows outside the table
    // or when there are no columns.
    QItemSelection sel(model()->index(row, 0), model()->index(row, columnCount() - 1));
    selectionModel()->select(sel, bSelected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
    return TRUE;
}

BOOL CReportCtrl::IsItemChecked(int row) const
{
    QTableWidgetItem *it = item(row, 0);
    // Only items that carry check-state data can be checked; a row without a first-column item, or
    // whose item lacks that role, reads as unchecked.
    return it && it->data(Qt::CheckStateRole).isValid() && it->checkState() != Qt::Unchecked;
}

BOOL CReportCtrl::IsItemFocused(int row) const
{
    return row >= 0 && row < rowCount() && currentRow() == row;
}

bool CReportCtrl::ExamItemStates(int row, DWORD states) const
{
    // Every requested flag must hold: ROW_SELECTED | ROW_UNCHECKED matches only selected,
    // unchecked rows, and a contradictory pair such as ROW_SELECTED | ROW_UNSELECTED never
    // matches. An empty mask matches nothing, and any mask containing ROW_ALL matches every row.
    if (states == 0)
        return false;
    if (states & ROW_ALL)
        return true;
    DWORD own = 0;
    own |= IsItemSelected(row) ? ROW_SELECTED : ROW_UNSELECTED;
    own |= IsItemChecked(row) ? ROW_CHECKED : ROW_UNCHECKED;
    own |= IsItemFocused(row) ? ROW_FOCUSED : ROW_UNFOCUSED;
    return (own & states) == states;
}

int CReportCtrl::GetItemCount(DWORD states) const
{
    if (states == ROW_ALL)
        return rowCount();
    int n = 0;
    for (int row = 0; row < rowCount(); ++row)
        if (ExamItemStates(row, states))
            ++n;
    return n;
}

QTableWidgetItem *CReportCtrl::CellItem(int row, int column)
{
    // An existing item is returned unchanged. A new item is made only when a cell is first
    // written, so untouched cells stay null and GetItemText returns an empty string for them.
    QTableWidgetItem *it = item(row, column);
    if (it)
        return it;
    it = new QTableWidgetItem;
    int format = GetColumnFormat(column);
    Qt::Alignment align = format == LVCFMT_CENTER  ? Qt::AlignHCenter
                          : format == LVCFMT_RIGHT ? Qt::AlignRight
                                                   : Qt::AlignLeft;
    it->setTextAlignment(align | Qt::AlignVCenter);
    it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // Colours come from the row's record when there is one and the column lies inside its colour
    // vectors, which hold one entry per column at insertion.
    if (row >= 0 && row < (int)m_aRows.size() && m_aRows[row]) {
        const REPORTROW *rec = m_aRows[row];
        if (column < rec->aTextColors.size())
            it->setForeground(rec->aTextColors[column]);
        if (column < rec->aBkColors.size())
            it->setBackground(rec->aBkColors[column]);
    }
    setItem(row, column, it);
    return it;
}

int CReportCtrl::InsertItem(int index, const QString &text)
{
    EndEdit(TRUE);
    // Returns -1 for a negative index or a table without columns. An index past the end is
    // clamped, so inserting at 10 into 3 rows appends at 3.
    if (index < 0 || columnCount() == 0)
        return -1;
    if (index > rowCount())
        index = rowCount();
    insertRow(index);
    setRowHeight(index, verticalHeader()->defaultSectionSize());

    // The row keeps the system colours of the moment it was inserted.
    auto *rec = new REPORTROW;
    const QColor text_color = palette().color(QPalette::Active, QPalette::Text);
    const QColor bk_color = palette().color(QPalette::Active, QPalette::Base);
    rec->aTextColors.fill(text_color, columnCount());
    rec->aBkColors.fill(bk_color, columnCount());
    // The record goes in at the same index as the table row, which keeps m_aRows parallel.
    m_aRows.insert(m_aRows.begin() + index, rec);

    CellItem(index, 0)->setText(text);
    return index;
}

BOOL CReportCtrl::SetItemText(int row, int column, const QString &text)
{
    EndEdit(TRUE);
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return FALSE;
    CellItem(row, column)->setText(text);
    return TRUE;
}

QString CReportCtrl::GetItemText(int row, int column) const
{
    QTableWidgetItem *it = item(row, column);
    return it ? it->text() : QString();
}

DWORD CReportCtrl::GetItemData(int row) const
{
    if (row < 0 || row >= (int)m_aRows.size() || !m_aRows[row])
        return 0;
    return m_aRows[row]->dwData;
}

BOOL CReportCtrl::SetItemData(int row, DWORD data)
{
    if (row < 0 || row >= (int)m_aRows.size() || !m_aRows[row])
        return FALSE;
    m_aRows[row]->dwData = data;
    return TRUE;
}

QColor CReportCtrl::GetItemTextColor(int row, int column) const
{
    if (row < 0 || row >= (int)m_aRows.size() || !m_aRows[row] ||
        column < 0 || column >= m_aRows[row]->aTextColors.size())
        return QColor();
    return m_aRows[row]->aTextColors[column];
}

QColor CReportCtrl::GetItemBkColor(int row, int column) const
{
    if (row < 0 || row >= (int)m_aRows.size() || !m_aRows[row] ||
        column < 0 || column >= m_aRows[row]->aBkColors.size())
        return QColor();
    return m_aRows[row]->aBkColors[column];
}

BOOL CReportCtrl::DeleteItem(int row, BOOL bSelectNext)
{
    EndEdit(row != m_nEditRow);
    if (row < 0 || row >= rowCount())
        return FALSE;
    // The next row is selected before the removal, so after removeRow it sits at the deleted row's
    // index; for the last row SetItemSelected returns FALSE and nothing is selected.
    if (bSelectNext)
        SetItemSelected(row + 1, TRUE);
    delete m_aRows[row];
    m_aRows.erase(m_aRows.begin() + row);
    removeRow(row);
    return TRUE;
}

int CReportCtrl::DeleteAllItems(DWORD states)
{
    EndEdit(FALSE);
    const int n = rowCount();
    const bool was_enabled = updatesEnabled();
    // Repaints are suspended during deletion and the previous setting is restored afterwards, so a
    // caller that had disabled updates keeps them disabled.
    setUpdatesEnabled(false);
    int deleted = 0;
    // ROW_ALL anywhere in the mask clears everything in one step and reports the previous row
    // count.
    if (states & ROW_ALL) {
        for (REPORTROW *rec : m_aRows)
            delete rec;
        m_aRows.clear();
        setRowCount(0);
        deleted = n;
    } else {
        int row = 0;
        while (row < rowCount()) {
            if (!ExamItemStates(row, states)) {
                ++row;
                continue;
            }
            // After a deletion row is not advanced, because the following row has moved into this
            // index.
            EndEdit(row != m_nEditRow);
            delete m_aRows[row];
            m_aRows.erase(m_aRows.begin() + row);
            removeRow(row);
            ++deleted;
        }
    }
    setUpdatesEnabled(was_enabled);
    return deleted;
}

// Space would toggle or start an edit in a table; the list has neither.
void CReportCtrl::keyPressEvent(QKeyEvent *event)
{
    // Space is swallowed only while no edit is active; every other key goes to the table.
    if (event->key() == Qt::Key_Space && m_nEditRow < 0) {
        event->accept();
        return;
    }
    QTableWidget::keyPressEvent(event);
}
