// The look and the fill shared by every table of the window: the information tabs' and the
// storage tab's.

#include "table_helpers.h"

#include "utf8_text.h"

#include <QColor>
#include <QHeaderView>
#include <QTableWidget>
#include <array>

namespace {

// A cell holding any of these, in lower case, reads as a live or healthy state.
constexpr std::array<QLatin1String, 6> HIGHLIGHT_WORDS{
    QLatin1String("up"),      QLatin1String("estab"), QLatin1String("active"),
    QLatin1String("running"), QLatin1String("0.0%"),  QLatin1String("0.1%")};
const QColor HIGHLIGHT_COLOR(QStringLiteral("#00FF41"));

} // namespace

bool cell_highlighted(const QString& cell) {
    const QString lower = cell.toLower();
    for (const QLatin1String word : HIGHLIGHT_WORDS) {
        if (lower.contains(word))
            return true;
    }
    return false;
}

QTableWidget* create_table(const QStringList& headers) {
    auto* table = new QTableWidget(0, int(headers.size()));
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->setVisible(false);
    // Tab and Shift+Tab leave the table, as they leave every other control; the arrow keys move
    // inside it. Walking cell by cell, Tab would keep the keyboard in a table that has rows.
    table->setTabKeyNavigation(false);
    return table;
}

void update_table(QTableWidget* table, const TableRows& rows) {
    // Light polls bring empty lists: the rows of the last full poll stay.
    if (rows.isEmpty())
        return;
    table->setRowCount(int(rows.size()));
    fill_table(table, rows, 0, rows.size());
}

void fill_table(QTableWidget* table, const TableRows& rows, qsizetype from, qsizetype to) {
    const int columns = table->columnCount();
    for (qsizetype i = from; i < to; ++i) {
        const TableRow& row = rows[i];
        for (int j = 0; j < row.size() && j < columns; ++j) {
            // Text from the server: a control or direction character must not hide or reorder
            // what the cell shows.
            auto* item = new QTableWidgetItem(visible_text(row[j]));
            if (cell_highlighted(row[j]))
                item->setForeground(HIGHLIGHT_COLOR);
            table->setItem(int(i), j, item);
        }
    }
}
