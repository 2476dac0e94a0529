/*
 * Puts one VPSMonitor under load from several threads against a test SSH server that all tests
 * share. Workers loop over commands, polls, file transfers or a shell and record what they see in
 * atomic counters, while the main thread sends shell input or calls connect() again. The counters
 * are judged after the workers are joined, since QVERIFY and QCOMPARE return from the function
 * they stand in, which in a worker would be its lambda. Most checks come in pairs: no wrong
 * answer, and at least one right one, so that a run in which every call failed can't pass.
 */
#include "ssh/ssh_connection.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

// Several threads on one connection at once, as the poll thread, the interface thread and the
// shell reader use it. Run under ThreadSanitizer by scripts/tsan.
class TestMonitorConcurrency : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void commands_from_two_threads_while_shell_runs();
    void reconnects_while_another_thread_runs_commands();
    void polls_files_and_shell_across_reconnects();
    void flooding_shell_beside_polls_files_and_reconnects();

  private:
    TestSshServer server_;
    std::unique_ptr<ScopedTestHome> home_;
};

// Qt Test runs this ahead of the tests and skips them if it fails, so they can rely on a started
// server. The home is set up before the server starts and stays until the test object goes.
void TestMonitorConcurrency::initTestCase() {
    home_ = std::make_unique<ScopedTestHome>();
    QString error;
    QVERIFY2(server_.start(&error), qPrintable(error));
}

void TestMonitorConcurrency::commands_from_two_threads_while_shell_runs() {
    VPSMonitor monitor(server_.host(), server_.user(), server_.client_key_path(), server_.port());
    QVERIFY(monitor.connect().first);
    std::shared_ptr<SshChannel> shell = monitor.get_shell();
    QVERIFY(shell);

    constexpr int ROUNDS = 25;
    std::atomic<int> wrong{0};
    auto run_commands = [&](const QString& tag) {
        for (int i = 0; i < ROUNDS; ++i) {
            // The tag and the round make every expected line unique, such as "poll-3\n", so output
            // that reached the wrong thread or round counts as wrong.
            const QString expected = QStringLiteral("%1-%2\n").arg(tag).arg(i);
            const auto output = monitor.execute(QStringLiteral("echo %1-%2").arg(tag).arg(i));
            if (output != expected)
                wrong.fetch_add(1);
        }
    };

    // The reader ends by itself once the last line has come back, or after a bounded time.
    QByteArray shell_output;
    // Until the join below, shell_output belongs to this thread alone; the main thread reads it
    // afterwards, so it needs no lock.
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
    // The shell does the sum, so the results run from line-0 to line-18 (9*2). The typed text
    // holds "$((9*2))", and its echo can't be taken for the result.
    for (int i = 0; i < 10; ++i)
        QVERIFY(shell->send(QStringLiteral("echo line-$((%1*2))\n").arg(i).toUtf8()));
    // The end marker goes out after both command threads are done, which keeps the reader on the
    // shell for as long as they run, unless its 20 seconds pass first.
    poll_thread.join();
    ui_thread.join();
    // Sent as a sum for the same reason: "shell-done-2" appears once the shell has run the line,
    // not when it echoes it.
    QVERIFY(shell->send("echo shell-done-$((1+1))\n"));
    reader.join();
    QCOMPARE(wrong.load(), 0);
    QVERIFY2(shell_output.contains("line-18"), shell_output.constData());
    QVERIFY2(shell_output.contains("shell-done-2"), shell_output.constData());
}

void TestMonitorConcurrency::reconnects_while_another_thread_runs_commands() {
    VPSMonitor monitor(server_.host(), server_.user(), server_.client_key_path(), server_.port());
    QVERIFY(monitor.connect().first);
    std::atomic<bool> running{true};
    std::atomic<int> answered{0};
    std::thread ui_thread([&] {
        while (running.load()) {
            // A command caught by a reconnect may fail, so other results are passed over and just
            // the right ones counted.
            if (monitor.execute(QStringLiteral("echo x")) == QStringLiteral("x\n"))
                answered.fetch_add(1);
            // Read beside the reconnects for the locking they do; either answer is right at any
            // moment here.
            (void)monitor.has_sftp();
            (void)monitor.connection_lost();
        }
    });
    for (int i = 0; i < 4; ++i)
        QVERIFY(monitor.connect().first);
    // Leaves time for commands on the last connection before the loop is told to stop.
    QTest::qWait(300);
    running.store(false);
    ui_thread.join();
    QVERIFY(answered.load() > 0);
    QVERIFY(monitor.disconnect());
}

