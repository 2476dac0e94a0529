#include "background_jobs.h"
#include "dialog_seam.h"
#include "server_window.h"
#include "shell_page.h"
#include "shell_worker.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "window_parts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <memory>
#include <unistd.h>

namespace {

// Stands in for the server's reboot command on the test account: bash reads ~/.bashrc for
// commands that sshd runs, so ~/bin comes first on the PATH, and the script only notes its call.
const QByteArray BASHRC = "PATH=\"$HOME/bin:$PATH\"\n";
const QByteArray REBOOT_STAND_IN = "#!/bin/sh\necho called >>\"$HOME/reboot-calls\"\n";

} // namespace

// The shell console and the reboot question against a real OpenSSH server on the loopback
// interface.
class TestShellTabServer : public QObject, private ServerWindowFixture {
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void typed_line_comes_back();
    void empty_return_sends_line_feed();
    void reconnect_replaces_reader();
    void terminal_takes_the_view_width();
    void keys_after_a_tab_click_reach_the_shell();
    void reboot_question_data();
    void reboot_question();

  private:
    void type_line(const QString& text);
    // The terminal's width as the shell reports it, the n-th time asked; 0 when it does not say.
    int reported_columns(int n);
    const ShellPage& shell() const { return *part<ShellPage>(*window_, "tab_term"); }
    QString output() const { return part<QPlainTextEdit>(*window_, "terminal_out")->toPlainText(); }
    void connect_window();

    bool stand_in_ready = false;
};

