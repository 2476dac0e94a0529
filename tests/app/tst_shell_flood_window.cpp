#include "server_window.h"
#include "shell_page.h"
#include "storage_access.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "window_parts.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <memory>

namespace {

// How long the flood runs: a few seconds in the test suite; VPSMON_FLOOD_SECONDS sets a longer
// soak by hand.
int flood_seconds() {
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("VPSMON_FLOOD_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 6;
}

// VPSMON_FLOOD_BUSYBOX=1 runs it against the busybox test account, which has its own lock, so
// that a long soak leaves the usual account to the other tests.
TestSshServer::Account flood_account() {
    return qEnvironmentVariableIntValue("VPSMON_FLOOD_BUSYBOX") == 1
               ? TestSshServer::Account::Busybox
               : TestSshServer::Account::Standard;
}

} // namespace

// The real window against a real server while its shell prints without pause: the shell reader,
// the poll thread and the interface thread's file listings share the one connection, and mini
// mode is switched back and forth. The window must stay alive and in order, its shell view
// bounded.
class TestShellFloodWindow : public QObject, private ServerWindowFixture {
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase();
    void flood_with_polls_listings_and_mini_mode();
    void cleanupTestCase();

  public:
    TestShellFloodWindow() : ServerWindowFixture(flood_account()) {}
};

void TestShellFloodWindow::initTestCase() {
    home_ = std::make_unique<ScopedTestHome>();
    start_server();
    QVERIFY(server_.put_home_file(QStringLiteral("files/a.txt"), "a\n"));
    QVERIFY(open_connected(window_, server_));
    QTRY_VERIFY_WITH_TIMEOUT(part<ShellPage>(*window_, "tab_term")->channel(), CONNECT_TIMEOUT_MS);
}

void TestShellFloodWindow::flood_with_polls_listings_and_mini_mode() {
    part<QTabWidget>(*window_, "tabs")->setCurrentWidget(part<QWidget>(*window_, "tab_term"));
    part<QLineEdit>(*window_, "terminal_in")
        ->setText(QStringLiteral("while :; do head -c 65536 /dev/zero | tr '\\0' x; echo; done"));
    QTest::keyClick(part<QLineEdit>(*window_, "terminal_in"), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(part<QPlainTextEdit>(*window_, "terminal_out")
                                 ->toPlainText()
                                 .contains(QStringLiteral("xxxx")),
                             10000);

    int toggles = 0, listings = 0;
    const QDeadlineTimer end(flood_seconds() * 1000);
    while (!end.hasExpired()) {
        QTest::mouseClick(part<QPushButton>(*window_, "compact_btn"), Qt::LeftButton);
        ++toggles;
        QTest::qWait(150);
        if (!window_->compact_mode) {
            // Choosing the tab lists the folder.
            storage_of(*window_)->set_current_path(QStringLiteral("files"));
            show_storage(*window_);
            QTRY_VERIFY_WITH_TIMEOUT(!storage_of(*window_)->busy(), 10000);
            QCOMPARE(storage_of(*window_)->table()->rowCount(), 1);
            ++listings;
            part<QTabWidget>(*window_, "tabs")
                ->setCurrentWidget(part<QWidget>(*window_, "tab_term"));
        }
        QVERIFY2(part<QLabel>(*window_, "status_l")->text() == CONNECTED,
                 qPrintable(part<QLabel>(*window_, "status_l")->text()));
    }
    if (window_->compact_mode)
        QTest::mouseClick(part<QPushButton>(*window_, "compact_btn"), Qt::LeftButton);
    qInfo("%d mini-mode switches and %d listings during the flood", toggles, listings);
    QVERIFY(part<QPlainTextEdit>(*window_, "terminal_out")->blockCount() <= 10000);
    // Polls went on beside the flood.
    QVERIFY(window_->monitor->fetch_counter() > 1);
}

void TestShellFloodWindow::cleanupTestCase() {
    window_.reset();
}

QTEST_MAIN(TestShellFloodWindow)
#include "tst_shell_flood_window.moc"