// Everything the program does at once: the poll thread, file operations of the interface
// thread, a shell reader and writer, while the connection is replaced several times. Each call
// either gives its full, right answer or fails; none gives a wrong or partial one.
void TestMonitorConcurrency::polls_files_and_shell_across_reconnects() {
    QVERIFY(server_.put_home_file(QStringLiteral("many/a.txt"), "alpha\n"));
    QVERIFY(server_.put_home_file(QStringLiteral("many/b.txt"), QByteArray(100000, 'b')));
    // Nothing else here makes the folder "up", which the uploads below go into.
    QVERIFY(server_.put_home_file(QStringLiteral("up/.keep"), ""));
    QTemporaryDir local;
    const QString upload = local.filePath(QStringLiteral("up.txt"));
    QFile source(upload);
    QVERIFY(source.open(QIODevice::WriteOnly) && source.write("upload\n") == 7);
    // Closing writes out the buffered bytes, so the upload, which goes by file name, finds all 7.
    source.close();

    VPSMonitor monitor(server_.host(), server_.user(), server_.client_key_path(), server_.port());
    QVERIFY(monitor.connect().first);
    std::atomic<bool> running{true};
    std::atomic<int> wrong{0}, polls{0}, file_rounds{0}, shell_lines{0};

    std::thread poller([&] {
        while (running.load()) {
            if (const auto snapshot = monitor.get_stats()) {
                // A poll may fail as a whole, but a snapshot that does arrive without the memory
                // total is a partial answer.
                if (!snapshot->mem_total)
                    wrong.fetch_add(1);
                polls.fetch_add(1);
            }
        }
    });
    std::thread files([&] {
        for (int i = 0; running.load(); ++i) {
            const auto rows = monitor.list_dir(QStringLiteral("many"));
            // An empty list stands for a failed call. Otherwise both files must be there: a single
            // row would be a listing cut short.
            if (!rows.isEmpty() && rows.size() != 2)
                wrong.fetch_add(1);
            // 100000 equal bytes make a shortened or mixed-up read show in the comparison.
            const auto bytes = monitor.get_file_bytes(QStringLiteral("many/b.txt"));
            if (bytes && *bytes != QByteArray(100000, 'b'))
                wrong.fetch_add(1);
            const QString remote = QStringLiteral("up/up-%1.txt").arg(i);
            const QString back = local.filePath(QStringLiteral("back-%1.txt").arg(i));
            // A round counts when both transfers succeed; the copy must then hold exactly what was
            // uploaded.
            if (monitor.upload_file(upload, remote) && monitor.download_file(remote, back)) {
                QFile copy(back);
                if (!copy.open(QIODevice::ReadOnly) || copy.readAll() != "upload\n")
                    wrong.fetch_add(1);
                file_rounds.fetch_add(1);
            }
            // Tidying only: a reconnect may fail the removal, and the next round uses a new name.
            (void)monitor.delete_path(remote);
        }
    });
    std::thread shell_user([&] {
        std::shared_ptr<SshChannel> shell;
        QByteArray seen;
        while (running.load()) {
            // With no shell yet, or one that no longer takes input, a new one is asked for. It may
            // be null during a reconnect, so the loop goes back to this test before using it.
            if (!shell || !shell->send("echo shell-$((6*7))\n")) {
                shell = monitor.get_shell();
                seen.clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            while (shell->has_output())
                seen += shell->receive(4096).value_or(QByteArray());
            // 6*7 is worked out by the shell, so the echoed command doesn't match "shell-42". Load
            // and store suffice in place of fetch_add because no other thread writes this counter.
            shell_lines.store(shell_lines.load() + int(seen.count("shell-42\r\n")));
            seen.clear();
        }
    });

    // Three reconnects, 400 ms apart, fall into the middle of the workers' calls; the wait after
    // the loop lets them work on the last connection too.
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(400);
        QVERIFY(monitor.connect().first);
    }
    QTest::qWait(400);
    running.store(false);
    // Pointers, because a std::thread can't be copied into the list.
    for (std::thread* t : {&poller, &files, &shell_user})
        t->join();
    QCOMPARE(wrong.load(), 0);
    QVERIFY(polls.load() > 0);
    QVERIFY(file_rounds.load() > 0);
    QVERIFY(shell_lines.load() > 0);
    // With the workers gone nothing disturbs the connection, so here a failed poll or an empty
    // listing is no longer acceptable.
    QVERIFY(monitor.get_stats());
    QCOMPARE(monitor.list_dir(QStringLiteral("many")).size(), 2);
}

