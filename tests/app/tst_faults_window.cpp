#include "dialog_seam.h"
#include "quiet_waits.h"
#include "server_window.h"
#include "storage_access.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "window_parts.h"
#include "worker.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

// Every call that waits on a silent server returns within this bound.
constexpr qint64 SILENCE_BOUND_MS = 20000;
// Large enough that a transfer over loopback is still running when the sessions are killed.
constexpr qint64 BIG_FILE_BYTES = qint64(512) << 20;

QStringList entries(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                               QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

// The server's home without the shell's dot files: a shell of an earlier session may still write
// its history there when the server ends it.
QStringList visible_entries(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// A file of the given size that takes no disk space (it reads as zeros).
bool make_sparse_file(const QString& path, qint64 size) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

// True once this process has written into a file in folder. The download writes to a temporary
// file that has no name on Linux until it is complete (O_TMPFILE), so open files are looked at
// too.
bool local_file_written(const QString& folder) {
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
        if (file.size() > 0)
            return true;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd :
         fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = fds.filePath(fd);
        struct stat info {};
        if (QFile::symLinkTarget(path).startsWith(folder + QLatin1Char('/')) &&
            ::stat(QFile::encodeName(path).constData(), &info) == 0 && info.st_size > 0)
            return true;
    }
    return false;
}

// Runs `act` once `ready` holds, checking every 2 ms on its own thread for at most 30 s, while
// the interface thread is busy in the code under test.
class WhenReady {
  public:
    WhenReady(std::function<bool()> ready, std::function<void()> act)
        : thread_([this, ready = std::move(ready), act = std::move(act)] {
              QElapsedTimer timer;
              timer.start();
              while (!stop_ && !timer.hasExpired(30000)) {
                  if (ready()) {
                      act();
                      acted_ = true;
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~WhenReady() { finish(); }
    bool finish() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return acted_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> acted_{false};
    std::thread thread_;
};

} // namespace

// The window against a real OpenSSH server that fails in the ways real servers do: sessions
// killed during transfers, a server that stops answering, a new host key, local files that
// cannot be written or read, and very large folders and log lines. After each the window must
// show what happened, stay usable, and lose nothing.
class TestFaultsWindow : public QObject, private ServerWindowFixture {
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void sessions_killed_during_transfer_data();
    void sessions_killed_during_transfer();
    void stopped_server_releases_poll_and_listing();
    void server_down_then_back();
    void new_host_key_is_refused();
    void local_files_that_fail_change_nothing_data();
    void local_files_that_fail_change_nothing();
    void large_folder_and_long_log_line();
    void silent_file_service_leaves_the_window_usable();
    void slow_listing_shows_progress_in_the_page();
    void cancelled_change_says_what_the_server_holds();

  private:
    QString status_text() const { return part<QLabel>(*window_, "status_l")->text(); }
    // The names the file table shows, without dot files (see visible_entries).
    QStringList shown_files() const;
    void click(const char* name);
    void wait_for_files();
    // Opens the window and waits until it is connected with the storage tab showing home.
    void open_window();
    // Waits for the red status of a lost session, then reconnects with the button.
    void expect_loss_then_reconnect();
};

void TestFaultsWindow::initTestCase() {
    // The file service is the tests' proxy, passing everything through unless a test says.
    server_.set_hostile_sftp(true);
    start_server();
}

void TestFaultsWindow::init() {
    begin_test();
    QVERIFY(server_.set_sftp_mode(QString()));
    for (const QString& name : entries(server_.home_dir()))
        QVERIFY(QFileInfo(on_server(name)).isDir() ? QDir(on_server(name)).removeRecursively()
                                                   : QFile::remove(on_server(name)));
}

void TestFaultsWindow::cleanup() {
    end_test();
}

QStringList TestFaultsWindow::shown_files() const {
    QStringList names;
    for (int row = 0; row < storage_of(*window_)->table()->rowCount(); ++row)
        if (!storage_of(*window_)->table()->item(row, 0)->text().startsWith(QLatin1Char('.')))
            names.append(storage_of(*window_)->table()->item(row, 0)->text());
    return names;
}

void TestFaultsWindow::click(const char* name) {
    auto* button = window_->findChild<QPushButton*>(QLatin1String(name));
    QVERIFY2(button, name);
    QVERIFY2(button->isEnabled(), name);
    QTest::mouseClick(button, Qt::LeftButton);
    wait_for_files();
}

void TestFaultsWindow::wait_for_files() {
    // The storage tab's operations run as jobs; this waits for the one started, and the listing
    // it may lead to.
    QVERIFY(QTest::qWaitFor([this] { return !storage_of(*window_)->busy(); }, 60000));
}

void TestFaultsWindow::open_window() {
    QVERIFY(open_connected(window_, server_, 200));
    storage_of(*window_)->set_current_path(server_.home_dir());
    show_storage(*window_);
    wait_for_files();
}

void TestFaultsWindow::expect_loss_then_reconnect() {
    QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>(*window_, "status_l")->styleSheet(),
                              QStringLiteral("color: #F55;"), SILENCE_BOUND_MS + 5000);
    QVERIFY(part<QPushButton>(*window_, "reconnect_btn")->isEnabled());
    QVERIFY(!part<QPushButton>(*window_, "disconnect_btn")->isEnabled());
    click("reconnect_btn");
    QVERIFY(wait_connected(*window_));
}

void TestFaultsWindow::sessions_killed_during_transfer_data() {
    QTest::addColumn<bool>("download");
    QTest::newRow("download") << true;
    QTest::newRow("upload") << false;
}

void TestFaultsWindow::sessions_killed_during_transfer() {
    QFETCH(bool, download);
    const QString big_remote = on_server(QStringLiteral("big.bin"));
    const QString big_local = local_->filePath(QStringLiteral("big.bin"));
    QVERIFY(make_sparse_file(download ? big_remote : big_local, BIG_FILE_BYTES));
    open_window();
    QCOMPARE(shown_files(), download ? QStringList{QStringLiteral("big.bin")} : QStringList{});

    // The sessions die once the first bytes have arrived where the transfer writes.
    const QString written_to = download ? QString() : big_remote;
    const QString local_dir = local_->path();
    WhenReady killer(
        [=] { return download ? local_file_written(local_dir) : QFileInfo(written_to).size() > 0; },
        [this] { server_.kill_sessions(); });

    if (download) {
        dialogs_->answer_save_file(local_->filePath(QStringLiteral("saved.bin")));
        storage_of(*window_)->download_selected(QStringLiteral("big.bin"));
    } else {
        dialogs_->answer_open_file(big_local);
        click("upload_btn");
    }
    wait_for_files();
    QVERIFY2(killer.finish(), "the transfer ended before the sessions could be killed");

    if (download) {
        // Nothing under the chosen name and no partial file left beside it.
        QCOMPARE(entries(local_->path()), QStringList{});
    } else {
        QCOMPARE(QFileInfo(big_local).size(), BIG_FILE_BYTES); // the source is untouched
    }
    expect_loss_then_reconnect();
    click("refresh_btn");
    QCOMPARE(shown_files(), QStringList{QStringLiteral("big.bin")});
}

void TestFaultsWindow::stopped_server_releases_poll_and_listing() {
    QVERIFY(server_.put_home_file(QStringLiteral("kept.txt"), "kept"));
    open_window();
    QCOMPARE(shown_files(), QStringList{QStringLiteral("kept.txt")});

    // Frozen while the polls run; the listing that follows waits on the same silent connection.
    QVERIFY(server_.stop_sessions());
    QElapsedTimer timer;
    timer.start();
    click("refresh_btn");
    const qint64 listing_ms = timer.elapsed();
    qInfo("the listing on the frozen server returned after %lld ms", listing_ms);
    QVERIFY2(listing_ms < SILENCE_BOUND_MS, qPrintable(QString::number(listing_ms)));
    QCOMPARE(storage_of(*window_)->table()->rowCount(),
             0); // a failed listing shows nothing, and says why
    QCOMPARE(storage_status(*window_),
             QStringLiteral("Cannot list %1: the connection was lost").arg(server_.home_dir()));
    QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>(*window_, "status_l")->styleSheet(),
                              QStringLiteral("color: #F55;"), SILENCE_BOUND_MS);
    QVERIFY2(timer.elapsed() < SILENCE_BOUND_MS + 1000,
             qPrintable(QString::number(timer.elapsed())));

    QVERIFY(server_.continue_sessions());
    click("reconnect_btn");
    QVERIFY(wait_connected(*window_));
    QCOMPARE(storage_status(*window_), QString()); // the words about the loss no longer hold
    click("refresh_btn");
    QCOMPARE(shown_files(), QStringList{QStringLiteral("kept.txt")});
}

// The whole server goes away: RECONNECT fails while it is down and works once it is back.
void TestFaultsWindow::server_down_then_back() {
    open_window();
    server_.stop();
    QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>(*window_, "status_l")->styleSheet(),
                              QStringLiteral("color: #F55;"), SILENCE_BOUND_MS + 5000);
    click("reconnect_btn");
    QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>(*window_, "status_l")->styleSheet(),
                              QStringLiteral("color: #F55;"), 20000);
    QVERIFY(part<QPushButton>(*window_, "reconnect_btn")->isEnabled());
    QVERIFY(!window_->monitor->has_client());
    click("refresh_btn");
    QCOMPARE(storage_status(*window_), QStringLiteral("No connection to the server"));

    QString error;
    QVERIFY2(server_.restart(false, &error), qPrintable(error));
    click("reconnect_btn");
    QVERIFY(wait_connected(*window_));
}

