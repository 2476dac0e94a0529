/*
 * Checks the monitor's tab pages without a server connection: tables, site list, log view and the
 * reading of a site's config. Most tests build a fresh window, pass a StatsSnapshot to update_ui
 * and read the widgets back by object name; two work on a bare table through create_table and
 * update_table instead. Table contents go through shown(), which turns cells, their green marking
 * and missing items into plain strings, so one comparison covers all three. Several tests send a
 * second or third snapshot to the same window, because what an update must leave alone matters as
 * much as what it changes.
 */
#include "mock_monitor.h"
#include "nginx_page.h"
#include "offline_window.h"
#include "storage_access.h"
#include "vps_monitor_app.h"
#include "window_parts.h"

#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>

namespace {

// The tabs of the offline window show only what the tests hand to update_ui.
struct Window : OfflineWindow {
    // Gives null when the window has no table of that name. The tables() test checks for this for
    // the file table and the four polled ones; the other tests use the result directly.
    QTableWidget* table(const QString& name) { return window.findChild<QTableWidget*>(name); }
};

const QColor GREEN(QStringLiteral("#00FF41"));

// The table as rows of cells; a cell that is drawn green is marked with a leading "+".
QList<QStringList> shown(const QTableWidget* table) {
    // Reads the items back from the widget rather than from the snapshot, so the result reflects
    // what earlier updates left behind as well as the latest one.
    QList<QStringList> rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table->columnCount(); ++c) {
            const QTableWidgetItem* item = table->item(r, c);
            if (!item) {
                cells.append(QStringLiteral("<none>"));
                continue;
            }
            // An item with no foreground set returns a default brush, which has a colour too, so
            // the style is tested before the colour counts as drawn.
            const bool green =
                item->foreground().style() != Qt::NoBrush && item->foreground().color() == GREEN;
            cells.append((green ? QStringLiteral("+") : QString()) + item->text());
        }
        rows.append(cells);
    }
    return rows;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot whose name ends in
// _data supplies the rows for the slot of the same name without that ending. Each test makes its
// own window or table, so none depends on what an earlier one left.
class TestInfoTabs : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void tabs_in_order();
    void storage_tab_lists_when_chosen();
    void tables_data();
    void tables();
    void nginx_and_log_pages();
    void highlight_data();
    void highlight();
    void server_text_shown_visibly();
    void update_table_rows();
    void tables_from_snapshots();
    void first_rows_get_keyboard_row_data();
    void first_rows_get_keyboard_row();
    void log_view_follows_changes_only();
    void long_log_lines_show_cut();
    void nginx_config_failure();
};

// The positions matter beyond this test: storage_tab_lists_when_chosen clicks tabs by index, 1 for
// PROCESSES and 6 for STORAGE, so a reordering has to be carried over there too.
void TestInfoTabs::tabs_in_order() {
    Window w;
    auto* tabs = w.window.findChild<QTabWidget*>(QStringLiteral("tabs"));
    QVERIFY(tabs);
    const QStringList titles{
        QStringLiteral("CONTAINERS"), QStringLiteral("PROCESSES"), QStringLiteral("NGINX"),
        QStringLiteral("SERVICES"),   QStringLiteral("NETWORK"),   QStringLiteral("FIREWALL"),
        QStringLiteral("STORAGE"),    QStringLiteral("SHELL"),     QStringLiteral("SETTINGS")};
    const QStringList pages{
        QStringLiteral("tab_docker"), QStringLiteral("tab_proc"), QStringLiteral("tab_nginx"),
        QStringLiteral("tab_serv"),   QStringLiteral("tab_net"),  QStringLiteral("tab_logs"),
        QStringLiteral("tab_files"),  QStringLiteral("tab_term"), QStringLiteral("tab_settings")};
    // QCOMPARE leaves the test when the counts differ, which keeps the indexing of titles and
    // pages in the loop within their nine entries.
    QCOMPARE(tabs->count(), titles.size());
    for (int i = 0; i < tabs->count(); ++i) {
        QCOMPARE(tabs->tabText(i), titles[i]);
        QCOMPARE(tabs->widget(i)->objectName(), pages[i]);
        // The cast gives null for a page with no layout as well as for one with another kind of
        // layout, so both fail here.
        QVERIFY(qobject_cast<QVBoxLayout*>(tabs->widget(i)->layout()));
    }
    QCOMPARE(tabs->currentIndex(), 0);
}

