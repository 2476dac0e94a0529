/*
 * Checks what the dashboard shows for a given snapshot of server statistics: texts, bars, chart
 * data, grid places and window size. Apart from the speed formatting test, each test builds its
 * own window, passes snapshots to update_ui and reads the result back from the child widgets. The
 * data functions supply rows of input and expected output, and Shown bundles the visible state of
 * a card so that a row can state it as one value. No state passes between tests, but within a test
 * the order of updates matters, because the window remembers some values from earlier snapshots.
 */
#include "card.h"
#include "chart_widget.h"
#include "dashboard.h"
#include "mock_monitor.h"
#include "offline_window.h"
#include "storage_access.h"
#include "vps_monitor_app.h"
#include "window_parts.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

namespace {

// The dashboard of the offline window shows only what the tests hand to update_ui.
using Window = OfflineWindow;

// What one card shows: value, caption and bar.
struct Shown {
    QString value;
    QString sub;
    int bar;
    // QCOMPARE needs an equality operator; the default one compares both texts and the bar, so a
    // difference in one of them fails the row.
    friend bool operator==(const Shown&, const Shown&) = default;
};

Shown shown(const Card* card) {
    return {card->value_label->text(), card->sub_label->text(), card->progress->value()};
}

// QCOMPARE finds this overload through the namespace of Shown, so the two must stay in the same
// one. The returned buffer is released by the test framework, which is why it comes from
// QTest::toString.
char* toString(const Shown& s) {
    return QTest::toString(QStringLiteral("[%1 | %2 | %3]").arg(s.value, s.sub).arg(s.bar));
}

// Expected in two situations: before any update, and after an update whose snapshot sets no
// system, kernel, cores or load. Only the system name has a real word as its fallback.
const QString INITIAL_INFO = QStringLiteral("System: Linux | Kernel: ... | Cores: ... | Load: ...");

} // namespace

// The macro specialises a Qt template and therefore has to stand at global scope, outside the
// unnamed namespace. The "cards" column stores a list of this type as a metatype.
Q_DECLARE_METATYPE(Shown)

class TestDashboard : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void grid_and_info_bar();
    // Qt Test pairs a slot ending in _data with the slot of the same name without the suffix and
    // runs the latter once per row. Renaming one without the other separates the rows from their
    // test.
    void format_speed_data();
    void format_speed();
    void cards_from_snapshot_data();
    void cards_from_snapshot();
    void info_line_keeps_full_poll_values();
    void hidden_cards_still_change();
    void long_texts_keep_the_window_data();
    void long_texts_keep_the_window();
};

void TestDashboard::grid_and_info_bar() {
    Window w;
    auto* grid = w.window.findChild<QGridLayout*>(QStringLiteral("stats_grid"));
    QVERIFY(grid);
    QCOMPARE(grid->parentWidget(), part<QWidget>(w.window, "stats_grid_widget"));
    QCOMPARE(grid->spacing(), 15);
    // Row and column count from zero, so UPLINK at 1, 0 starts the second line. The last field
    // says whether the card must own a chart; for the others the chart pointer must be null.
    const struct {
        const char* name;
        const char* title;
        int row, column;
        bool chart;
    } cards[] = {
        {"c_cpu", "CORE LOAD", 0, 0, true},         {"c_mem", "MEM RESERVES", 0, 1, true},
        {"c_disk", "STORAGE CLUSTER", 0, 2, false}, {"c_in", "UPLINK", 1, 0, false},
        {"c_out", "DOWNLINK", 1, 1, false},         {"c_up", "SYSTEM UPTIME", 1, 2, false}};
    // Together with the six lookups by name below, this rules out an extra item in the grid.
    QCOMPARE(grid->count(), 6);
    for (const auto& expected : cards) {
        auto* card = w.window.findChild<Card*>(QLatin1String(expected.name));
        QVERIFY2(card, expected.name);
        QCOMPARE(card->title_label->text(), QLatin1String(expected.title));
        QCOMPARE(card->chart != nullptr, expected.chart);
        // For a card outside the grid indexOf gives -1 and getItemPosition leaves these start
        // values alone. They match no expected place, so the comparison fails instead of passing
        // on leftovers from the previous card.
        int row = -1, column = -1, row_span = 0, column_span = 0;
        grid->getItemPosition(grid->indexOf(card), &row, &column, &row_span, &column_span);
        QCOMPARE(QList<int>({row, column, row_span, column_span}),
                 QList<int>({expected.row, expected.column, 1, 1}));
    }

    QFrame* bar = w.window.findChild<QFrame*>(QStringLiteral("bottom_info"));
    QVERIFY(bar);
    QCOMPARE(bar->property("class").toString(), QStringLiteral("Card"));
    QVERIFY(!bar->graphicsEffect());
    auto* info = bar->findChild<QLabel*>(QStringLiteral("sys_info_l"));
    QVERIFY(info);
    QCOMPARE(info->text(), INITIAL_INFO);
    QCOMPARE(info->styleSheet(),
             QStringLiteral("color: #888; font-family: Consolas; font-size: 11px;"));
    // The footer is identified by elimination: the bar must hold exactly two labels, and the one
    // that isn't the info label is the footer. The order in which findChildren returns them
    // doesn't matter.
    const QList<QLabel*> labels = bar->findChildren<QLabel*>();
    QCOMPARE(labels.size(), 2);
    QLabel* footer = labels[0] == info ? labels[1] : labels[0];
    QCOMPARE(footer->text(), QStringLiteral("VANTOR VPS HALBRIX V4.0"));
    QCOMPARE(footer->styleSheet(), QStringLiteral("color: #333; font-weight: 900; letter-spacing: "
                                                  "5px; font-size: 12px;"));
}

