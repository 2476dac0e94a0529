// How long the interface thread goes without running its event loop while the window works with a
// distant server: the real window, driven through its own actions, against the test server
// behind a relay that adds 25 ms each way. A 10 ms timer runs throughout; its worst gap during
// each action is the longest the window stood still; for a listing also the time until its
// first rows are in the table. Prints figures; asserts nothing.
// Last, a tree of small files goes up and back down through the storage page's transfer queue
// (ui_stall_tree.h).
// Usage: bench_ui_stall [--mib N] [--entries N] [--tree-files N] [--only tree]
// (folders of 20,000 and N entries are listed; --only tree runs the tree alone)

#include "bench_support.h"
#include "delay_relay.h"
#include "dialog_seam.h"
#include "stall_meter.h"
#include "storage_page.h"
#include "test_ssh_server.h"
#include "ui_stall_tree.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "worker.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int RELAY_DELAY_MS = 25;
// The folder listed whatever --entries says, unless that is smaller; --entries sets the larger.
constexpr int SMALL_LISTING = 20000;
constexpr int DEFAULT_LARGE_LISTING = 100000;
constexpr int DEFAULT_TREE_FILES = 10000;

bool make_sparse_file(const QString& path, qint64 size) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

// A listener that never accepts: a connection attempt to it waits for a greeting that never
// comes.
int silent_listener(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

struct Figures {
    double stall_ms = 0;
    double seconds = 0;
    double first_rows_s = -1; // a listing: when its first rows were in the table; -1 for never
};

// Runs the action, then lets the event loop run until done() holds (at most five minutes).
Figures measure(const std::function<void()>& action, const std::function<bool()>& done) {
    StallMeter meter;
    meter.start();
    QElapsedTimer clock;
    clock.start();
    action();
    if (!QTest::qWaitFor(done, 300000))
        std::fprintf(stderr, "  (did not finish within five minutes)\n");
    Figures figures;
    figures.seconds = double(clock.nsecsElapsed()) / 1e9;
    figures.stall_ms = meter.stop();
    return figures;
}

void report(const char* what, const Figures& figures, double mib = 0) {
    std::printf("%-44s worst stall %7.1f ms   took %6.2f s", what, figures.stall_ms,
                figures.seconds);
    if (mib > 0)
        std::printf("   %6.1f MiB/s", mib / figures.seconds);
    std::printf("\n");
    std::fflush(stdout);
}

// Lists the folder at the window's current path, noting when the table first gains rows: the
// listing's first slice is in (all of its cells set before the event loop runs again), to be
// shown at the next paint. The old rows leave first, which removes rows and inserts none.
Figures measure_listing(VPSMonitorApp& window, const std::function<bool()>& done) {
    QElapsedTimer clock;
    double first_rows_s = -1;
    const QMetaObject::Connection watch = QObject::connect(
        window.storage_page->table()->model(), &QAbstractItemModel::rowsInserted, [&] {
            if (first_rows_s < 0)
                first_rows_s = double(clock.nsecsElapsed()) / 1e9;
        });
    Figures figures = measure(
        [&] {
            clock.start();
            window.storage_page->refresh_files();
        },
        done);
    QObject::disconnect(watch);
    figures.first_rows_s = first_rows_s;
    return figures;
}

// Closes the preview dialog as soon as it shows.
void close_modal_when_shown() {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modal->close();
            poll->deleteLater();
        }
    });
    poll->start(5);
}

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> relay_exit = run_delay_relay_if_asked(argc, argv))
        return *relay_exit;
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const std::optional<int> mib_option = int_option(app.arguments(), QStringLiteral("--mib"), 256);
    const std::optional<int> listing_option =
        int_option(app.arguments(), QStringLiteral("--entries"), DEFAULT_LARGE_LISTING);
    const std::optional<int> tree_option =
        int_option(app.arguments(), QStringLiteral("--tree-files"), DEFAULT_TREE_FILES, 100);
    const qsizetype only_at = app.arguments().indexOf(QStringLiteral("--only"));
    const bool tree_only = only_at >= 0;
    if (!mib_option || !listing_option || !tree_option ||
        (tree_only && app.arguments().value(only_at + 1) != QLatin1String("tree")) ||
        !only_options(app.arguments(),
                      {QStringLiteral("--mib"), QStringLiteral("--entries"),
                       QStringLiteral("--tree-files"), QStringLiteral("--only")})) {
        std::fprintf(stderr,
                     "usage: bench_ui_stall [--mib N] [--entries N] [--tree-files N] [--only "
                     "tree]   (N >= 1; folders of %d and of N entries are listed, default N %d; "
                     "a tree of %d files by default, at least 100)\n",
                     SMALL_LISTING, DEFAULT_LARGE_LISTING, DEFAULT_TREE_FILES);
        return 2;
    }
    const int mib = *mib_option;
    std::vector<int> listings = {std::min(SMALL_LISTING, *listing_option), *listing_option};
    listings.erase(std::unique(listings.begin(), listings.end()), listings.end());
    if (tree_only)
        listings.clear();
    const auto folder_of = [](int entries) { return QStringLiteral("many-%1").arg(entries); };

    BenchServer bench;
    if (!bench.start())
        return 1;
    TestSshServer& server = bench.server;
    const QDir remote(server.home_dir());
    QTemporaryDir local;
    const qint64 bytes = qint64(mib) << 20;
    const QString upload_source = local.filePath(QStringLiteral("up.bin"));
    QByteArray preview_text;
    while (preview_text.size() + 80 <= VPSMonitor::PREVIEW_LIMIT)
        preview_text += QByteArray(79, 'p') + '\n';
    if (!make_sparse_file(remote.filePath(QStringLiteral("down.bin")), bytes) ||
        !make_sparse_file(upload_source, bytes) ||
        !server.put_home_file(QStringLiteral("preview.txt"), preview_text)) {
        std::fprintf(stderr, "cannot make the files\n");
        return 1;
    }
    {
        VPSMonitor setup(server.host(), server.user(), server.client_key_path(), server.port());
        if (!setup.connect().first) {
            std::fprintf(stderr, "cannot connect to make the folders\n");
            return 1;
        }
        for (const int entries : listings) {
            if (setup.execute(QStringLiteral("mkdir -p %1 && cd %1 && seq 1 %2 | xargs touch")
                                  .arg(folder_of(entries))
                                  .arg(entries)) != QString()) {
                std::fprintf(stderr, "cannot make the folder of %d entries\n", entries);
                return 1;
            }
        }
    }
    DelayRelayProcess relay;
    if (!relay.start(server.port(), RELAY_DELAY_MS)) {
        std::fprintf(stderr, "cannot start the relay\n");
        return 1;
    }
    std::printf("bench_ui_stall: the window against sshd through a relay of %d ms each way; "
                "worst gap of a %d ms timer during each action\n",
                RELAY_DELAY_MS, TICK_MS);

    ScriptedDialogs dialogs;
    auto window = std::make_unique<VPSMonitorApp>(
        ConnectionConfig{server.host(), server.user(), server.client_key_path(), relay.port()});
    window->show();
    if (!QTest::qWaitFor(
            [&] { return window->status_l->text() == QStringLiteral("STATION: CONNECTED"); },
            30000)) {
        std::fprintf(stderr, "the window did not connect\n");
        return 1;
    }
    window->storage_page->set_current_path(server.home_dir());
    const auto idle = [&] { return !window->storage_page->busy(); };
    if (tree_only) {
        run_tree_case(*window, dialogs, server.home_dir(), local.path(), *tree_option);
        window.reset();
        return 0;
    }

    dialogs.answer_save_file(local.filePath(QStringLiteral("down.bin")));
    report(
        qPrintable(QStringLiteral("download of %1 MiB").arg(mib)),
        measure([&] { window->storage_page->download_selected(QStringLiteral("down.bin")); }, idle),
        mib);
    QFile::remove(local.filePath(QStringLiteral("down.bin")));

    dialogs.answer_open_file(upload_source);
    report(qPrintable(QStringLiteral("upload of %1 MiB (and the listing after)").arg(mib)),
           measure([&] { window->storage_page->upload_file(); }, idle), mib);

    for (const int entries : listings) {
        window->storage_page->set_current_path(remote.filePath(folder_of(entries)));
        const Figures figures = measure_listing(*window, idle);
        report(qPrintable(QStringLiteral("listing of %1 entries").arg(entries)), figures);
        // A listing cut at the client's limit shows fewer rows, and says so beside the path.
        std::printf("%-44s first rows after %6.2f s   %d rows shown%s\n", "", figures.first_rows_s,
                    window->storage_page->table()->rowCount(),
                    window->findChild<QLabel*>(QStringLiteral("path_edit"))
                            ->text()
                            .contains(QStringLiteral("not listed"))
                        ? " (listing cut short)"
                        : "");
        std::fflush(stdout);
    }
    window->storage_page->set_current_path(server.home_dir());

    report("preview of a text file at the preview limit",
           measure(
               [&] {
                   close_modal_when_shown();
                   window->storage_page->preview_selected(QStringLiteral("preview.txt"));
               },
               idle));

    run_tree_case(*window, dialogs, server.home_dir(), local.path(), *tree_option);

    // A poll waiting on a server that has stopped answering.
    server.stop_sessions();
    QTest::qWait(1500);
    report("DISCONNECT during a stalled poll",
           measure([&] { QTest::mouseClick(window->disconnect_btn, Qt::LeftButton); },
                   [] { return true; }));
    server.continue_sessions();
    window.reset();

    int port = 0;
    const int listener = silent_listener(&port);
    window = std::make_unique<VPSMonitorApp>(
        ConnectionConfig{server.host(), server.user(), server.client_key_path(), port});
    window->show();
    QTest::qWait(500);
    report("DISCONNECT during a connection attempt",
           measure([&] { QTest::mouseClick(window->disconnect_btn, Qt::LeftButton); },
                   [] { return true; }));
    window.reset();
    ::close(listener);
    return 0;
}