// The tab change lists the folder only for STORAGE; the path label shows when it did.
void TestInfoTabs::storage_tab_lists_when_chosen() {
    Window w;
    w.window.show();
    // The clicks below aim at tab rectangles, so the window has to be on screen and laid out
    // first.
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    auto* path = w.window.findChild<QLabel*>(QStringLiteral("path_edit"));
    QVERIFY(path);
    QCOMPARE(path->text(), QStringLiteral("/"));
    QTabBar* bar = part<QTabWidget>(w.window, "tabs")->tabBar();

    // Setting the path must not touch the label by itself. The label still reads "/" after the
    // click on tab 1 and turns to "/srv" only after the click on tab 6, which shows that the
    // listing came from choosing STORAGE.
    storage_of(w.window)->set_current_path(QStringLiteral("/srv"));
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    QCOMPARE(part<QTabWidget>(w.window, "tabs")->currentIndex(), 1);
    QCOMPARE(path->text(), QStringLiteral("/"));

    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(6).center());
    QCOMPARE(part<QTabWidget>(w.window, "tabs")->currentIndex(), 6);
    QCOMPARE(path->text(), QStringLiteral("/srv"));
    // No connection: the listing is empty, and so is the table.
    QCOMPARE(w.table(QStringLiteral("file_t"))->rowCount(), 0);
}

void TestInfoTabs::tables_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("headers");
    QTest::newRow("containers") << "docker_t"
                                << QStringList{QStringLiteral("Name"), QStringLiteral("CPU %"),
                                               QStringLiteral("Memory"), QStringLiteral("Net I/O"),
                                               QStringLiteral("Block I/O")};
    QTest::newRow("processes") << "proc_t"
                               << QStringList{QStringLiteral("USER"),  QStringLiteral("PID"),
                                              QStringLiteral("%CPU"),  QStringLiteral("%MEM"),
                                              QStringLiteral("START"), QStringLiteral("COMMAND")};
    QTest::newRow("services") << "serv_t"
                              << QStringList{QStringLiteral("Unit"), QStringLiteral("Load"),
                                             QStringLiteral("Active"), QStringLiteral("Sub"),
                                             QStringLiteral("Description")};
    QTest::newRow("sockets") << "net_t"
                             << QStringList{QStringLiteral("Proto"), QStringLiteral("State"),
                                            QStringLiteral("Local Address"),
                                            QStringLiteral("Foreign Address")};
    QTest::newRow("files") << "file_t"
                           << QStringList{QStringLiteral("Name"), QStringLiteral("Type"),
                                          QStringLiteral("Size"), QStringLiteral("Date")};
}

void TestInfoTabs::tables() {
    QFETCH(QString, name);
    QFETCH(QStringList, headers);
    Window w;
    QTableWidget* table = w.table(name);
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 0);
    // Checked before the loop, since horizontalHeaderItem returns null for a column the table does
    // not have.
    QCOMPARE(table->columnCount(), headers.size());
    for (int c = 0; c < headers.size(); ++c) {
        QCOMPARE(table->horizontalHeaderItem(c)->text(), headers[c]);
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(c), QHeaderView::Stretch);
    }
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(table->verticalHeader()->isHidden());
}

