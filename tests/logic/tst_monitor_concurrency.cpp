#include "ssh_connection.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QTest>

#include <atomic>
#include <thread>

// Several threads on one connection at once, as the poll thread, the interface thread and the
// shell reader use it. Run under ThreadSanitizer by scripts/tsan.
class MonitorConcurrencyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void commands_from_two_threads_while_shell_runs();
    void reconnects_while_another_thread_runs_commands();

private:
    TestSshServer server_;
    std::unique_ptr<ScopedTestHome> home_;
};

void MonitorConcurrencyTest::initTestCase() {
    home_ = std::make_unique<ScopedTestHome>();
    QString error;
    QVERIFY2(server_.start(&error), qPrintable(error));
}

void MonitorConcurrencyTest::commands_from_two_threads_while_shell_runs() {
    VPSMonitor monitor(server_.host(), server_.user(), server_.client_key_path(), server_.port());
    QVERIFY(monitor.connect().first);
    std::shared_ptr<SshChannel> shell = monitor.get_shell();
    QVERIFY(shell);

    constexpr int ROUNDS = 25;
    std::atomic<int> wrong{0};
    auto run_commands = [&](const QString& tag) {
        for (int i = 0; i < ROUNDS; ++i) {
            const QString expected = QStringLiteral("%1-%2\n").arg(tag).arg(i);
            const auto output = monitor.execute(QStringLiteral("echo %1-%2").arg(tag).arg(i));
            if (output != expected)
                wrong.fetch_add(1);
        }
    };

    // The reader ends by itself once the last line has come back, or after a bounded time.
    QByteArray shell_output;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!shell_output.contains("shell-done-2") &&
               std::chrono::steady_clock::now() < deadline) {
            if (shell->has_output())
                shell_output += shell->receive(4096).value_or(QByteArray());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread poll_thread(run_commands, QStringLiteral("poll"));
    std::thread ui_thread(run_commands, QStringLiteral("ui"));
    for (int i = 0; i < 10; ++i)
        QVERIFY(shell->send(QStringLiteral("echo line-$((%1*2))\n").arg(i).toUtf8()));
    poll_thread.join();
    ui_thread.join();
    QVERIFY(shell->send("echo shell-done-$((1+1))\n"));
    reader.join();
    QCOMPARE(wrong.load(), 0);
    QVERIFY2(shell_output.contains("line-18"), shell_output.constData());
    QVERIFY2(shell_output.contains("shell-done-2"), shell_output.constData());
}

void MonitorConcurrencyTest::reconnects_while_another_thread_runs_commands() {
    VPSMonitor monitor(server_.host(), server_.user(), server_.client_key_path(), server_.port());
    QVERIFY(monitor.connect().first);
    std::atomic<bool> running{true};
    std::atomic<int> answered{0};
    std::thread ui_thread([&] {
        while (running.load()) {
            if (monitor.execute(QStringLiteral("echo x")) == QStringLiteral("x\n"))
                answered.fetch_add(1);
            monitor.has_sftp();
            monitor.connection_lost();
        }
    });
    for (int i = 0; i < 4; ++i)
        QVERIFY(monitor.connect().first);
    QTest::qWait(300);
    running.store(false);
    ui_thread.join();
    QVERIFY(answered.load() > 0);
    QVERIFY(monitor.disconnect());
}

QTEST_GUILESS_MAIN(MonitorConcurrencyTest)
#include "tst_monitor_concurrency.moc"
