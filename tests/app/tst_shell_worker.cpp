#include "shell_worker.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QSignalSpy>
#include <QTest>
#include <memory>

// The shell reader's queued sends against a real server: lines reach the shell, a shell that
// stops reading its input fills the queue without holding up the caller, and a connection that
// ends reports the bytes that will not go. Run under ThreadSanitizer with the concurrency tests.
class TestShellWorker : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void queued_lines_reach_the_shell();
    void the_interrupt_stops_a_program();
    void a_shell_not_reading_fills_the_queue();
    void a_closed_connection_drops_the_queue();

  private:
    // Waits (bounded) until the shell's output so far contains text.
    bool output_contains(const QString& text, int timeout_ms = 20000);

    TestSshServer server_;
    std::unique_ptr<ScopedTestHome> home_;
    std::unique_ptr<VPSMonitor> monitor_;
    std::unique_ptr<ShellWorker> worker_;
    QString output_;
};

namespace {

// Lines the shell takes as comments: the terminal's line buffer takes them whole.
QByteArray comment_lines(qsizetype bytes) {
    const QByteArray line = "#" + QByteArray(98, 'x') + "\n";
    QByteArray all;
    while (all.size() < bytes)
        all += line;
    return all;
}

} // namespace

void TestShellWorker::initTestCase() {
    home_ = std::make_unique<ScopedTestHome>();
    QString error;
    QVERIFY2(server_.start(&error), qPrintable(error));
}

void TestShellWorker::init() {
    monitor_ = std::make_unique<VPSMonitor>(server_.host(), server_.user(),
                                            server_.client_key_path(), server_.port());
    QVERIFY(monitor_->connect().first);
    std::shared_ptr<SshChannel> shell = monitor_->get_shell();
    QVERIFY(shell);
    output_.clear();
    worker_ = std::make_unique<ShellWorker>(shell);
    connect(worker_.get(), &ShellWorker::output_received, this,
            [this](const QString& text) { output_ += text; });
    worker_->start();
    // No echo and no prompt: the output is what the commands print.
    QVERIFY(worker_->queue_send("stty -echo; PS1=''; echo ready-$((20+1))\n"));
    QVERIFY(output_contains(QStringLiteral("ready-21")));
}

void TestShellWorker::cleanup() {
    if (worker_)
        worker_->stop();
    worker_.reset();
    if (monitor_)
        monitor_->disconnect();
    monitor_.reset();
    if (QTest::currentTestFailed())
        qWarning("shell output:\n%s", qPrintable(output_.right(2000)));
}

bool TestShellWorker::output_contains(const QString& text, int timeout_ms) {
    return QTest::qWaitFor([&] { return output_.contains(text); }, timeout_ms);
}

void TestShellWorker::queued_lines_reach_the_shell() {
    QSignalSpy failed(worker_.get(), &ShellWorker::send_failed);
    // More than one cycle's sends, then a line that answers: the bytes went in order.
    QVERIFY(worker_->queue_send(comment_lines(600 * 1024)));
    QVERIFY(worker_->queue_send("echo done-$((1+1))\n"));
    QVERIFY(output_contains(QStringLiteral("done-2")));
    QCOMPARE(worker_->queued_bytes(), 0);
    QCOMPARE(failed.size(), 0);
}

void TestShellWorker::the_interrupt_stops_a_program() {
    QVERIFY(worker_->queue_send("sleep 60; echo slept\n"));
    QTest::qWait(300); // the shell starts the program before the interrupt comes
    QVERIFY(worker_->queue_send("\x03"));
    QVERIFY(worker_->queue_send("echo after-$((2+3))\n"));
    QVERIFY(output_contains(QStringLiteral("after-5")));
    QVERIFY(!output_.contains(QStringLiteral("slept")));
}

// A program that does not read its input: the terminal's buffer, the server's window and then
// the queue fill up, and each call still returns at once. A refused send says so and queues
// nothing.
void TestShellWorker::a_shell_not_reading_fills_the_queue() {
    QSignalSpy failed(worker_.get(), &ShellWorker::send_failed);
    QVERIFY(worker_->queue_send("sleep 60\n"));
    const QByteArray block = comment_lines(256 * 1024);
    qsizetype accepted = 0;
    for (int round = 0; round < 200 && failed.isEmpty(); ++round) {
        if (worker_->queue_send(block))
            accepted += block.size();
        else
            break;
        QTest::qWait(20);
    }
    QVERIFY2(!failed.isEmpty(), qPrintable(QString::number(accepted)));
    QCOMPARE(failed[0][0].toString(), ShellWorker::QUEUE_FULL_MESSAGE.toString());
    const qsizetype queued = worker_->queued_bytes();
    QVERIFY(queued > ShellWorker::SEND_QUEUE_LIMIT - block.size());
    QVERIFY(queued <= ShellWorker::SEND_QUEUE_LIMIT);
    QVERIFY(!worker_->queue_send(block));
    QCOMPARE(worker_->queued_bytes(), queued);
}

void TestShellWorker::a_closed_connection_drops_the_queue() {
    QSignalSpy failed(worker_.get(), &ShellWorker::send_failed);
    QVERIFY(worker_->queue_send("sleep 60\n"));
    const QByteArray block = comment_lines(256 * 1024);
    for (int round = 0; round < 200 && worker_->queue_send(block); ++round)
        QTest::qWait(20);
    QVERIFY(worker_->queued_bytes() > 0);
    failed.clear();
    monitor_->disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(worker_->queued_bytes(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
    QCOMPARE(failed[0][0].toString(), ShellWorker::CLOSED_MESSAGE.toString());
}

QTEST_GUILESS_MAIN(TestShellWorker)
#include "tst_shell_worker.moc"