void TestInfoTabs::nginx_and_log_pages() {
    Window w;
    auto* list = w.window.findChild<QListWidget*>(QStringLiteral("nginx_list"));
    auto* config = w.window.findChild<QPlainTextEdit*>(QStringLiteral("nginx_cfg"));
    auto* logs = w.window.findChild<QPlainTextEdit*>(QStringLiteral("logs_view"));
    // QFAIL returns where the analyzer can see it; QVERIFY's return hides behind a call.
    if (list == nullptr || config == nullptr || logs == nullptr)
        QFAIL("the nginx or log page lacks a widget");
    // Equal minimum and maximum widths mean the list keeps 250 pixels however the window is
    // resized.
    QCOMPARE(list->minimumWidth(), 250);
    QCOMPARE(list->maximumWidth(), 250);
    QVERIFY(part<QWidget>(w.window, "tab_nginx")->isAncestorOf(list) &&
            part<QWidget>(w.window, "tab_nginx")->isAncestorOf(config));
    QVERIFY(config->isReadOnly());
    QVERIFY(logs->isReadOnly());
    // Stricter than the nginx check above: the log view must be a direct child of its page, while
    // the nginx widgets may sit at any depth.
    QCOMPARE(logs->parentWidget(), part<QWidget>(w.window, "tab_logs"));
}

// The expected values fix matching inside a cell, not of whole cells: "inactive" contains
// "active", "Initial Setup" and "backup.tar" contain "up", and "10.0%" contains "0.0%". The
// percent sign counts, so "0.0" stays plain. "Running" is green here and "running" in
// update_table_rows, so case makes no difference for that word.
void TestInfoTabs::highlight_data() {
    QTest::addColumn<QString>("cell");
    QTest::addColumn<bool>("green");
    QTest::newRow("Initial Setup") << "Initial Setup" << true;
    QTest::newRow("inactive") << "inactive" << true;
    QTest::newRow("LISTEN") << "LISTEN" << false;
    QTest::newRow("ESTAB") << "ESTAB" << true;
    QTest::newRow("Running") << "Running" << true;
    QTest::newRow("backup.tar") << "backup.tar" << true;
    QTest::newRow("0.0 without percent") << "0.0" << false;
    QTest::newRow("0.0%") << "0.0%" << true;
    QTest::newRow("0.1%") << "0.1%" << true;
    QTest::newRow("10.0%") << "10.0%" << true;
    QTest::newRow("0.2%") << "0.2%" << false;
    QTest::newRow("empty") << "" << false;
}

void TestInfoTabs::highlight() {
    QFETCH(QString, cell);
    QFETCH(bool, green);
    // The table is created without a parent widget, so the unique_ptr is what deletes it.
    std::unique_ptr<QTableWidget> table(create_table({QStringLiteral("A")}));
    update_table(table.get(), {{cell}});
    QCOMPARE(shown(table.get()),
             QList<QStringList>{{(green ? QStringLiteral("+") : QString()) + cell}});
}

// Cells and site names from the server cannot hide or reorder what the window shows; a site
// keeps its exact name for the read.
void TestInfoTabs::server_text_shown_visibly() {
    Window w;
    // The first cell already holds a backslash followed by x2d as ordinary text and must come
    // through unchanged. The second holds a real escape character, which must turn into the four
    // visible characters \x1b. Only three cells are given for five columns, so the last two have
    // no item.
    update_table(w.table(QStringLiteral("serv_t")),
                 {{QStringLiteral("dev-disk-by\\x2d1.service"), QStringLiteral("a\x1b[2Jb"),
                   QStringLiteral(u"x\u202Ey")}});
    // The extra parentheses around the expected list keep its commas from being read by the
    // preprocessor as further macro arguments.
    QCOMPARE(shown(w.table(QStringLiteral("serv_t"))),
             (QList<QStringList>{{QStringLiteral("dev-disk-by\\x2d1.service"),
                                  QStringLiteral("a\\x1b[2Jb"), QStringLiteral("x<U+202E>y"),
                                  QStringLiteral("<none>"), QStringLiteral("<none>")}}));

    StatsSnapshot stats;
    const QString site = QStringLiteral(u"evil\u202Etxt.exe");
    stats.nginx_sites = QStringList{site};
    w.window.update_ui(stats);
    QCOMPARE(part<QListWidget>(w.window, "nginx_list")->item(0)->text(),
             QStringLiteral("evil<U+202E>txt.exe"));
    // The visible text is the escaped form, so the exact name is kept in the item's user data;
    // anything that needs the real site has to take it from there.
    QCOMPARE(part<QListWidget>(w.window, "nginx_list")->item(0)->data(Qt::UserRole).toString(),
             site);
}

