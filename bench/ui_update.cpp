// How long update_ui keeps the interface thread busy with one full snapshot, offscreen, alone and
// with the paint that follows; goals: under 2 ms alone (1 % of the fastest poll interval, 200 ms)
// and under 3 ms with the paint. Then the two large inputs the window must take without freezing:
// a folder of 10,001 entries in the file table and a log of one 1 MiB line, each with the paint
// that follows. Last, the whole program's processor time per poll while the real window, shown
// on a virtual X display (an Xvfb of its own, ended with it), polls the local test server at 1 s
// for a minute: that part runs in a child process of its own. Prints figures; asserts nothing.
//
// Usage: bench_ui_update [--no-server] [--server-seconds N]
//        bench_ui_update --shown-window N   (the child: needs a display and QT_QPA_PLATFORM=xcb)

#include "bench_support.h"
#include "stats_parser.h"
#include "storage_page.h"
#include "test_ssh_server.h"
#include "vps_monitor_app.h"
#include "worker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/prctl.h>
#include <vector>

namespace {

constexpr int WARM_UP_CALLS = 200;
constexpr int CALLS = 5000;
constexpr int PAINTED_CALLS = 300;
constexpr double GOAL_MS = 2.0;
constexpr double PAINTED_GOAL_MS = 3.0;
constexpr int SERVER_SECONDS = 60;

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
    spent_ms.reserve(static_cast<size_t>(calls));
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

// The child's part: the real window against the test server at the default 1 s, shown on the
// display the environment names. The processor time counts every thread of the program (the
// interface, the poll thread, the shell reader) over whole polls after the first.
int shown_window(int seconds) {
    BenchServer bench;
    if (!bench.start())
        return 1;
    const TestSshServer& server = bench.server;
    VPSMonitorApp window(
        ConnectionConfig{server.host(), server.user(), server.client_key_path(), server.port()});
    window.show();
    // An event loop of its own, as the program's: a loop that spins would count its own spinning.
    QEventLoop loop;
    int polls = 0;
    QObject::connect(window.worker.get(), &Worker::stats_updated, &window, [&polls, &loop] {
        if (++polls == 1)
            loop.quit();
    });
    QTimer give_up;
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, &loop, &QEventLoop::quit);
    give_up.start(30000);
    loop.exec();
    give_up.stop();
    if (polls == 0) {
        std::fprintf(stderr, "no poll arrived within 30 s\n");
        return 1;
    }

    const int first = polls;
    const double process_start = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    const double interface_start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double process_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    const double interface_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - interface_start;
    const int counted = polls - first;
    const double wall_ms = double(wall.elapsed());

    std::printf("  shown window on %s, %d s at 1 s polls against the test server: %d polls\n",
                qPrintable(QGuiApplication::platformName()), seconds, counted);
    if (counted > 0) {
        std::printf("  processor time per poll: %.2f ms for the program, %.2f ms on the interface "
                    "thread\n",
                    process_ms / counted, interface_ms / counted);
        std::printf("  share of one core: %.2f %% for the program, %.2f %% on the interface "
                    "thread\n",
                    100.0 * process_ms / wall_ms, 100.0 * interface_ms / wall_ms);
    }
    return 0;
}

// Ends the process and waits for it; a process that does not end on SIGTERM is killed.
void end_process(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
}

// A virtual X display of this run's own. Xvfb is a child of this process and ends with the
// object, or with this process should that die first, so that no display stays behind.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        xvfb_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }
    ~VirtualDisplay() { end_process(xvfb_); }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts Xvfb; its display's name (":N"), or no value when it did not start.
    std::optional<QString> start() {
        // Xvfb picks a free display and writes its number on the descriptor given.
        xvfb_.start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QByteArray number;
        for (int reads = 0; reads < 100 && !number.contains('\n') && xvfb_.waitForReadyRead(10000);
             ++reads)
            number += xvfb_.readAllStandardOutput();
        bool ok = false;
        number.trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
        return QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }

  private:
    QProcess xvfb_;
};

// Runs this program again on a virtual X display for the shown-window part and passes its
// figures on.
void run_shown_window_child(const char* self, int seconds) {
    std::fflush(stdout); // the child writes to the same output
    VirtualDisplay display;
    const std::optional<QString> name = display.start();
    if (!name) {
        std::printf("  shown window: no figures (Xvfb did not start)\n");
        return;
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), *name);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    child.setProcessEnvironment(env);
    child.start(QString::fromLocal8Bit(self),
                {QStringLiteral("--shown-window"), QString::number(seconds)});
    const bool done = child.waitForStarted() && child.waitForFinished((seconds + 120) * 1000) &&
                      child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    end_process(child);
    if (!done)
        std::printf("  shown window: no figures (the window or the test server failed)\n");
}
} // namespace

int main(int argc, char** argv) {
    const QStringList args = [&] {
        QStringList list;
        for (int i = 1; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    const auto option = [&args](const char* name) { return args.indexOf(QLatin1String(name)); };
    const bool child = option("--shown-window") >= 0;
    if (!child)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the program runs (main.cpp): style sheet colours pass on to child widgets.
    QApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles);
    QApplication app(argc, argv);
    if (child)
        return shown_window(args.value(option("--shown-window") + 1).toInt());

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
        update_table(window.storage_page->table(), i % 2 ? TableRows() : big_folder);
    });
    window.tabs->setCurrentWidget(window.findChild<QWidget*>(QStringLiteral("tab_logs")));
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
    const double painted_ms = percentile(painted, 0.5);
    std::printf("  update_ui and paint median %.4f ms [goal < %.1f ms: %s]\n", painted_ms,
                PAINTED_GOAL_MS, painted_ms < PAINTED_GOAL_MS ? "met" : "NOT met");

    if (option("--no-server") < 0) {
        const std::optional<int> seconds =
            int_option(args, QStringLiteral("--server-seconds"), SERVER_SECONDS, 5);
        if (!seconds) {
            std::fprintf(stderr, "--server-seconds takes a number of at least 5\n");
            return 2;
        }
        run_shown_window_child(argv[0], *seconds);
    }
    return 0;
}
