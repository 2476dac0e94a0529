/*
 * Builds the information pages, which differ only in their names, headers and the function that
 * picks their rows out of a snapshot. The static factories supply these to one constructor, which
 * makes the table and keeps the function. Each poll then goes through show_stats: the kept
 * function extracts the rows, and update_table writes them into the table. Process rows are cut
 * down to fewer columns on the way.
 */
#include "table_page.h"

#include "table_helpers.h"

#include <QTableWidget>
#include <QVBoxLayout>
#include <array>

namespace {

// Cell indices into a full process row, in the order of the headers in processes(); the two lists
// must change together. They ascend, so once one index is past the end of a row, the later ones
// are too.
constexpr std::array<qsizetype, 6> PROCESS_COLUMNS{0, 1, 2, 3, 8, 10};

} // namespace

TableRows process_rows(const TableRows& rows) {
    TableRows reduced;
    reduced.reserve(rows.size());
    for (const TableRow& row : rows) {
        TableRow cells;
        // The reduction stops at the first missing column.
        for (const qsizetype column : PROCESS_COLUMNS) {
            // A row of 9 cells gives five (0, 1, 2, 3, 8); a row of 4 gives four.
            if (column >= row.size())
                break;
            cells.append(row[column]);
        }
        reduced.append(cells);
    }
    return reduced;
}

TablePage::TablePage(const Layout& layout, RowsOf rows_of, QWidget* parent)
    : QWidget(parent), table_(create_table(layout.headers)), rows_of_(std::move(rows_of)) {
    setObjectName(QLatin1String(layout.page_name));
    table_->setObjectName(QLatin1String(layout.table_name));
    table_->setAccessibleName(QLatin1String(layout.accessible_name));
    auto* box = new QVBoxLayout(this);
    // The layout makes the page the table's parent, so the table is deleted with the page.
    box->addWidget(table_);
}

// The page comes back without a parent; until it is given one, the caller owns it.
TablePage* TablePage::containers() {
    return new TablePage(
        {"tab_docker",
         "docker_t",
         "Containers",
         {QStringLiteral("Name"), QStringLiteral("CPU %"), QStringLiteral("Memory"),
          QStringLiteral("Net I/O"), QStringLiteral("Block I/O")}},
        [](const StatsSnapshot& stats) { return stats.docker.value_or(TableRows()); });
}

TablePage* TablePage::processes() {
    return new TablePage(
        {"tab_proc",
         "proc_t",
         "Busiest processes",
         {QStringLiteral("USER"), QStringLiteral("PID"), QStringLiteral("%CPU"),
          QStringLiteral("%MEM"), QStringLiteral("START"), QStringLiteral("COMMAND")}},
        [](const StatsSnapshot& stats) {
            return process_rows(stats.processes.value_or(TableRows()));
        });
}

TablePage* TablePage::services() {
    return new TablePage(
        {"tab_serv",
         "serv_t",
         "Services",
         {QStringLiteral("Unit"), QStringLiteral("Load"), QStringLiteral("Active"),
          QStringLiteral("Sub"), QStringLiteral("Description")}},
        [](const StatsSnapshot& stats) { return stats.services.value_or(TableRows()); });
}

// Every socket, listening or connected: the name says so.
TablePage* TablePage::sockets() {
    return new TablePage(
        {"tab_net",
         "net_t",
         "Sockets",
         {QStringLiteral("Proto"), QStringLiteral("State"), QStringLiteral("Local Address"),
          QStringLiteral("Foreign Address")}},
        [](const StatsSnapshot& stats) { return stats.netstat.value_or(TableRows()); });
}

void TablePage::show_stats(const StatsSnapshot& stats) {
    // A list absent from the snapshot arrives here as empty rows, which update_table ignores.
    const TableRows rows = rows_of_(stats);
    update_table(table_, rows);
    // The table that has the keyboard shows where the arrow keys start: a table without a current
    // row would show none until the first key press.
    if (table_->rowCount() > 0 && !table_->currentIndex().isValid())
        table_->setCurrentCell(0, 0);
}