void TestFaultsWindow::new_host_key_is_refused() {
    open_window();
    QFile known_hosts(home_->known_hosts_path());
    QVERIFY(known_hosts.open(QIODevice::ReadOnly));
    const QByteArray recorded = known_hosts.readAll();
    known_hosts.close();
    QVERIFY(recorded.contains(server_.host_key_line().section(QLatin1Char(' '), 1).toLatin1()));

    QString error;
    QVERIFY2(server_.restart(true, &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>(*window_, "status_l")->styleSheet(),
                              QStringLiteral("color: #F55;"), SILENCE_BOUND_MS + 5000);
    click("reconnect_btn");
    const QString refused = QStringLiteral("STATION: HOST KEY FOR [127.0.0.1]:%1 HAS CHANGED; "
                                           "CONNECTION REFUSED")
                                .arg(server_.port());
    QTRY_VERIFY_WITH_TIMEOUT(status_text().startsWith(refused), 20000);
    QCOMPARE(part<QLabel>(*window_, "status_l")->styleSheet(), QStringLiteral("color: #F55;"));
    QVERIFY(part<QPushButton>(*window_, "reconnect_btn")->isEnabled());
    QVERIFY(!window_->monitor->has_client());

    QVERIFY(known_hosts.open(QIODevice::ReadOnly));
    QCOMPARE(known_hosts.readAll(), recorded);
}

void TestFaultsWindow::local_files_that_fail_change_nothing_data() {
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("local_path"); // below the temporary local folder
    QTest::newRow("download below a file") << true << "plain.txt/saved";
    QTest::newRow("download into a missing folder") << true << "no/such/folder/saved";
    QTest::newRow("download over a folder") << true << "folder";
    QTest::newRow("upload of a missing file") << false << "missing.txt";
    QTest::newRow("upload of a folder") << false << "folder";
    QTest::newRow("upload of a dangling link") << false << "dangling";
}

void TestFaultsWindow::local_files_that_fail_change_nothing() {
    QFETCH(bool, download);
    QFETCH(QString, local_path);
    QVERIFY(server_.put_home_file(QStringLiteral("remote.txt"), "remote"));
    QVERIFY(make_sparse_file(local_->filePath(QStringLiteral("plain.txt")), 5));
    QVERIFY(QDir(local_->path()).mkpath(QStringLiteral("folder/inner")));
    QVERIFY(QFile::link(local_->filePath(QStringLiteral("gone")),
                        local_->filePath(QStringLiteral("dangling"))));
    open_window();
    const QStringList local_before = entries(local_->path());
    const QStringList folder_before = entries(local_->filePath(QStringLiteral("folder")));
    const QStringList remote_before = visible_entries(server_.home_dir());

    const QString path = local_->filePath(local_path);
    const QString remote =
        on_server(download ? QStringLiteral("remote.txt") : QFileInfo(local_path).fileName());
    QVERIFY(!(download ? window_->monitor->download_file(remote, path)
                       : window_->monitor->upload_file(path, remote)));
    // The same through the window's own actions: nothing changed, and the tab says why.
    if (download) {
        dialogs_->answer_save_file(path);
        storage_of(*window_)->download_selected(QStringLiteral("remote.txt"));
        wait_for_files();
    } else {
        dialogs_->answer_open_file(path);
        click("upload_btn");
    }
    QCOMPARE(storage_status(*window_),
             download ? QStringLiteral("Cannot download remote.txt: the local file cannot be "
                                       "written")
                      : QStringLiteral("Cannot upload %1: the local file cannot be read")
                            .arg(QFileInfo(path).fileName()));
    QCOMPARE(entries(local_->path()), local_before);
    QCOMPARE(entries(local_->filePath(QStringLiteral("folder"))), folder_before);
    QCOMPARE(visible_entries(server_.home_dir()), remote_before);
    QCOMPARE(QFileInfo(local_->filePath(QStringLiteral("plain.txt"))).size(), 5);
    QCOMPARE(dialogs_->requests().size(), 1); // the file dialog only, no message

    // The session is unharmed.
    QCOMPARE(status_text(), CONNECTED);
    QCOMPARE(window_->monitor->get_file_bytes(on_server(QStringLiteral("remote.txt"))),
             std::optional<QByteArray>(QByteArray("remote")));
}

void TestFaultsWindow::large_folder_and_long_log_line() {
    constexpr int COUNT = 10000;
    const QString crowd = on_server(QStringLiteral("crowd"));
    QVERIFY(QDir().mkpath(crowd));
    for (int i = 0; i < COUNT; ++i) {
        QFile file(QDir(crowd).filePath(QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0'))));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir(crowd).mkdir(QStringLiteral("z-dir")));
    open_window();

    storage_of(*window_)->set_current_path(crowd);
    QElapsedTimer timer;
    timer.start();
    click("refresh_btn");
    const qint64 refresh_ms = timer.elapsed();
    QCOMPARE(storage_of(*window_)->table()->rowCount(), COUNT + 1);
    QCOMPARE(storage_of(*window_)->table()->item(0, 0)->text(),
             QStringLiteral("z-dir")); // folders first
    QCOMPARE(storage_of(*window_)->table()->item(1, 0)->text(), QStringLiteral("f00000"));
    QCOMPARE(storage_of(*window_)->table()->item(COUNT, 0)->text(), QStringLiteral("f09999"));
    QCOMPARE(storage_of(*window_)->table()->item(COUNT, 2)->text(), QStringLiteral("0.0 KB"));
    timer.restart();
    const int listed = int(window_->monitor->list_dir(crowd).size());
    qInfo("10,001 entries: whole refresh %lld ms, of which the listing alone about %lld ms",
          refresh_ms, timer.elapsed());
    QCOMPARE(listed, COUNT + 1);

    // One log line of 1 MiB: the view shows its start and what was left out; the window answers
    // afterwards.
    StatsSnapshot snapshot;
    snapshot.logs_raw = QString(1 << 20, QLatin1Char('x'));
    part<QTabWidget>(*window_, "tabs")->setCurrentWidget(part<QWidget>(*window_, "tab_logs"));
    timer.restart();
    window_->update_ui(snapshot);
    // Checked before the events run: the next poll's log replaces it.
    QVERIFY(part<QPlainTextEdit>(*window_, "logs_view")
                ->toPlainText()
                .startsWith(QString(4096, QLatin1Char('x')) + QStringLiteral(" \u2026 (")));
    part<QPlainTextEdit>(*window_, "logs_view")->repaint();
    qInfo("1 MiB log line shown in %lld ms", timer.elapsed());
    QTest::qWait(SEVERAL_POLLS_WAIT_MS); // polls go on meanwhile, and none fails
    QCOMPARE(status_text(), CONNECTED);
}

// A file service that accepts its channel and never answers: the attempt ends at the reply
// limit, the dashboard goes on polling, the header keeps a way out at every moment, and the
// storage tab says what is wrong and tries again at REFRESH.
void TestFaultsWindow::silent_file_service_leaves_the_window_usable() {
    open_window();
    window_->monitor->set_file_reply_limit(std::chrono::milliseconds(1500));
    QVERIFY(server_.set_sftp_mode(QStringLiteral("silent")));
    QTest::mouseClick(part<QPushButton>(*window_, "disconnect_btn"), Qt::LeftButton);
    QTest::mouseClick(part<QPushButton>(*window_, "reconnect_btn"), Qt::LeftButton);
    QCOMPARE(status_text(), QStringLiteral("STATION: RE-ESTABLISHING..."));
    QVERIFY(part<QPushButton>(*window_, "disconnect_btn")->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(status_text(),
                              QStringLiteral("STATION: THE SFTP SUBSYSTEM DID NOT START"), 10000);
    QVERIFY(part<QPushButton>(*window_, "reconnect_btn")->isEnabled());
    QVERIFY(part<QPushButton>(*window_, "disconnect_btn")->isEnabled());
    QSignalSpy polls(window_->worker.get(), &Worker::stats_updated);
    QVERIFY(polls.wait(10000));

    click("refresh_btn");
    QCOMPARE(storage_status(*window_),
             QStringLiteral("Cannot list %1: the server gives no file access (SFTP)")
                 .arg(server_.home_dir()));
    QVERIFY(server_.put_home_file(QStringLiteral("seen.txt"), "x"));
    QVERIFY(server_.set_sftp_mode(QString()));
    click("refresh_btn");
    QCOMPARE(shown_files(), QStringList{QStringLiteral("seen.txt")});
    QTest::mouseClick(part<QPushButton>(*window_, "disconnect_btn"), Qt::LeftButton);
    QCOMPARE(status_text(), QStringLiteral("STATION: OFFLINE (USER DISCONNECT)"));
}

// A listing that the server answers slowly shows its progress at the foot of the page at once,
// in no window of its own, and leaves the keyboard where it was: Return there is refused with a
// word, and Escape cancels the listing.
void TestFaultsWindow::slow_listing_shows_progress_in_the_page() {
    QVERIFY(server_.put_home_file(QStringLiteral("kept.txt"), "kept"));
    QVERIFY(server_.set_sftp_mode(QStringLiteral("delay-all:500")));
    open_window();
    QCOMPARE(shown_files(), QStringList{QStringLiteral("kept.txt")});
    QWidget* table = storage_of(*window_)->table();
    QCOMPARE(QApplication::focusWidget(), table);
    QVERIFY(progress_strip(*window_)->isHidden());

    storage_of(*window_)->refresh_files();
    QVERIFY(storage_of(*window_)->busy());
    QVERIFY(progress_strip(*window_)->isVisible());
    QCOMPARE(progress_words(*window_), QStringLiteral("Listing ") + server_.home_dir());
    QCOMPARE(QApplication::focusWidget(), table);
    QWidgetList shown;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible())
            shown.append(top);
    QCOMPARE(shown, QWidgetList{window_.get()});

    QTest::keyClick(table, Qt::Key_Return);
    QVERIFY(storage_of(*window_)->busy());
    QVERIFY2(storage_status(*window_).startsWith(QStringLiteral("Busy: Listing")),
             qPrintable(storage_status(*window_)));
    QTest::keyClick(table, Qt::Key_Escape);
    wait_for_files();
    QCOMPARE(storage_status(*window_), QStringLiteral("Listing cancelled"));
    QVERIFY(progress_strip(*window_)->isHidden());
    QCOMPARE(QApplication::focusWidget(), table);
}

// The server carries out a delete or a new folder but answers late, and the user cancels while
// the answer is on its way: the window lists the folder again and says what the server holds,
// not that nothing was done.
void TestFaultsWindow::cancelled_change_says_what_the_server_holds() {
    QVERIFY(server_.put_home_file(QStringLiteral("gone.txt"), "x"));
    QVERIFY(server_.set_sftp_mode(QStringLiteral("delay-paths:20000")));
    open_window();
    QCOMPARE(shown_files(), QStringList{QStringLiteral("gone.txt")});
    QWidget* table = storage_of(*window_)->table();

    dialogs_->answer_message(QMessageBox::Yes);
    storage_of(*window_)->delete_item(QStringLiteral("gone.txt"), false);
    QTRY_VERIFY(!QFile::exists(on_server(QStringLiteral("gone.txt"))));
    QTest::keyClick(table, Qt::Key_Escape);
    wait_for_files();
    QCOMPARE(storage_status(*window_), QStringLiteral("Deleted gone.txt"));
    QCOMPARE(shown_files(), QStringList());

    dialogs_->answer_text(QStringLiteral("made"));
    storage_of(*window_)->new_folder();
    QTRY_VERIFY(QFileInfo(on_server(QStringLiteral("made"))).isDir());
    QTest::keyClick(table, Qt::Key_Escape);
    wait_for_files();
    QCOMPARE(storage_status(*window_), QStringLiteral("Created folder made"));
    QCOMPARE(shown_files(), QStringList{QStringLiteral("made")});
}

QTEST_MAIN(TestFaultsWindow)
#include "tst_faults_window.moc"
