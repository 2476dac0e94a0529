#include "background_jobs.h"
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
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Large enough that a download over loopback is still running when the test acts on it.
constexpr qint64 BIG_FILE_BYTES = qint64(4) << 30;
// Closing ends the download and every thread long before this; only a hang comes near it.
constexpr qint64 CLOSE_BOUND_MS = 10000;

bool make_sparse_file(const QString& path, qint64 size) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// A TCP listener on 127.0.0.1 that never says a word: the kernel completes the handshake, and
// the client then waits for a server greeting that never comes.
class SilentListener {
  public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        for (const int caller : callers_)
            ::close(caller);
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }
    // Waits, handling events, until one more client has connected; its connection is held open
    // and silent. A client that connected is waiting for the greeting.
    bool wait_for_caller() {
        return QTest::qWaitFor([this] { return take_caller(); }, 10000);
    }

  private:
    bool take_caller() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1)
            return false;
        const int caller = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (caller < 0)
            return false;
        callers_.append(caller);
        return true;
    }

    int fd_;
    int port_ = 0;
    QList<int> callers_;
};

} // namespace

// What the window does while the server is slow or silent: it never waits on it. A transfer
// shows its progress and can be cancelled, DISCONNECT ends a connection attempt that hangs, and
// the window closes while a transfer runs.
class TestWindowWaits : public QObject, private ServerWindowFixture {
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void download_cancelled_half_way_leaves_no_file();
    void upload_cancelled_is_told_and_listed();
    void disconnect_during_a_hanging_attempt();
    void closing_during_a_transfer();

  private:
    void open_window(const ConnectionConfig& config);
    // Starts a download of big.bin into the local folder, through the row menu's action.
    void start_big_download(const QString& target);
};

void TestWindowWaits::initTestCase() {
    start_server();
    QVERIFY(make_sparse_file(on_server(QStringLiteral("big.bin")), BIG_FILE_BYTES));
}

void TestWindowWaits::init() {
    begin_test();
}

void TestWindowWaits::cleanup() {
    end_test();
}