void TestDashboard::format_speed_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0.00 KB/s";
    QTest::newRow("999 B/s") << 999.0 << "0.98 KB/s";
    QTest::newRow("fraction of a byte") << 1.5 << "0.00 KB/s";
    QTest::newRow("decimal million") << 1e6 << "976.56 KB/s";
    // The switch to MB happens strictly above 1048576, so the limit itself still reads 1024.00
    // KB/s, and one byte more reads 1.00 MB/s.
    QTest::newRow("exactly 1048576 stays KB") << 1048576.0 << "1024.00 KB/s";
    QTest::newRow("one more is MB") << 1048577.0 << "1.00 MB/s";
    QTest::newRow("five million") << 5e6 << "4.77 MB/s";
    // MB is the largest unit: 1073741824 / 1048576 gives 1024.00 and no further step follows.
    QTest::newRow("a gigabyte per second") << 1073741824.0 << "1024.00 MB/s";
    // 128 B/s is exactly 0.125 KB/s: a tie of the binary value goes to the even digit.
    QTest::newRow("tie rounds to even") << 128.0 << "0.12 KB/s";
    // 384 / 1024 is exactly 0.375, and the even neighbour is 0.38. Rounding ties up would break
    // the row above with 0.13, rounding them down would break this one with 0.37.
    QTest::newRow("tie rounds to even, upward") << 384.0 << "0.38 KB/s";
    // A negative rate lies below the MB limit, so it is divided by 1024 and keeps its sign.
    QTest::newRow("negative") << -2048.0 << "-2.00 KB/s";
}

void TestDashboard::format_speed() {
    QFETCH(double, rate);
    QFETCH(QString, text);
    QCOMPARE(Dashboard::format_speed(rate), text);
}

