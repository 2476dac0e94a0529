#include "quiet_waits.h"
#include "server_window.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "worker.h"
#include "worker_log.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <memory>

namespace {

QLabel* status_of(QWidget& window) {
    return window.findChild<QLabel*>(QStringLiteral("status_l"));
}

QPushButton* button(QWidget& window, const char* name) {
    return window.findChild<QPushButton*>(QString::fromLatin1(name));
}

} // namespace

// The main window's session controls against a real OpenSSH server on the loopback interface.
class TestMainWindowServer : public QObject, private ServerWindowFixture {
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void session_through_disconnect_and_reconnect();
    void lost_session_shows_in_red();
    void worker_reports_loss_once_per_run();
    void unrecorded_host_key_is_shown();
};

void TestMainWindowServer::initTestCase() {
    start_server();
}

void TestMainWindowServer::init() {
    begin_test();
}

void TestMainWindowServer::cleanup() {
    end_test();
}

void TestMainWindowServer::session_through_disconnect_and_reconnect() {
    VPSMonitorApp window(config());
    window.show();
    QLabel* status = status_of(window);
    QPushButton* reconnect = button(window, "reconnect_btn");
    QPushButton* disconnect = button(window, "disconnect_btn");
    QCOMPARE(status->text(), QStringLiteral("STATUS: INITIALIZING CONNECTION..."));

    QTRY_COMPARE_WITH_TIMEOUT(status->text(), CONNECTED, 15000);
    QCOMPARE(status->styleSheet(), QStringLiteral("color: #0F0;"));
    QVERIFY(!reconnect->isEnabled());
    QVERIFY(disconnect->isEnabled());
    QVERIFY(!server_.session_pids().isEmpty());

    QTest::mouseClick(disconnect, Qt::LeftButton);
    QCOMPARE(status->text(), QStringLiteral("STATION: OFFLINE (USER DISCONNECT)"));
    QCOMPARE(status->styleSheet(), QStringLiteral("color: #888;"));
    QVERIFY(reconnect->isEnabled());
    QVERIFY(!disconnect->isEnabled());
    QVERIFY(window.worker->isFinished());
    QVERIFY(!window.monitor->has_client());
    QTRY_VERIFY_WITH_TIMEOUT(server_.session_pids().isEmpty(), 10000);

    QTest::mouseClick(reconnect, Qt::LeftButton);
    QCOMPARE(status->text(), QStringLiteral("STATION: RE-ESTABLISHING..."));
    QCOMPARE(status->styleSheet(), QStringLiteral("color: #FFD700;"));
    QVERIFY(!reconnect->isEnabled());
    QVERIFY(disconnect->isEnabled()); // the way out of an attempt that hangs

    QTRY_COMPARE_WITH_TIMEOUT(status->text(), CONNECTED, 15000);
    QCOMPARE(status->styleSheet(), QStringLiteral("color: #0F0;"));
    QVERIFY(!reconnect->isEnabled());
    QVERIFY(disconnect->isEnabled());
    QVERIFY(window.worker->isRunning());
}

void TestMainWindowServer::lost_session_shows_in_red() {
    VPSMonitorApp window(config());
    window.worker->interval = 200;
    QLabel* status = status_of(window);
    QPushButton* reconnect = button(window, "reconnect_btn");
    QPushButton* disconnect = button(window, "disconnect_btn");
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), CONNECTED, 15000);

    QVERIFY(server_.kill_sessions());
    QTRY_COMPARE_WITH_TIMEOUT(status->styleSheet(), QStringLiteral("color: #F55;"), 30000);
    const std::optional<QString> reason = window.monitor->connection_lost();
    QVERIFY(reason);
    QCOMPARE(status->text(), QStringLiteral("STATION: ") + reason->toUpper());
    QVERIFY(reconnect->isEnabled());
    QVERIFY(!disconnect->isEnabled());

    QTest::mouseClick(reconnect, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), CONNECTED, 15000);
    QVERIFY(disconnect->isEnabled());

    // RECONNECT can be offered while the old run may still report its connection lost (an
    // attempt that failed after the connection was made); a loss still queued when the user
    // asks for a new session belongs to the old one.
    QVERIFY(server_.kill_sessions());
    // Waits without handling events, so that the report stays queued.
    QVERIFY(wait_without_events([&window] { return window.monitor->connection_lost().has_value(); },
                                30000));
    // The poll that began after the loss was seen has reported it once the one after it begins.
    const int polls = window.monitor->fetch_counter();
    QVERIFY(wait_without_events(
        [&window, polls] { return window.monitor->fetch_counter() >= polls + 2; }, 10000));
    window.reconnect_session();
    QCOMPARE(status->text(), QStringLiteral("STATION: RE-ESTABLISHING..."));
    QVERIFY(!reconnect->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), CONNECTED, 15000);
}

void TestMainWindowServer::worker_reports_loss_once_per_run() {
    const ConnectionConfig c = config();
    VPSMonitor monitor(c.host, c.user, c.key_path, c.port);
    Worker worker(monitor);
    worker.interval = 100;
    WorkerLog log(worker);

    for (int run = 1; run <= 2; ++run) {
        worker.begin();
        QTRY_COMPARE_WITH_TIMEOUT(log.statuses.size(), run, 15000);
        QVERIFY2(log.statuses.last().second, qPrintable(log.statuses.last().first));
        QVERIFY(server_.kill_sessions());
        QTRY_COMPARE_WITH_TIMEOUT(log.losses.size(), run, 30000);
        QVERIFY(!log.losses.last().isEmpty());
        // More polls of the broken session, each of which could report the loss again.
        const int polls = monitor.fetch_counter();
        QTRY_VERIFY_WITH_TIMEOUT(monitor.fetch_counter() >= polls + 3, 10000);
        worker.stop();
        QCoreApplication::sendPostedEvents(&log, QEvent::MetaCall);
        QCOMPARE(log.losses.size(), run); // the lasting loss is not reported again
    }
}

// A server whose key cannot be pinned is connected, and the header says the key was not recorded.
void TestMainWindowServer::unrecorded_host_key_is_shown() {
    QFile blocker(home_->path() + QStringLiteral("/.ssh")); // a file where the folder should be
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    VPSMonitorApp window(config());
    window.show();
    QLabel* status = status_of(window);
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(CONNECTED), 15000);
    QVERIFY2(status->text().contains(QStringLiteral("HOST KEY NOT RECORDED")),
             qPrintable(status->text()));
    QVERIFY(!button(window, "reconnect_btn")->isEnabled());
}

QTEST_MAIN(TestMainWindowServer)
#include "tst_main_window_server.moc"