void TestInfoTabs::update_table_rows() {
    std::unique_ptr<QTableWidget> table(create_table({QStringLiteral("A"), QStringLiteral("B")}));
    TableRows ten;
    for (int i = 0; i < 10; ++i)
        ten.append({QString::number(i), QStringLiteral("running")});
    // The second column holds "running" in all ten rows, so a cell left over from this update is
    // easy to recognise later, by text and by colour.
    update_table(table.get(), ten);
    QCOMPARE(table->rowCount(), 10);

    // Fewer rows cut the table; a short row keeps the cell to its right, a long one loses
    // what does not fit.
    update_table(table.get(), {{QStringLiteral("x"), QStringLiteral("y")},
                               {QStringLiteral("short")},
                               {QStringLiteral("p"), QStringLiteral("q"), QStringLiteral("dropped"),
                                QStringLiteral("dropped too")}});
    // Traced through: ten rows shrink to three. Row 1 held "1" and "running"; the one-cell row
    // replaces "1" with "short" and leaves the green "running" beside it. Row 2 takes "p" and "q",
    // and its other two cells have no column to go to.
    const QList<QStringList> three{{QStringLiteral("x"), QStringLiteral("y")},
                                   {QStringLiteral("short"), QStringLiteral("+running")},
                                   {QStringLiteral("p"), QStringLiteral("q")}};
    QCOMPARE(shown(table.get()), three);

    // An empty list leaves everything as it is, colours included.
    update_table(table.get(), {});
    QCOMPARE(shown(table.get()), three);
}

void TestInfoTabs::tables_from_snapshots() {
    Window w;
    MockMonitor mock;
    const StatsSnapshot full = mock.get_stats();
    w.window.update_ui(full);

    const QList<QStringList> docker{{QStringLiteral("web-app"), QStringLiteral("8.5%"),
                                     QStringLiteral("120MB / 2GB"), QStringLiteral("1MB / 500KB"),
                                     QStringLiteral("0B / 0B")}};
    // The CPU and memory figures carry no percent sign here, so "0.0" is expected without the
    // green mark, in line with highlight_data.
    const QList<QStringList> processes{{QStringLiteral("root"), QStringLiteral("1"),
                                        QStringLiteral("0.0"), QStringLiteral("0.1"),
                                        QStringLiteral("Jan01"), QStringLiteral("/sbin/init")}};
    const QList<QStringList> services{{QStringLiteral("nginx.service"), QStringLiteral("loaded"),
                                       QStringLiteral("+active"), QStringLiteral("+running"),
                                       QStringLiteral("The NGINX HTTP Server")}};
    const QList<QStringList> sockets{{QStringLiteral("tcp"), QStringLiteral("+ESTAB"),
                                      QStringLiteral("127.0.0.1:80"),
                                      QStringLiteral("192.168.1.10:44321")}};
    // A failing QCOMPARE returns from the lambda only: the failure is recorded, and the test body
    // carries on with the next step.
    const auto check_tables = [&] {
        QCOMPARE(shown(w.table(QStringLiteral("docker_t"))), docker);
        QCOMPARE(shown(w.table(QStringLiteral("proc_t"))), processes);
        QCOMPARE(shown(w.table(QStringLiteral("serv_t"))), services);
        QCOMPARE(shown(w.table(QStringLiteral("net_t"))), sockets);
    };
    check_tables();
    auto* sites = w.window.findChild<QListWidget*>(QStringLiteral("nginx_list"));
    const auto site_names = [sites] {
        QStringList names;
        for (int i = 0; i < sites->count(); ++i)
            names.append(sites->item(i)->text());
        return names;
    };
    QCOMPARE(site_names(),
             (QStringList{QStringLiteral("example.com"), QStringLiteral("example.org")}));
    // Filling the list must not select a site, because making a row current starts reading its
    // config, as nginx_config_failure shows.
    QCOMPARE(sites->currentRow(), -1);

    // A light poll carries empty lists: nothing changes. Sites are listed once only.
    StatsSnapshot light = full;
    light.docker = light.services = light.netstat = light.processes = TableRows();
    // A different site name, so that a list filled a second time, whether replaced or extended,
    // would show up in the comparison below.
    light.nginx_sites = QStringList{QStringLiteral("other.net")};
    w.window.update_ui(light);
    check_tables();
    QCOMPARE(site_names(),
             (QStringList{QStringLiteral("example.com"), QStringLiteral("example.org")}));

    // Mini mode leaves the tables as they were, also after it ends.
    StatsSnapshot changed = full;
    // This snapshot is sent twice, first in mini mode and then outside it. It differs from the
    // full one in the container row and the log, so either of them leaking through in mini mode is
    // caught.
    changed.docker = TableRows{{QStringLiteral("db"), QStringLiteral("1.5%")}};
    changed.logs_raw = QStringLiteral("new log line");
    w.window.compact_mode = true;
    w.window.update_ui(changed);
    w.window.compact_mode = false;
    check_tables();
    QCOMPARE(part<QPlainTextEdit>(w.window, "logs_view")->toPlainText(), *full.logs_raw);

    // The same snapshot must now take effect, so having been passed over in mini mode must not
    // mark its log as already shown. The two-cell container row replaces name and CPU and leaves
    // the three older cells to their right.
    w.window.update_ui(changed);
    QCOMPARE(shown(w.table(QStringLiteral("docker_t"))),
             (QList<QStringList>{{QStringLiteral("db"), QStringLiteral("1.5%"),
                                  QStringLiteral("120MB / 2GB"), QStringLiteral("1MB / 500KB"),
                                  QStringLiteral("0B / 0B")}}));
    QCOMPARE(part<QPlainTextEdit>(w.window, "logs_view")->toPlainText(),
             QStringLiteral("new log line"));
}