void TestDashboard::cards_from_snapshot_data() {
    QTest::addColumn<StatsSnapshot>("stats");
    QTest::addColumn<QList<Shown>>("cards"); // c_cpu, c_mem, c_disk, c_in, c_out, c_up
    QTest::addColumn<QString>("info");

    const Shown up_default{QStringLiteral("..."), QStringLiteral("SYSTEM IS UP"), 100};
    // The list follows the card order given at the "cards" column, which the test function repeats
    // when it looks the cards up. Later rows copy this list and replace only the cards their
    // snapshot affects, so they also check that the other cards keep their fallbacks.
    const QList<Shown> defaults{{QStringLiteral("0.0%"), QStringLiteral("I/O WAIT: 0.0%"), 0},
                                {QStringLiteral("0.0%"), QStringLiteral("0 / 0 MB"), 0},
                                {QStringLiteral("0%"), QStringLiteral("USED: 0G / 0G"), 0},
                                {QStringLiteral("0.00 KB/s"), QStringLiteral("TTL: 0 MB"), 0},
                                {QStringLiteral("0.00 KB/s"), QStringLiteral("TTL: 0 MB"), 0},
                                up_default};
    QTest::newRow("no keys at all") << StatsSnapshot{} << defaults << INITIAL_INFO;

    StatsSnapshot full = MockMonitor().get_stats();
    // A fraction above one half tells truncation from rounding: the text keeps 45.7% while the bar
    // must show 45, not 46.
    full.cpu_percent = 45.7;
    QTest::newRow("full poll")
        << full
        << QList<Shown>{{QStringLiteral("45.7%"), QStringLiteral("I/O WAIT: 0.1%"), 45},
                        {QStringLiteral("34.5%"), QStringLiteral("1500 / 4096 MB"), 34},
                        {QStringLiteral("30%"), QStringLiteral("USED: 15G / 50G"), 30},
                        {QStringLiteral("4.88 KB/s"), QStringLiteral("TTL: 14 MB"), 0},
                        {QStringLiteral("1.95 KB/s"), QStringLiteral("TTL: 4 MB"), 0},
                        {QStringLiteral("1 week"), QStringLiteral("SYSTEM IS UP"), 100}}
        << "System: Ubuntu | Kernel: 6.8.0 | Cores: 1 | Load: 0.12, 0.08, 0.05";

    // The first network reading has totals but no rates yet.
    StatsSnapshot first_net;
    // One byte short of 1048576 still counts as 0 MB, while the full amount on the other card
    // gives 1 MB: totals are cut to whole megabytes, not rounded.
    first_net.net_in_total = 1048575;
    first_net.net_out_total = 1048576;
    QList<Shown> first_net_cards = defaults;
    first_net_cards[3] = {QStringLiteral("0.00 KB/s"), QStringLiteral("TTL: 0 MB"), 0};
    first_net_cards[4] = {QStringLiteral("0.00 KB/s"), QStringLiteral("TTL: 1 MB"), 0};
    QTest::newRow("totals without rates") << first_net << first_net_cards << INITIAL_INFO;

    StatsSnapshot rates;
    // A bar is full at 1000000 bytes per second. The second rate is five times that and its bar
    // must stay at 100.
    rates.net_in_speed = 1e6;
    rates.net_out_speed = 5e6;
    // The unsigned long long factor keeps the product out of int range trouble: 5 * 1048576 * 1024
    // is 5368709120, more than 32 bits hold. It shows as 5120 MB.
    rates.net_in_total = 5ull * 1048576 * 1024;
    QList<Shown> rate_cards = defaults;
    rate_cards[3] = {QStringLiteral("976.56 KB/s"), QStringLiteral("TTL: 5120 MB"), 100};
    rate_cards[4] = {QStringLiteral("4.77 MB/s"), QStringLiteral("TTL: 0 MB"), 100};
    QTest::newRow("rates fill their bars at a million") << rates << rate_cards << INITIAL_INFO;

    StatsSnapshot slow;
    slow.net_in_speed = 999;
    // One byte below the full-bar rate: 99.9999 is cut to 99, although the text rounds to the same
    // 976.56 KB/s as a full million.
    slow.net_out_speed = 999999;
    QList<Shown> slow_cards = defaults;
    slow_cards[3] = {QStringLiteral("0.98 KB/s"), QStringLiteral("TTL: 0 MB"), 0};
    slow_cards[4] = {QStringLiteral("976.56 KB/s"), QStringLiteral("TTL: 0 MB"), 99};
    QTest::newRow("bar values truncated") << slow << slow_cards << INITIAL_INFO;

    // Texts are shown as the server printed them; numbers get their fixed decimals.
    StatsSnapshot odd;
    // 0.25 is an exact binary tie, so one decimal gives the even 0.2, not 0.3.
    odd.cpu_percent = 0.25;
    odd.cpu_wa = QStringLiteral("0,3");
    // The text rounds up to 100.0% while the bar is cut to 99, so the two may disagree near a
    // whole number.
    odd.mem_percent = 99.96;
    odd.mem_used = 0;
    odd.disk_percent = 100;
    odd.disk_used = QStringLiteral("0G");
    odd.uptime = QStringLiteral("up 3 days, 4 hours");
    // The %1 is part of the server's text and must come through untouched. Filling the info line
    // with chained arg calls could take it for a placeholder and replace it.
    odd.load_avg = QStringLiteral("1.00 %1 0.50");
    QList<Shown> odd_cards = defaults;
    odd_cards[0] = {QStringLiteral("0.2%"), QStringLiteral("I/O WAIT: 0,3%"), 0};
    odd_cards[1] = {QStringLiteral("100.0%"), QStringLiteral("0 / 0 MB"), 99};
    odd_cards[2] = {QStringLiteral("100%"), QStringLiteral("USED: 0G / 0G"), 100};
    odd_cards[5] = {QStringLiteral("up 3 days, 4 hours"), QStringLiteral("SYSTEM IS UP"), 100};
    QTest::newRow("texts as carried")
        << odd << odd_cards << "System: Linux | Kernel: ... | Cores: ... | Load: 1.00 %1 0.50";
}