// A shell that prints as fast as the link carries, read the way the shell reader reads it (a
// poll for waiting output, then one chunk), while polls, listings, reads and reconnects run on
// the same connection and its successors.
void TestMonitorConcurrency::flooding_shell_beside_polls_files_and_reconnects() {
    QVERIFY(server_.put_home_file(QStringLiteral("flood/a.txt"), QByteArray(70000, 'a')));
    VPSMonitor monitor(server_.host(), server_.user(), server_.client_key_path(), server_.port());
    QVERIFY(monitor.connect().first);
    std::atomic<bool> running{true};
    std::atomic<int> wrong{0}, polls{0}, listings{0};
    std::atomic<qint64> shell_bytes{0};

    std::thread poller([&] {
        while (running.load()) {
            if (monitor.get_stats())
                polls.fetch_add(1);
        }
    });
    std::thread files([&] {
        while (running.load()) {
            const auto rows = monitor.list_dir(QStringLiteral("flood"));
            if (!rows.isEmpty() && rows.size() != 1)
                wrong.fetch_add(1);
            listings.fetch_add(rows.isEmpty() ? 0 : 1);
            const auto bytes = monitor.get_file_bytes(QStringLiteral("flood/a.txt"));
            if (bytes && *bytes != QByteArray(70000, 'a'))
                wrong.fetch_add(1);
        }
    });
    std::thread shell_reader([&] {
        std::shared_ptr<SshChannel> shell;
        while (running.load()) {
            // A reconnect can end the shell, and a fresh one then has to be given the flooding
            // command again.
            if (!shell || shell->at_end()) {
                shell = monitor.get_shell();
                // Prints 65536 times "x" and a line feed, over and over. The doubled backslash
                // reaches the remote shell as '\0', the zero byte that tr replaces. If sending
                // fails, the reset makes the next pass open another shell.
                if (shell && !shell->send("while :; do head -c 65536 /dev/zero | tr '\\0' x; "
                                          "echo; done\n"))
                    shell.reset();
                continue;
            }
            // One chunk of at most 4096 bytes per pass, so running is looked at again between
            // chunks however much output is waiting.
            if (shell->has_output())
                shell_bytes.fetch_add(shell->receive(4096).value_or(QByteArray()).size());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    for (int i = 0; i < 4; ++i) {
        QTest::qWait(700);
        QVERIFY(monitor.connect().first);
    }
    QTest::qWait(700);
    running.store(false);
    for (std::thread* t : {&poller, &files, &shell_reader})
        t->join();
    QCOMPARE(wrong.load(), 0);
    QVERIFY(polls.load() > 0);
    QVERIFY(listings.load() > 0);
    // The sum runs over all shells opened, and must exceed one 65536-byte block.
    QVERIFY(shell_bytes.load() > 65536);
    QVERIFY(monitor.get_stats());
}

// Provides an application object without a GUI, whose event loop QTest::qWait runs while it waits.
QTEST_GUILESS_MAIN(TestMonitorConcurrency)
#include "tst_monitor_concurrency.moc"