void TestWindowWaits::open_window(const ConnectionConfig& config) {
    window_ = show_window(config, 200);
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void TestWindowWaits::start_big_download(const QString& target) {
    QVERIFY(wait_connected(*window_));
    storage_of(*window_)->set_current_path(server_.home_dir());
    dialogs_->answer_save_file(target);
    storage_of(*window_)->download_selected(QStringLiteral("big.bin"));
    QVERIFY(storage_of(*window_)->busy());
}

// The progress dialog shows bytes and rate; its Cancel ends the download, which leaves no file,
// and the tab works on at once.
void TestWindowWaits::download_cancelled_half_way_leaves_no_file() {
    open_window(config());
    const QString target = local_->filePath(QStringLiteral("big.bin"));
    start_big_download(target);
    QWidget* progress = progress_strip(*window_);
    QVERIFY(!progress->isHidden()); // on its page, which is not the one shown
    QTRY_VERIFY_WITH_TIMEOUT(
        progress_words(*window_).contains(QStringLiteral(" MiB of 4096.0 MiB at ")), 10000);
    // The charts go on meanwhile: polls are not held up by the transfer.
    const int polls = window_->monitor->fetch_counter();
    QTRY_VERIFY_WITH_TIMEOUT(window_->monitor->fetch_counter() > polls + 1, 10000);

    QTest::mouseClick(progress->findChild<QPushButton*>(QStringLiteral("transfer_cancel_btn")),
                      Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!storage_of(*window_)->busy(), 20000);
    QCOMPARE(storage_status(*window_), QStringLiteral("Download cancelled"));
    QCOMPARE(entries(local_->path()), QStringList());
    QVERIFY(progress->isHidden());

    storage_of(*window_)->refresh_files();
    QTRY_VERIFY_WITH_TIMEOUT(!storage_of(*window_)->busy(), 20000);
    QVERIFY(!storage_of(*window_)
                 ->table()
                 ->findItems(QStringLiteral("big.bin"), Qt::MatchExactly)
                 .isEmpty());
}

// A cancelled upload says so, and leaves nothing of the file on the server.
void TestWindowWaits::upload_cancelled_is_told_and_listed() {
    const QString source = local_->filePath(QStringLiteral("up.bin"));
    QVERIFY(make_sparse_file(source, BIG_FILE_BYTES));
    open_window(config());
    QVERIFY(wait_connected(*window_));
    storage_of(*window_)->set_current_path(server_.home_dir());
    show_storage(*window_);
    QTRY_VERIFY_WITH_TIMEOUT(!storage_of(*window_)->busy(), 10000);
    QCOMPARE(QApplication::focusWidget(), storage_of(*window_)->table());
    dialogs_->answer_open_file(source);
    storage_of(*window_)->upload_file();
    QVERIFY(storage_of(*window_)->busy());
    QWidget* progress = progress_strip(*window_);
    QTRY_VERIFY_WITH_TIMEOUT(
        progress_words(*window_).contains(QStringLiteral(" MiB of 4096.0 MiB at ")), 10000);

    QVERIFY(progress->isVisible());
    // The strip took no keyboard; Escape anywhere in the page cancels, as its Cancel does.
    QCOMPARE(QApplication::focusWidget(), storage_of(*window_)->table());
    QTest::keyClick(storage_of(*window_)->table(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!storage_of(*window_)->busy() && !progress->isVisible(), 20000);
    const QList<DialogRequest> told = dialogs_->take_requests();
    QCOMPARE(told.size(), 2); // the file chosen, then the message
    QCOMPARE(told[1].kind, DialogRequest::Kind::Information);
    QCOMPARE(told[1].text, QStringLiteral("The upload of 'up.bin' was cancelled; nothing on the "
                                          "server was changed."));
    QTRY_VERIFY_WITH_TIMEOUT(!storage_of(*window_)->busy(), 10000);
    // The removal of the unfinished file is sent without waiting for its answer, behind the
    // writes already on their way: on a busy machine the server may still be taking those.
    QTRY_COMPARE_WITH_TIMEOUT(QDir(server_.home_dir())
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                                  .filter(QStringLiteral("up.bin")),
                              QStringList(), 10000);
    QVERIFY(storage_of(*window_)
                ->table()
                ->findItems(QStringLiteral("up.bin"), Qt::MatchExactly)
                .isEmpty());
}

// A listener that takes the connection and never says a word: the attempt would hang until its
// time-out. DISCONNECT returns at once and the header says so, for the first attempt and for
// one that RECONNECT started.
void TestWindowWaits::disconnect_during_a_hanging_attempt() {
    SilentListener silent;
    QVERIFY(silent.port() > 0);
    ConnectionConfig hanging = config();
    hanging.port = silent.port();
    open_window(hanging);
    QVERIFY(silent.wait_for_caller());
    QCOMPARE(part<QLabel>(*window_, "status_l")->text(),
             QStringLiteral("STATUS: INITIALIZING CONNECTION..."));

    const auto disconnect_ends_attempt = [this](const char* attempt) {
        QVERIFY2(part<QPushButton>(*window_, "disconnect_btn")->isEnabled(), attempt);
        QElapsedTimer timer;
        timer.start();
        QTest::mouseClick(part<QPushButton>(*window_, "disconnect_btn"), Qt::LeftButton);
        const qint64 took = timer.elapsed();
        qInfo("DISCONNECT during the %s returned after %lld ms", attempt, took);
        QVERIFY2(took < 5000, qPrintable(QString::number(took)));
        QCOMPARE(part<QLabel>(*window_, "status_l")->text(),
                 QStringLiteral("STATION: OFFLINE (USER DISCONNECT)"));
        QVERIFY(part<QPushButton>(*window_, "reconnect_btn")->isEnabled());
        QVERIFY(!window_->monitor->has_client());
        // The attempt's late answer does not change the header: a wait to see that nothing
        // comes.
        QTest::qWait(LATE_RESULT_WAIT_MS);
        QCOMPARE(part<QLabel>(*window_, "status_l")->text(),
                 QStringLiteral("STATION: OFFLINE (USER DISCONNECT)"));
    };
    disconnect_ends_attempt("first attempt");
    if (QTest::currentTestFailed())
        return;

    QTest::mouseClick(part<QPushButton>(*window_, "reconnect_btn"), Qt::LeftButton);
    QVERIFY(silent.wait_for_caller());
    QCOMPARE(part<QLabel>(*window_, "status_l")->text(),
             QStringLiteral("STATION: RE-ESTABLISHING..."));
    disconnect_ends_attempt("attempt of RECONNECT");
}

// Closing the window while a download runs ends every thread and leaves no partial file.
void TestWindowWaits::closing_during_a_transfer() {
    open_window(config());
    const QString target = local_->filePath(QStringLiteral("big.bin"));
    start_big_download(target);
    // The progress shows a rate once bytes have arrived.
    QTRY_VERIFY_WITH_TIMEOUT(
        progress_words(*window_).contains(QStringLiteral(" MiB of 4096.0 MiB at ")), 10000);
    QElapsedTimer timer;
    timer.start();
    window_->cleanup();
    window_.reset();
    const qint64 took = timer.elapsed();
    qInfo("closing during the download took %lld ms", took);
    QVERIFY2(took < CLOSE_BOUND_MS, qPrintable(QString::number(took)));
    QCOMPARE(entries(local_->path()), QStringList());
}

QTEST_MAIN(TestWindowWaits)
#include "tst_window_waits.moc"
