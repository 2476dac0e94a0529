#pragma once

#include "stats_snapshot.h"

#include <QWidget>
#include <functional>

class QTableWidget;

// An information page holding one table of the server's state (containers, busiest processes,
// services, sockets), filled from each poll's snapshot. The page is the tab's widget.
class TablePage : public QWidget {
    Q_OBJECT
  public:
    // The rows of a snapshot that the table shows.
    using RowsOf = std::function<TableRows(const StatsSnapshot&)>;

    struct Layout {
        const char* page_name;  // the tab page's object name, e.g. "tab_docker"
        const char* table_name; // the table's, e.g. "docker_t"
        const char* accessible_name;
        QStringList headers;
    };

    TablePage(const Layout& layout, RowsOf rows_of, QWidget* parent = nullptr);

    static TablePage* containers();
    static TablePage* processes();
    static TablePage* services();
    static TablePage* sockets();

    // Shows the snapshot's rows; a light poll's empty list leaves the last ones.
    void show_stats(const StatsSnapshot& stats);
    QTableWidget* table() const { return table_; }

  private:
    QTableWidget* table_;
    RowsOf rows_of_;
};

// The columns of process rows (ps aux, eleven cells) that the processes page shows: user, PID,
// %CPU, %MEM, start time and command line. A row short of cells keeps its columns in place.
TableRows process_rows(const TableRows& rows);
