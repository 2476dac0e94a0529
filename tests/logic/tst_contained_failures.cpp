#include "file_bytes.h"
#include "file_size_limit.h"
#include "server_monitor_fixture.h"
#include "ssh/sftp_session.h"
#include "ssh/ssh_connection.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The process's peak resident memory in KiB, from /proc.
qint64 peak_resident_kib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

// A failed operation stays inside itself: the next file operation and the next command work as
// if nothing had happened, a server that is silent but answers is not given up, and nothing a
// server sends makes the program hold more than a bounded amount.
class TestContainedFailures : public QObject, private ServerMonitorFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void failed_transfer_leaves_files_working_data();
    void failed_transfer_leaves_files_working();
    void silent_command_outlives_the_loss_bound();
    void endless_output_is_bounded_data();
    void endless_output_is_bounded();
    void large_folder_is_listed_in_part();
    void disconnect_ends_running_commands();
    void slow_reader_of_a_flooding_shell();

  private:
    SshParams params() const;
};

void TestContainedFailures::initTestCase() {
    start_and_connect();
}

void TestContainedFailures::init() {
    connect_again_if_lost();
    run(QStringLiteral("find . -mindepth 1 -delete"));
}

void TestContainedFailures::cleanup() {
    warn_with_server_log();
}

SshParams TestContainedFailures::params() const {
    SshParams params;
    params.host = server_.host();
    params.user = server_.user();
    params.port = server_.port();
    params.key_path = server_.client_key_path();
    params.known_hosts_path = home_->known_hosts_path();
    return params;
}

void TestContainedFailures::failed_transfer_leaves_files_working_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("preview of a folder") << "read folder";
    QTest::newRow("download of a folder") << "download folder";
    QTest::newRow("download whose local write fails") << "local write";
    QTest::newRow("preview past its limit") << "too large";
}

// Each failure leaves requests of its own unanswered at the moment it gives up; the next
// operations must not take those replies for theirs.
void TestContainedFailures::failed_transfer_leaves_files_working() {
    QFETCH(QString, failure);
    const QByteArray big = random_bytes(2 * 1024 * 1024 + 17);
    QVERIFY(server_.put_home_file(QStringLiteral("folder/big.bin"), big));
    QVERIFY(server_.put_home_file(QStringLiteral("folder/small.txt"), "small\n"));
    const QString target =
        local_.filePath(QStringLiteral("target-") + QString::number(qHash(failure)));

    if (failure == QLatin1String("read folder")) {
        QVERIFY(!monitor_->get_file_bytes(QStringLiteral("folder")));
    } else if (failure == QLatin1String("download folder")) {
        QVERIFY(!monitor_->download_file(QStringLiteral("folder"), target));
    } else if (failure == QLatin1String("local write")) {
        const FileSizeLimit limit(256 * 1024);
        QVERIFY(!monitor_->download_file(QStringLiteral("folder/big.bin"), target));
    } else {
        QVERIFY(server_.put_home_file(QStringLiteral("huge.bin"),
                                      QByteArray(VPSMonitor::PREVIEW_LIMIT + 1, 'h')));
        bool too_large = false;
        QVERIFY(!monitor_->get_file_bytes(QStringLiteral("huge.bin"), &too_large));
        QVERIFY(too_large);
        // A device says it is empty and never ends: it is not opened at all.
        FileFailure why;
        QVERIFY(!monitor_->get_file_bytes(QStringLiteral("/dev/zero"), &too_large, nullptr, &why));
        QVERIFY(!too_large);
        QCOMPARE(why.cause, FileFailure::Cause::NotRegularFile);
    }
    QVERIFY(!QFile::exists(target));

    const QList<QStringList> rows = monitor_->list_dir(QStringLiteral("folder"));
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0][0], QStringLiteral("big.bin"));
    const QString source = local_.filePath(QStringLiteral("source.bin"));
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(big) == big.size());
    file.close();
    QVERIFY(monitor_->upload_file(source, QStringLiteral("folder/up.bin")));
    QFile uploaded(on_server(QStringLiteral("folder/up.bin")));
    QVERIFY(uploaded.open(QIODevice::ReadOnly));
    QCOMPARE(uploaded.readAll(), big);
    QCOMPARE(monitor_->get_file_bytes(QStringLiteral("folder/big.bin")).value_or(QByteArray()),
             big);
    QVERIFY(monitor_->download_file(QStringLiteral("folder/big.bin"), target));
    QFile downloaded(target);
    QVERIFY(downloaded.open(QIODevice::ReadOnly));
    QCOMPARE(downloaded.readAll(), big);
    QVERIFY(monitor_->mkdir(QStringLiteral("folder/made")));
    QCOMPARE(monitor_->list_dir(QStringLiteral("folder")).size(), 4);
}

// The server answers the keep-alive probes while the command prints nothing for several times
// the loss bound.
void TestContainedFailures::silent_command_outlives_the_loss_bound() {
    SshParams quick = params();
    quick.probe_after = 300ms;
    quick.give_up_after = 1000ms;
    QString error;
    const std::unique_ptr<SshConnection> connection = SshConnection::open(quick, &error);
    QVERIFY2(connection, qPrintable(error));
    QCOMPARE(connection->run_command("sleep 4; echo late").value_or("<failed>"),
             QByteArray("late\n"));
    QVERIFY(!connection->lost_reason());
}

