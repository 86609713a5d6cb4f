// The report list: header specifications, row-state counting and deleting,
// row records and the keys it ignores.
#include "app/ReportCtrl.h"
#include "app_test_util.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <gtest/gtest.h>
#include <vector>

namespace {

struct ColumnSpec {
    QString text;
    int width;
    int format;
};

// name becomes the test-name suffix, spec is the header text, and result and columns hold the
// expected return value and column list.
struct HeaderCase {
    const char *name;
    const char *spec;
    BOOL result;
    std::vector<ColumnSpec> columns;
};

class HeaderSpecTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderSpecTest, BuildsColumnsFromSpecification)
{
    const HeaderCase &c = GetParam();
    CReportCtrl list;
    // Columns of an earlier header never survive.
    list.SetColumnHeader(QStringLiteral("old,50,2;older,60"));
    EXPECT_EQ(list.SetColumnHeader(QString::fromUtf8(c.spec)), c.result);
    ASSERT_EQ(list.GetColumnCount(), (int)c.columns.size());
    for (size_t i = 0; i < c.columns.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list.GetColumnText((int)i), c.columns[i].text);
        EXPECT_EQ(list.GetColumnWidth((int)i), c.columns[i].width);
        EXPECT_EQ(list.GetColumnFormat((int)i), c.columns[i].format);
        // The width must reach the header view as well as the stored column data.
        EXPECT_EQ(list.horizontalHeader()->sectionSize((int)i), c.columns[i].width);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ReportCtrl, HeaderSpecTest,
    testing::Values(
        HeaderCase{"MainWindow", "文 件,420,1;传输速率,80,1", TRUE,
                   {{QStringLiteral("文 件"), 420, LVCFMT_CENTER},
                    {QStringLiteral("传输速率"), 80, LVCFMT_CENTER}}},
        HeaderCase{"Empty", "", FALSE, {}},
        HeaderCase{"SemicolonsOnly", ";;;", FALSE, {}},
        HeaderCase{"EmptyFieldsOnly", ",,;,", FALSE, {}},
        HeaderCase{"TextOnly", "Name", TRUE, {{QStringLiteral("Name"), 100, LVCFMT_LEFT}}},
        HeaderCase{"UnknownAlign", "Name,60,3", TRUE, {{QStringLiteral("Name"), 60, LVCFMT_LEFT}}},
        HeaderCase{"WidthNotANumber", "Name,abc", TRUE, {{QStringLiteral("Name"), 0, LVCFMT_LEFT}}},
        // Empty fields are dropped before counting: 2 becomes the width.
        HeaderCase{"EmptyFieldShifts", "Name,,2", TRUE, {{QStringLiteral("Name"), 2, LVCFMT_LEFT}}},
        HeaderCase{"SkipsEmptyColumn", "A,10,2;;B, 20x,1", TRUE,
                   {{QStringLiteral("A"), 10, LVCFMT_RIGHT},
                    {QStringLiteral("B"), 20, LVCFMT_CENTER}}},
        // Nothing is trimmed from the text.
        HeaderCase{"TextNotTrimmed", " x ,30,0", TRUE, {{QStringLiteral(" x "), 30, LVCFMT_LEFT}}}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

class ReportCtrlTest : public testing::Test {
protected:
    // Every fixture list starts with the same two centred columns as the MainWindow case.
    void SetUp() override { list.SetColumnHeader(QStringLiteral("文 件,420,1;传输速率,80,1")); }
    // Adds n rows, "r0", "r1" and so on in column 0 and "v0", "v1" and so on in column 1. Each
    // insert must return its own index.
    void fill(int n)
    {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(list.InsertItem(i, QStringLiteral("r%1").arg(i)), i);
            ASSERT_TRUE(list.SetItemText(i, 1, QStringLiteral("v%1").arg(i)));
        }
    }
    // Collects the column-0 text of every row, in display order.
    QStringList texts()
    {
        QStringList out;
        for (int i = 0; i < list.GetItemCount(ROW_ALL); ++i)
            out << list.GetItemText(i, 0);
        return out;
    }
    CReportCtrl list;
};

TEST_F(ReportCtrlTest, SetColumnHeaderDeletesRows)
{
    fill(3);
    // A new header also removes every row.
    EXPECT_TRUE(list.SetColumnHeader(QStringLiteral("a;b;c")));
    EXPECT_EQ(list.GetItemCount(ROW_ALL), 0);
    EXPECT_EQ(list.GetColumnCount(), 3);
}

TEST_F(ReportCtrlTest, InsertSetGetText)
{
    fill(2);
    // Inserting at index 1 pushes r1 down to row 2; the new row's second cell starts empty.
    EXPECT_EQ(list.InsertItem(1, QStringLiteral("mid")), 1);
    EXPECT_EQ(texts(), (QStringList{"r0", "mid", "r1"}));
    EXPECT_EQ(list.GetItemText(2, 1), QStringLiteral("v1"));
    EXPECT_EQ(list.GetItemText(1, 1), QString());
    EXPECT_TRUE(list.SetItemText(1, 1, QStringLiteral("x")));
    EXPECT_EQ(list.GetItemText(1, 1), QStringLiteral("x"));
    // Out of range: refused, nothing changes.
    EXPECT_FALSE(list.SetItemText(3, 0, QStringLiteral("no")));
    EXPECT_FALSE(list.SetItemText(0, 2, QStringLiteral("no")));
    EXPECT_FALSE(list.DeleteItem(3, FALSE));
    EXPECT_EQ(list.GetItemCount(ROW_ALL), 3);
    // Cells take the alignment of their column.
    EXPECT_TRUE(list.item(0, 0)->textAlignment() & Qt::AlignHCenter);
}

TEST_F(ReportCtrlTest, InsertWithoutColumnsFails)
{
    // An empty specification leaves no columns, and InsertItem then returns -1.
    list.SetColumnHeader(QString());
    EXPECT_EQ(list.InsertItem(0, QStringLiteral("x")), -1);
    EXPECT_EQ(list.GetItemCount(ROW_ALL), 0);
}

TEST_F(ReportCtrlTest, CountAndDeleteByState)
{
    // On an empty list DeleteAllItems returns 0.
    EXPECT_EQ(list.DeleteAllItems(ROW_ALL), 0);
    fill(4);
    // A state mask of 0 matches no row.
    EXPECT_EQ(list.GetItemCount(0), 0);
    EXPECT_EQ(list.DeleteAllItems(0), 0);
    EXPECT_EQ(list.GetItemCount(ROW_ALL), 4);
    // Once ROW_ALL is in the mask, every row counts, whatever other flag is added.
    EXPECT_EQ(list.GetItemCount(ROW_ALL | ROW_SELECTED), 4);
    EXPECT_EQ(list.GetItemCount(ROW_SELECTED), 0);
    list.SetItemSelected(1, TRUE);
    list.SetItemSelected(2, TRUE);
    EXPECT_EQ(list.GetItemCount(ROW_SELECTED), 2);
    EXPECT_EQ(list.GetItemCount(ROW_UNSELECTED), 2);
    // Combined flags intersect: 2 selected rows and 4 unchecked rows give 2, while selected
    // together with checked or unselected gives 0.
    EXPECT_EQ(list.GetItemCount(ROW_SELECTED | ROW_UNCHECKED), 2);
    EXPECT_EQ(list.GetItemCount(ROW_SELECTED | ROW_CHECKED), 0);
    EXPECT_EQ(list.GetItemCount(ROW_SELECTED | ROW_UNSELECTED), 0);

    // Deleting by state returns the count removed and keeps each remaining row's cells together,
    // so r3 still has "v3".
    EXPECT_EQ(list.DeleteAllItems(ROW_SELECTED), 2);
    EXPECT_EQ(texts(), (QStringList{"r0", "r3"}));
    EXPECT_EQ(list.GetItemText(1, 1), QStringLiteral("v3"));
}

TEST_F(ReportCtrlTest, DeleteAllReturnsCount)
{
    fill(5);
    EXPECT_EQ(list.DeleteAllItems(ROW_ALL), 5);
    EXPECT_EQ(list.GetItemCount(ROW_ALL), 0);
    EXPECT_EQ(list.rowCount(), 0);
}

TEST_F(ReportCtrlTest, DeleteItemSelectsNextOnlyWhenAsked)
{
    fill(3);
    // With TRUE, the row that moves into the deleted index becomes selected.
    EXPECT_TRUE(list.DeleteItem(0, TRUE));
    EXPECT_EQ(texts(), (QStringList{"r1", "r2"}));
    EXPECT_TRUE(list.IsItemSelected(0));
    list.clearSelection();
    EXPECT_TRUE(list.DeleteItem(0, FALSE));
    EXPECT_EQ(list.GetItemCount(ROW_SELECTED), 0);
    // The last row has no next one: nothing gets selected.
    EXPECT_TRUE(list.DeleteItem(0, TRUE));
    EXPECT_EQ(list.GetItemCount(ROW_ALL), 0);
    EXPECT_EQ(list.GetItemCount(ROW_SELECTED), 0);
}

TEST_F(ReportCtrlTest, RowsAreAsHighAsTheImages)
{
    CImageList images;
    ASSERT_TRUE(images.Create(1, 32, 0, 6, 6));
    fill(1);
    // SetImageList returns the previously set list: nullptr the first time, then &images.
    EXPECT_EQ(list.SetImageList(&images), nullptr);
    fill(2);
    // Rows added before and after the images were set all end up 32 high.
    for (int i = 0; i < list.rowCount(); ++i)
        EXPECT_EQ(list.rowHeight(i), 32) << i;
    EXPECT_EQ(list.SetImageList(nullptr), &images);
}

TEST_F(ReportCtrlTest, RowsKeepTheColoursOfTheirInsertion)
{
    fill(1);
    QPalette pal = list.palette();
    const QColor old_text = pal.color(QPalette::Text);
    pal.setColor(QPalette::Text, QColor(10, 20, 30));
    pal.setColor(QPalette::Base, QColor(200, 210, 220));
    // The new palette applies only to rows inserted after it. Row 0 keeps the text colour it was
    // inserted with, while row 1 takes the new text and background colours.
    list.setPalette(pal);
    ASSERT_EQ(list.InsertItem(1, QStringLiteral("new")), 1);
    list.SetItemText(1, 1, QStringLiteral("0"));
    EXPECT_EQ(list.GetItemTextColor(0, 1), old_text);
    EXPECT_EQ(list.GetItemTextColor(1, 1), QColor(10, 20, 30));
    EXPECT_EQ(list.GetItemBkColor(1, 0), QColor(200, 210, 220));
    EXPECT_EQ(list.item(1, 1)->foreground().color(), QColor(10, 20, 30));
    EXPECT_EQ(list.item(0, 0)->foreground().color(), old_text);
    // Item data starts at 0 until SetItemData sets it.
    EXPECT_EQ(list.GetItemData(1), 0u);
    EXPECT_TRUE(list.SetItemData(1, 42));
    EXPECT_EQ(list.GetItemData(1), 42u);
}

TEST_F(ReportCtrlTest, SpaceAndHeaderClicksChangeNothing)
{
    fill(3);
    list.show();
    list.setCurrentCell(1, 0);
    list.clearSelection();
    list.setFocus();
    // Pressing Space on the current row selects nothing.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(&list, &space);
    EXPECT_EQ(list.GetItemCount(ROW_SELECTED), 0);
    // The header does not respond to clicks and sorting is off, so the row order stays as
    // inserted.
    EXPECT_FALSE(list.horizontalHeader()->sectionsClickable());
    EXPECT_FALSE(list.isSortingEnabled());
    EXPECT_EQ(texts(), (QStringList{"r0", "r1", "r2"}));
}

TEST_F(ReportCtrlTest, GridLines)
{
    list.SetGridLines(TRUE);
    EXPECT_TRUE(list.showGrid());
    // The list selects whole rows.
    EXPECT_EQ(list.selectionBehavior(), QAbstractItemView::SelectRows);
    list.SetGridLines(FALSE);
    EXPECT_FALSE(list.showGrid());
}

}  // namespace