void TestDashboard::cards_from_snapshot() {
    QFETCH(StatsSnapshot, stats);
    QFETCH(QList<Shown>, cards);
    QFETCH(QString, info);
    Window w;
    w.window.update_ui(stats);

    const QList<Card*> order{part<Card>(w.window, "c_cpu"),  part<Card>(w.window, "c_mem"),
                             part<Card>(w.window, "c_disk"), part<Card>(w.window, "c_in"),
                             part<Card>(w.window, "c_out"),  part<Card>(w.window, "c_up")};
    // Each row must list six cards, since the index runs over the looked-up cards and reads the
    // expected list at the same position.
    for (int i = 0; i < order.size(); ++i)
        QCOMPARE(shown(order[i]), cards[i]);
    QCOMPARE(part<QLabel>(w.window, "sys_info_l")->text(), info);
    // The charts get the values themselves, not the truncated bar values.
    QCOMPARE(part<Card>(w.window, "c_cpu")->chart->data,
             QList<double>{stats.cpu_percent.value_or(0)});
    QCOMPARE(part<Card>(w.window, "c_mem")->chart->data,
             QList<double>{stats.mem_percent.value_or(0)});
}

// Only every fifth poll carries system, kernel and cores; the line keeps them in between, while
// the load follows every poll.
void TestDashboard::info_line_keeps_full_poll_values() {
    Window w;
    StatsSnapshot full;
    full.os = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    full.kernel = QStringLiteral("6.1.0-18-amd64");
    full.cores = QStringLiteral("2");
    full.load_avg = QStringLiteral("0.10 0.20 0.30");
    w.window.update_ui(full);
    QCOMPARE(part<QLabel>(w.window, "sys_info_l")->text(),
             QStringLiteral("System: Debian GNU/Linux 12 (bookworm) | "
                            "Kernel: 6.1.0-18-amd64 | Cores: 2 | Load: "
                            "0.10 0.20 0.30"));
    // Leaves system, kernel and cores unset, so their values on the line can only come from the
    // snapshot before.
    StatsSnapshot light;
    light.load_avg = QStringLiteral("0.40 0.50 0.60");
    w.window.update_ui(light);
    QCOMPARE(part<QLabel>(w.window, "sys_info_l")->text(),
             QStringLiteral("System: Debian GNU/Linux 12 (bookworm) | "
                            "Kernel: 6.1.0-18-amd64 | Cores: 2 | Load: "
                            "0.40 0.50 0.60"));
    // An empty snapshot separates the two kinds of value: the remembered three stay, while the
    // load falls back to dots instead of repeating 0.40 0.50 0.60.
    w.window.update_ui(StatsSnapshot{});
    QCOMPARE(part<QLabel>(w.window, "sys_info_l")->text(),
             QStringLiteral("System: Debian GNU/Linux 12 (bookworm) | "
                            "Kernel: 6.1.0-18-amd64 | Cores: 2 | Load: "
                            "..."));
}

void TestDashboard::hidden_cards_still_change() {
    Window w;
    w.window.show();
    // The flag and the hidden widgets are set by hand here, so the test depends only on how
    // update_ui treats them.
    w.window.compact_mode = true;
    // The casts give the braced list a single element type; with Card and QWidget pointers mixed,
    // the loop couldn't deduce one.
    for (QWidget* hidden : {static_cast<QWidget*>(part<Card>(w.window, "c_in")),
                            static_cast<QWidget*>(part<Card>(w.window, "c_out")),
                            static_cast<QWidget*>(part<Card>(w.window, "c_up")),
                            static_cast<QWidget*>(part<QWidget>(w.window, "bottom_info"))})
        hidden->hide();
    StatsSnapshot stats;
    stats.net_in_speed = 2048;
    stats.net_out_speed = 4096;
    stats.uptime = QStringLiteral("2 days");
    stats.load_avg = QStringLiteral("1 2 3");
    w.window.update_ui(stats);
    QCOMPARE(part<Card>(w.window, "c_in")->value_label->text(), QStringLiteral("2.00 KB/s"));
    QCOMPARE(part<Card>(w.window, "c_out")->value_label->text(), QStringLiteral("4.00 KB/s"));
    QCOMPARE(part<Card>(w.window, "c_up")->value_label->text(), QStringLiteral("2 days"));
    QVERIFY(part<QLabel>(w.window, "sys_info_l")->text().endsWith(QStringLiteral("Load: 1 2 3")));
}