void TestShellTabServer::initTestCase() {
    home_ = std::make_unique<ScopedTestHome>();
    start_server();
    // Only a dedicated test account (tests run as root) gets the stand-in: otherwise the server
    // logs in the user's own account, whose ~/.bashrc is not ours to replace.
    if (geteuid() == 0) {
        QVERIFY(server_.put_home_file(QStringLiteral(".bashrc"), BASHRC));
        QVERIFY(server_.put_home_file(QStringLiteral("bin/reboot"), REBOOT_STAND_IN));
        QVERIFY(
            QFile::setPermissions(QDir(server_.home_dir()).filePath(QStringLiteral("bin/reboot")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadOther | QFile::ExeOther));
        stand_in_ready = true;
    }
    QVERIFY(open_connected(window_, server_));
    connect_window();
    part<QTabWidget>(*window_, "tabs")->setCurrentWidget(part<QWidget>(*window_, "tab_term"));
}

void TestShellTabServer::connect_window() {
    QVERIFY(wait_connected(*window_));
    // The shell opens in the background, right after the connection.
    QTRY_VERIFY_WITH_TIMEOUT(shell().reader() && shell().reader()->isRunning(), CONNECT_TIMEOUT_MS);
    QVERIFY(shell().channel());
}

void TestShellTabServer::init() {
    QVERIFY(window_);
    QCOMPARE(part<QLabel>(*window_, "status_l")->text(), CONNECTED);
}

void TestShellTabServer::cleanup() {
    if (QTest::currentTestFailed())
        qWarning("output view:\n%s\nsshd log:\n%s", qPrintable(output().right(2000)),
                 qPrintable(server_.log().right(3000)));
}

void TestShellTabServer::cleanupTestCase() {
    window_.reset();
}

void TestShellTabServer::type_line(const QString& text) {
    QTest::keyClicks(part<QLineEdit>(*window_, "terminal_in"), text);
    QTest::keyClick(part<QLineEdit>(*window_, "terminal_in"), Qt::Key_Return);
}

void TestShellTabServer::typed_line_comes_back() {
    // The terminal echoes the line as typed; only the shell itself can work out the sum.
    type_line(QStringLiteral("echo shell-$((6*7))"));
    QCOMPARE(part<QLineEdit>(*window_, "terminal_in")->text(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(output().contains(QStringLiteral("shell-42")), 10000);
}

void TestShellTabServer::empty_return_sends_line_feed() {
    // The shell waits for one line; the empty Return is that line, so it prints "[]". It says
    // when it goes to read, by a sum that the echo of the typed line does not show.
    type_line(QStringLiteral("echo reading-$((2+3)); read -r line; printf '[%s]' \"$line\""));
    QTRY_VERIFY_WITH_TIMEOUT(output().contains(QStringLiteral("reading-5")), 10000);
    QTest::keyClick(part<QLineEdit>(*window_, "terminal_in"), Qt::Key_Return);
    QCOMPARE(part<QLineEdit>(*window_, "terminal_in")->text(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(output().contains(QStringLiteral("[]")), 10000);
}

void TestShellTabServer::reconnect_replaces_reader() {
    type_line(QStringLiteral("SHELL_NAME=first; echo marked-$SHELL_NAME"));
    QTRY_VERIFY_WITH_TIMEOUT(output().contains(QStringLiteral("marked-first")), 10000);
    const QPointer<ShellWorker> old_reader = shell().reader();
    const std::shared_ptr<SshChannel> old_channel = shell().channel();

    QTest::mouseClick(part<QPushButton>(*window_, "disconnect_btn"), Qt::LeftButton);
    // The reader outlives the session until a new shell replaces it.
    QVERIFY(old_reader && old_reader->isRunning());
    QTest::mouseClick(part<QPushButton>(*window_, "reconnect_btn"), Qt::LeftButton);
    QVERIFY(wait_connected(*window_));
    QTRY_VERIFY_WITH_TIMEOUT(shell().channel() != old_channel, CONNECT_TIMEOUT_MS);
    QVERIFY(!old_reader); // stopped and gone
    QVERIFY(shell().reader() && shell().reader()->isRunning());

    const qsizetype before = output().size();
    type_line(QStringLiteral("echo from-${SHELL_NAME:-second}"));
    QTRY_VERIFY_WITH_TIMEOUT(output().mid(before).contains(QStringLiteral("from-second")), 10000);
    QVERIFY(!output().contains(QStringLiteral("from-first")));
}

int TestShellTabServer::reported_columns(int n) {
    const QString marker = QStringLiteral("cols%1-").arg(n);
    type_line(QStringLiteral("echo %1$(stty size | cut -d' ' -f2)-end").arg(marker));
    const QRegularExpression answer(QRegularExpression::escape(marker) +
                                    QStringLiteral("(\\d+)-end"));
    QRegularExpressionMatch match;
    if (!QTest::qWaitFor([&] { return (match = answer.match(output())).hasMatch(); }, 10000))
        return 0;
    return match.captured(1).toInt();
}

// The shell's terminal is as wide as the view, in characters of its font, and follows it when the
// window changes its width: a long command line then comes back whole instead of scrolled.
void TestShellTabServer::terminal_takes_the_view_width() {
    const QPlainTextEdit* view = part<QPlainTextEdit>(*window_, "terminal_out");
    const auto view_columns = [view] {
        const int margin = 2 * int(view->document()->documentMargin());
        return (view->viewport()->width() - margin) /
               QFontMetrics(view->font()).horizontalAdvance(QLatin1Char('M'));
    };
    const QSize before = window_->size();
    int asked = 0;
    QList<int> reported;
    for (const int width : {before.width(), 800}) {
        window_->resize(width, before.height());
        QTRY_COMPARE(window_->width(), width);
        // The size goes out once the resizing has paused; the shell tells it at its next command.
        // (The view's width also changes when its scroll bar comes with more output.)
        int columns = 0;
        for (int tries = 0; tries < 20 && columns != view_columns(); ++tries)
            columns = reported_columns(++asked);
        QCOMPARE(columns, view_columns());
        reported << columns;
    }
    QVERIFY2(reported[0] > 80 && reported[1] < reported[0] && reported[1] > 40,
             qPrintable(QStringLiteral("%1, then %2").arg(reported[0]).arg(reported[1])));
    window_->resize(before);
}

// Whatever held the keyboard before, keys typed after a click on the SHELL tab go to its input
// line: "ls" and two spaces end neither the session (DISCONNECT) nor the full window (MINI-MODE).
void TestShellTabServer::keys_after_a_tab_click_reach_the_shell() {
    QTabBar* bar = part<QTabWidget>(*window_, "tabs")->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(0).center());
    part<QPushButton>(*window_, "disconnect_btn")->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(
        bar, Qt::LeftButton, {},
        bar->tabRect(
               part<QTabWidget>(*window_, "tabs")->indexOf(part<QWidget>(*window_, "tab_term")))
            .center());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ls  "));
    QCOMPARE(part<QLineEdit>(*window_, "terminal_in")->text(), QStringLiteral("ls  "));
    QCOMPARE(part<QLabel>(*window_, "status_l")->text(), CONNECTED);
    QVERIFY(!window_->compact_mode);
    part<QLineEdit>(*window_, "terminal_in")->clear();
}

void TestShellTabServer::reboot_question_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("calls");
    QTest::newRow("No") << int(QMessageBox::No) << 0;
    QTest::newRow("box closed") << int(QMessageBox::NoButton) << 0;
    QTest::newRow("Yes") << int(QMessageBox::Yes) << 1;
}

void TestShellTabServer::reboot_question() {
    QFETCH(int, answer);
    QFETCH(int, calls);
    if (!stand_in_ready)
        QSKIP("the stand-in for reboot needs the dedicated test account (run as root)");
    // Never let the real command run: the word must lead to the stand-in on this account.
    const std::optional<QString> resolved =
        window_->monitor->execute(QStringLiteral("command -v reboot"));
    QVERIFY(resolved);
    QCOMPARE(resolved->trimmed(), QDir(server_.home_dir()).filePath(QStringLiteral("bin/reboot")));
    const QString record = QDir(server_.home_dir()).filePath(QStringLiteral("reboot-calls"));
    QFile::remove(record);

    ScriptedDialogs dialogs;
    dialogs.answer_message(QMessageBox::StandardButton(answer));
    part<QTabWidget>(*window_, "tabs")->setCurrentWidget(part<QWidget>(*window_, "tab_settings"));
    QTest::mouseClick(window_->findChild<QPushButton*>(QStringLiteral("reboot_btn")),
                      Qt::LeftButton);
    part<QTabWidget>(*window_, "tabs")->setCurrentWidget(part<QWidget>(*window_, "tab_term"));

    const QList<DialogRequest> asked = dialogs.requests();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].title, QStringLiteral("DANGER"));
    QCOMPARE(asked[0].text, QStringLiteral("This will reboot the server immediately. Proceed?"));
    QCOMPARE(asked[0].default_button, QMessageBox::No); // Return does not reboot
    // The command runs in the background; once its job is back, it ran to its end.
    QTRY_COMPARE_WITH_TIMEOUT(window_->jobs->running(), 0, 10000);
    QFile file(record);
    const QByteArray recorded = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    QCOMPARE(recorded.count("called\n"), calls);
}

QTEST_MAIN(TestShellTabServer)
#include "tst_shell_tab_server.moc"