void TestInfoTabs::first_rows_get_keyboard_row_data() {
    QTest::addColumn<QString>("name");
    for (const char* name : {"docker_t", "proc_t", "serv_t", "net_t"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// The arrow keys start from a row the table shows as current: the first rows to arrive make the
// first one current, and later polls leave the user's row where it is.
void TestInfoTabs::first_rows_get_keyboard_row() {
    QFETCH(QString, name);
    Window w;
    QTableWidget* table = w.table(name);
    QCOMPARE(table->currentRow(), -1);
    StatsSnapshot none;
    // Empty lists must not make a row current, so the first poll that brings rows is the one that
    // counts, even if it is not the first poll.
    none.docker = none.processes = none.services = none.netstat = TableRows();
    w.window.update_ui(none);
    QCOMPARE(table->currentRow(), -1);

    StatsSnapshot two;
    // Eleven cells are more than any of the four tables has columns (the widest, proc_t, has six),
    // so one row fills them all and the surplus is dropped.
    const TableRow row(11, QStringLiteral("x"));
    two.docker = two.processes = two.services = two.netstat = TableRows{row, row};
    w.window.update_ui(two);
    QCOMPARE(table->currentRow(), 0);
    // Moves off row 0, the one an update picks by itself; otherwise a later poll that reset the
    // current row would go unnoticed.
    table->setCurrentCell(1, 0);
    w.window.update_ui(two);
    QCOMPARE(table->currentRow(), 1);
}

void TestInfoTabs::log_view_follows_changes_only() {
    Window w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QStringList lines;
    // With 300 lines the log is taller than the view and there is something to scroll. The
    // no-break spaces matter as well: toPlainText gives them back as ordinary spaces, so comparing
    // the view's text with the incoming log would see a change on each poll.
    for (int i = 0; i < 300; ++i)
        lines.append(QStringLiteral("line %1 with\u00A0a no-break space").arg(i));
    StatsSnapshot stats;
    stats.logs_raw = lines.join(QLatin1Char('\n'));
    // The log comes while another page is shown; its page opens at the last lines all the same.
    w.window.update_ui(stats);
    part<QTabWidget>(w.window, "tabs")->setCurrentWidget(part<QWidget>(w.window, "tab_logs"));
    QScrollBar* scroll = part<QPlainTextEdit>(w.window, "logs_view")->verticalScrollBar();
    // The view ends on the log's last line, whole; how far the scroll bar may go past it
    // depends on the view's height.
    const auto shows_last_line = [&] {
        // The character count includes the final paragraph separator, so the last cursor position
        // is one less: the text "ab" counts 3 and ends at position 2. The cursor rectangle is in
        // viewport coordinates, hence the comparison with the viewport's own rectangle.
        const QPlainTextEdit* view = part<QPlainTextEdit>(w.window, "logs_view");
        return view->textCursor().position() == view->document()->characterCount() - 1 &&
               view->viewport()->rect().contains(view->cursorRect()) &&
               scroll->maximum() - scroll->value() <= 1;
    };
    // Retried because the page has only just been brought up and its layout may need the event
    // loop. The maximum must be above 0, or the scroll position would prove nothing in the steps
    // that follow.
    QTRY_VERIFY(scroll->maximum() > 0 && shows_last_line());

    // The user scrolls up; the same log again leaves the view where the user put it.
    scroll->setValue(0);
    w.window.update_ui(stats);
    QCOMPARE(scroll->value(), 0);

    lines.append(QStringLiteral("one more"));
    stats.logs_raw = lines.join(QLatin1Char('\n'));
    w.window.update_ui(stats);
    // Not retried, unlike the first check: the page is already visible, and the view must have
    // followed the new line by the time update_ui returns.
    QVERIFY(shows_last_line());
    QVERIFY(part<QPlainTextEdit>(w.window, "logs_view")
                ->toPlainText()
                .endsWith(QStringLiteral("one more")));
}

// The view shows the log with long lines cut (log_lines.h, tested with the logic); the cut text
// is still known as the log it came from, so the same log again leaves the view alone.
void TestInfoTabs::long_log_lines_show_cut() {
    // The long line is 4096 characters plus "xyz", 4099 in all. The view keeps the first 4096 and
    // reports the other 3, while the short lines before and after it stay whole.
    const QString full(4096, QLatin1Char('a'));
    Window w;
    StatsSnapshot stats;
    stats.logs_raw = QStringLiteral("first\n") + full + QStringLiteral("xyz\nlast");
    w.window.update_ui(stats);
    QCOMPARE(part<QPlainTextEdit>(w.window, "logs_view")->toPlainText(),
             QStringLiteral("first\n") + full +
                 QStringLiteral(" \u2026 (3 more characters)\nlast"));
    // An update that sets the text again leaves the cursor at the end of the log, as
    // log_view_follows_changes_only checks. Finding it still at position 0 therefore shows that
    // the second update did nothing to the view.
    part<QPlainTextEdit>(w.window, "logs_view")->moveCursor(QTextCursor::Start);
    w.window.update_ui(stats);
    QCOMPARE(part<QPlainTextEdit>(w.window, "logs_view")->textCursor().position(), 0);
}

void TestInfoTabs::nginx_config_failure() {
    Window w;
    StatsSnapshot stats;
    stats.nginx_sites = QStringList{QStringLiteral("example.com")};
    w.window.update_ui(stats);
    // Marker text: a load without a site name has to leave it standing, and the failed read
    // further down has to replace it.
    part<QPlainTextEdit>(w.window, "nginx_cfg")->setPlainText(QStringLiteral("kept"));
    part<NginxPage>(w.window, "tab_nginx")->load_config(QString());
    QCOMPARE(part<QPlainTextEdit>(w.window, "nginx_cfg")->toPlainText(), QStringLiteral("kept"));

    // Choosing the site reads it, in the background; without a connection the read fails.
    part<QListWidget>(w.window, "nginx_list")->setCurrentRow(0);
    // The result arrives through the event loop after the background read ends, so the comparison
    // is repeated until it holds or times out.
    QTRY_COMPARE(part<QPlainTextEdit>(w.window, "nginx_cfg")->toPlainText(),
                 QStringLiteral("Failed to load config."));
}

// Supplies main() with the application object that widgets need. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestInfoTabs)
#include "tst_info_tabs.moc"