void TestDashboard::long_texts_keep_the_window_data() {
    QTest::addColumn<StatsSnapshot>("stats");
    // Rows that leave it empty test the dashboard alone.
    QTest::addColumn<QString>("path"); // shown in the storage tab, when not empty
    StatsSnapshot uptime;
    uptime.uptime = QStringLiteral("3 years, 51 weeks, 6 days, 23 hours, 59 minutes");
    QTest::newRow("long uptime") << uptime << QString();
    // A server without uptime -p: the next section's raw lines land in the card.
    StatsSnapshot busybox;
    busybox.uptime = QStringLiteral(" 10:01:02 up 3 days,  4:05,  load average: 0.00, 0.01, 0.05\n"
                                    "MemTotal:        1012388 kB\nMemFree:          81840 kB\n"
                                    "MemAvailable:    520604 kB");
    QTest::newRow("four raw lines") << busybox << QString();
    StatsSnapshot disk;
    disk.disk_used = QStringLiteral("1234567.8G");
    disk.disk_total = QStringLiteral("9876543.2G");
    disk.mem_used = 123456789;
    disk.mem_total = 987654321;
    QTest::newRow("long captions") << disk << QString();
    StatsSnapshot system;
    system.os = QStringLiteral("Debian GNU/Linux trixie/sid with a rather long name (testing) ")
                    .repeated(3);
    system.kernel = QStringLiteral("6.12.0-0.rc7.20241112gitcfaaa7d010d1.60.fc42.x86_64");
    QTest::newRow("long system name") << system << QString();
    // The folder is 30 * 9 + 4 = 274 characters long and has no space at which a line could break.
    // Its snapshot is empty, so the length comes from the path only.
    QTest::newRow("deep folder") << StatsSnapshot{}
                                 << QStringLiteral("/srv/www/").repeated(30) +
                                        QStringLiteral("site");
}

// No text from the server changes the window's size or the grid: the three columns stay equal,
// the rows keep their height, and the window can still be as small as it was.
void TestDashboard::long_texts_keep_the_window() {
    QFETCH(StatsSnapshot, stats);
    QFETCH(QString, path);
    Window w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    StatsSnapshot usual = MockMonitor().get_stats();
    // The reference geometry is taken with ordinary values on show, so the later comparison
    // measures only what the long texts change.
    w.window.update_ui(usual);
    // A changed text only posts a layout request. Without handling the events first, the geometry
    // read next could still be the old one; the same holds after the second update.
    QApplication::processEvents();
    const QList<Card*> cards{part<Card>(w.window, "c_cpu"),  part<Card>(w.window, "c_mem"),
                             part<Card>(w.window, "c_disk"), part<Card>(w.window, "c_in"),
                             part<Card>(w.window, "c_out"),  part<Card>(w.window, "c_up")};
    QList<QRect> places;
    for (Card* card : cards)
        places << card->geometry();
    // Taken before the storage tab is opened, so for the deep folder row the comparison covers the
    // tab as well as its long path.
    const QSize least = w.window.minimumSizeHint();

    if (!path.isEmpty()) {
        show_storage(w.window);
        w.window.findChild<QLabel*>(QStringLiteral("path_edit"))->setText(path);
    }
    w.window.update_ui(stats);
    QApplication::processEvents();
    QCOMPARE(w.window.size(), QSize(1200, 900));
    // The minimum width may grow, but not beyond 1200 or its earlier value, whichever is larger.
    // The minimum height has no such room and must match exactly.
    QVERIFY2(w.window.minimumSizeHint().width() <= std::max(least.width(), 1200),
             qPrintable(QString::number(w.window.minimumSizeHint().width())));
    QCOMPARE(w.window.minimumSizeHint().height(), least.height());
    for (int i = 0; i < cards.size(); ++i)
        QCOMPARE(cards[i]->geometry(), places[i]);
    // Three equal columns can't always share a width evenly, so the first and last may differ by
    // the one pixel left over.
    QVERIFY(std::abs(part<Card>(w.window, "c_cpu")->width() -
                     part<Card>(w.window, "c_disk")->width()) <= 1);
}

// Creates the QApplication that the widgets need and runs the slots. The include after it brings
// in the meta-object code, which is required here because the Q_OBJECT class is declared in a
// source file.
QTEST_MAIN(TestDashboard)
#include "tst_dashboard.moc"
