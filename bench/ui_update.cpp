// How long update_ui keeps the interface thread busy with one full snapshot, offscreen. The
// goal is under 1 % of the fastest poll interval (200 ms): 2 ms. Then the two large inputs the
// window must take without freezing: a folder of 10,001 entries in the file table and a log of
// one 1 MiB line, each with the paint that follows. Prints figures; asserts nothing.

#include "stats_parser.h"
#include "vps_monitor_app.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int WARM_UP_CALLS = 200;
constexpr int CALLS = 5000;
constexpr int PAINTED_CALLS = 300;
constexpr double GOAL_MS = 2.0;

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(share * double(values.size() - 1));
    return values[at];
}

// The busy server's full poll, with rates as a second poll would have them. Snapshots differ
// from call to call in their numbers, as live ones do, so no label keeps its text.
std::vector<StatsSnapshot> snapshots(const QString& text) {
    const StatsSnapshot base = parse_probe_output(text, NetRateState{}, 1.7e9).snapshot;
    std::vector<StatsSnapshot> result;
    for (int i = 0; i < 64; ++i) {
        StatsSnapshot s = base;
        s.cpu_percent = 3.0 + i * 1.37;
        s.mem_percent = s.mem_percent.value_or(40.0) + i * 0.1;
        s.net_in_speed = 1500.0 * (i + 1);
        s.net_out_speed = 700000.0 + 9000.0 * i;
        result.push_back(s);
    }
    return result;
}

// Milliseconds for each call of update_ui; with paint, each call is followed by the event
// loop's paint of what it changed, so the figure holds the drawing of cards and charts too.
std::vector<double> time_updates(VPSMonitorApp& window, const std::vector<StatsSnapshot>& input,
                                 int calls, bool paint) {
    std::vector<double> spent_ms;
    spent_ms.reserve(calls);
    for (int i = 0; i < calls; ++i) {
        const StatsSnapshot& stats = input[size_t(i) % input.size()];
        const auto start = std::chrono::steady_clock::now();
        window.update_ui(stats);
        if (paint)
            QApplication::processEvents();
        const std::chrono::duration<double, std::milli> spent =
            std::chrono::steady_clock::now() - start;
        spent_ms.push_back(spent.count());
    }
    return spent_ms;
}

// Milliseconds for each of `times` runs of `step`, each followed by the paint it causes.
template <typename Step> std::vector<double> time_painted(int times, Step step) {
    std::vector<double> spent_ms;
    for (int i = 0; i < times; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step(i);
        QApplication::processEvents();
        const std::chrono::duration<double, std::milli> spent =
            std::chrono::steady_clock::now() - start;
        spent_ms.push_back(spent.count());
    }
    return spent_ms;
}

// Rows as the monitor's listing gives them: one folder, then files f00000 to f09999.
TableRows folder_rows(int files) {
    TableRows rows{{QStringLiteral("z-dir"), QStringLiteral("DIR"), QStringLiteral("4.0 KB"),
                    QStringLiteral("2026-12-15 10:00")}};
    for (int i = 0; i < files; ++i)
        rows.append({QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("FILE"),
                     QStringLiteral("%1.0 KB").arg(i % 100), QStringLiteral("2026-12-15 10:00")});
    return rows;
}

void print(const char* what, const std::vector<double>& ms) {
    std::printf("  %s: median %.4f ms, p90 %.4f ms, max %.4f ms (%zu calls)\n", what,
                percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0), ms.size());
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the program runs (main.cpp): style sheet colours pass on to child widgets.
    QApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles);
    QApplication app(argc, argv);

    QFile file(QStringLiteral(VPSMON_BUSY_POLL));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", VPSMON_BUSY_POLL);
        return 1;
    }
    const std::vector<StatsSnapshot> input = snapshots(QString::fromUtf8(file.readAll()));

    // A key that does not exist ends the window's connection attempt at once, without network.
    QTemporaryDir dir;
    VPSMonitorApp window(ConnectionConfig{QStringLiteral("127.0.0.1"), QStringLiteral("root"),
                                          dir.filePath(QStringLiteral("no_such_key")), 1});
    window.show();
    QApplication::processEvents();

    time_updates(window, input, WARM_UP_CALLS, false);
    QApplication::processEvents();
    const std::vector<double> alone = time_updates(window, input, CALLS, false);
    QApplication::processEvents();
    const std::vector<double> painted = time_updates(window, input, PAINTED_CALLS, true);

    std::printf("bench_ui_update: full snapshot of %s, window %dx%d, platform %s\n",
                VPSMON_BUSY_POLL, window.width(), window.height(),
                qPrintable(QGuiApplication::platformName()));
    print("update_ui", alone);
    print("update_ui and the paint that follows it", painted);

    // Each run gets rows or a log that differ from the last, as a new folder or log would.
    const TableRows big_folder = folder_rows(10000);
    window.tabs->setCurrentWidget(window.tab_files);
    const std::vector<double> folder = time_painted(5, [&](int i) {
        VPSMonitorApp::update_table(window.file_t, i % 2 ? TableRows() : big_folder);
    });
    window.tabs->setCurrentWidget(window.tab_logs);
    const std::vector<double> log_line = time_painted(6, [&](int i) {
        StatsSnapshot stats = input.front();
        stats.logs_raw = QString(1 << 20, QLatin1Char(char('a' + i)));
        if (i % 2) // words every eight characters on every other run
            for (qsizetype k = 7; k < stats.logs_raw->size(); k += 8)
                (*stats.logs_raw)[k] = QLatin1Char(' ');
        window.update_ui(stats);
    });
    print("10,001 rows into the file table (every other run empties it)", folder);
    print("update_ui with a log of one 1 MiB line (with and without spaces), shown", log_line);

    const double median_ms = percentile(alone, 0.5);
    std::printf("  update_ui median %.4f ms [goal < %.1f ms: %s]\n", median_ms, GOAL_MS,
                median_ms < GOAL_MS ? "met" : "NOT met");
    return 0;
}