void TestContainedFailures::endless_output_is_bounded_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("process");
    QTest::newRow("endless lines") << "yes"
                                   << "yes";
    QTest::newRow("endless, silent on its end") << "cat /dev/zero"
                                                << "cat";
}

// A command whose output never ends fails at the limit, is ended on the server, and leaves the
// connection working; memory stays near the limit, not near what the server would send.
void TestContainedFailures::endless_output_is_bounded() {
    QFETCH(QString, command);
    QFETCH(QString, process);
    const qint64 before = peak_resident_kib();
    QVERIFY(!monitor_->execute(command));
    const qint64 grown = peak_resident_kib() - before;
    QVERIFY2(grown < 64 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown)));
    QVERIFY(!monitor_->connection_lost());
    QCOMPARE(run(QStringLiteral("echo still here")), QStringLiteral("still here\n"));
    // The abandoned command does not go on running on the server.
    const QString left = QStringLiteral("pgrep -x -u \"$(id -u)\" %1 || true").arg(process);
    QTRY_COMPARE_WITH_TIMEOUT(run(left), QString(), 5000);
}

void TestContainedFailures::large_folder_is_listed_in_part() {
    // A folder of exactly as many entries as a listing holds is whole: "." and ".." do not
    // count against the limit.
    const int files = int(SftpSession::MAX_LISTING_ENTRIES);
    QCOMPARE(run(QStringLiteral("mkdir many && cd many && seq 1 %1 | xargs touch && echo ok")
                     .arg(files)),
             QStringLiteral("ok\n"));
    bool truncated = true;
    QCOMPARE(monitor_->list_dir(QStringLiteral("many"), &truncated).size(), files);
    QVERIFY(!truncated);
    // One more, and the listing gives as many as it holds, and says there are more.
    QCOMPARE(run(QStringLiteral("touch many/more && echo ok")), QStringLiteral("ok\n"));
    QCOMPARE(monitor_->list_dir(QStringLiteral("many"), &truncated).size(), files);
    QVERIFY(truncated);
    // A folder within the limit is whole and says so.
    QVERIFY(server_.put_home_file(QStringLiteral("few/a"), "a"));
    QCOMPARE(monitor_->list_dir(QStringLiteral("few"), &truncated).size(), 1);
    QVERIFY(!truncated);
    run(QStringLiteral("rm -rf many"));
}

// DISCONNECT during a poll: the command that was running does not stay behind on the server.
void TestContainedFailures::disconnect_ends_running_commands() {
    VPSMonitor other(server_.host(), server_.user(), server_.client_key_path(), server_.port());
    QVERIFY(other.connect().first);
    std::optional<QString> result = QStringLiteral("unset");
    std::thread poll([&] { result = other.execute(QStringLiteral("sleep 31; echo late")); });
    // The bracket keeps the pattern from matching the shell that runs pgrep.
    const QString running = QStringLiteral("pgrep -u \"$(id -u)\" -f 'slee[p] 31' || true");
    QTRY_VERIFY_WITH_TIMEOUT(!run(running).isEmpty(), 5000);
    QVERIFY(other.disconnect());
    poll.join();
    QVERIFY(!result);
    QTRY_COMPARE_WITH_TIMEOUT(run(running), QString(), 5000);
}

// The shell view's reader takes one small piece every 20 ms. A shell that prints without pause
// must then wait for it, not pile its output up in the program: libssh, read in small pieces,
// gave the server room for more at every read, held hundreds of megabytes within seconds, and
// crashed once its buffer passed 256 MiB.
void TestContainedFailures::slow_reader_of_a_flooding_shell() {
    const std::shared_ptr<SshChannel> shell = monitor_->get_shell();
    QVERIFY(shell);
    QVERIFY(
        shell->send("yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuv\n"));
    const qint64 before = peak_resident_kib();
    // Another thread keeps the connection busy, as the polls and listings do: whoever reads the
    // socket takes in the shell's output too.
    std::atomic<bool> reading{true};
    std::thread other([&] {
        while (reading.load()) {
            // Only the traffic counts: the output is what the test keeps from piling up.
            (void)monitor_->execute(QStringLiteral("head -c 4000000 /dev/zero"));
        }
    });
    qint64 taken = 0;
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(4000)) {
        if (shell->has_output())
            taken += shell->receive(4096).value_or(QByteArray()).size();
        QThread::msleep(20);
    }
    reading.store(false);
    other.join();
    const qint64 grown = peak_resident_kib() - before;
    qInfo("took %lld bytes in 4 s; peak memory grew by %lld KiB", taken, grown);
    QVERIFY(taken > 100000);
    // Before, libssh held some 20 MB more every second. AddressSanitizer keeps freed memory aside
    // for a while, so the other thread's outputs alone raise the peak there: the bound is
    // checked in the normal build only.
#if !defined(__SANITIZE_ADDRESS__)
    QVERIFY2(grown < 48 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown)));
#endif
    QCOMPARE(run(QStringLiteral("echo still here")), QStringLiteral("still here\n"));
    shell->close();
    run(QStringLiteral("pkill -u \"$(id -u)\" -x yes || true"));
}

QTEST_GUILESS_MAIN(TestContainedFailures)
#include "tst_contained_failures.moc"
