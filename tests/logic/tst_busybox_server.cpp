#include "ssh/ssh_connection.h"
#include "stats_parser.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <unistd.h>

// The monitor against a small busybox server (the kind Alpine gives): login shell and every tool
// are busybox applets, whose top, uptime and ps print other formats and which has no ss,
// systemctl or docker. Every poll must still give a snapshot, and the keys those formats allow
// must hold the server's true figures.
class TestBusyboxServer : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void every_poll_gives_a_snapshot_with_the_figures_it_can();
    void root_disk_is_the_one_gnu_df_reports();
    void shell_and_file_operations_work();

  private:
    TestSshServer server_{TestSshServer::Account::Busybox};
    std::unique_ptr<ScopedTestHome> home_;
    std::unique_ptr<VPSMonitor> monitor_;
};

namespace {

QString local_output(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(10000))
        return QString();
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

QString file_line_value(const QString& path, const QString& prefix) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.startsWith(prefix))
            return text.mid(prefix.size()).trimmed();
    }
    return QString();
}

} // namespace

void TestBusyboxServer::initTestCase() {
    if (geteuid() != 0)
        QSKIP("the busybox test account is only made when the tests run as root");
    QString error;
    QVERIFY2(server_.start(&error), qPrintable(error));
}

void TestBusyboxServer::init() {
    home_ = std::make_unique<ScopedTestHome>();
    monitor_ = std::make_unique<VPSMonitor>(server_.host(), server_.user(),
                                            server_.client_key_path(), server_.port());
    const auto [ok, message] = monitor_->connect();
    QVERIFY2(ok, qPrintable(message + QLatin1Char('\n') + server_.log()));
}

void TestBusyboxServer::cleanup() {
    monitor_.reset();
    home_.reset();
}

void TestBusyboxServer::every_poll_gives_a_snapshot_with_the_figures_it_can() {
    // The same machine answers, so its figures can be read here directly. The server's df is
    // busybox's: the disk must read as busybox's own line here does, and nothing where busybox
    // finds no figures for "/" (see the next test).
    StatsSnapshot busybox_disk;
    parse::disk(local_output(QStringLiteral("sh"),
                             {QStringLiteral("-c"),
                              QStringLiteral("busybox df -B1 / 2>/dev/null | tail -n 1")}),
                busybox_disk);
    const qint64 mem_total_kib =
        file_line_value(QStringLiteral("/proc/meminfo"), QStringLiteral("MemTotal:"))
            .split(QLatin1Char(' '))
            .front()
            .toLongLong();
    QString os = file_line_value(QStringLiteral("/etc/os-release"), QStringLiteral("PRETTY_NAME="));
    os.remove(QLatin1Char('"'));
    const QRegularExpression load_form(
        QStringLiteral("^\\d+\\.\\d\\d, \\d+\\.\\d\\d, \\d+\\.\\d\\d$"));

    // Polls 1 and 6 are full, 2 to 5 light.
    for (int poll = 1; poll <= 6; ++poll) {
        const std::optional<StatsSnapshot> snapshot = monitor_->get_stats();
        QVERIFY2(snapshot, qPrintable(QStringLiteral("poll %1 gave nothing").arg(poll)));
        const bool full = poll == 1 || poll == 6;

        QCOMPARE(snapshot->mem_total, mem_total_kib / 1024);
        QVERIFY(snapshot->mem_used && *snapshot->mem_used > 0);
        QVERIFY(snapshot->load_avg);
        QVERIFY2(load_form.match(*snapshot->load_avg).hasMatch(), qPrintable(*snapshot->load_avg));
        QCOMPARE(snapshot->disk_total, busybox_disk.disk_total);
        QCOMPARE(snapshot->disk_percent.has_value(), busybox_disk.disk_percent.has_value());
        if (busybox_disk.disk_percent) // other programs write to the disk meanwhile
            QVERIFY(qAbs(*snapshot->disk_percent - *busybox_disk.disk_percent) <= 1);
        QVERIFY(snapshot->net_in_total && snapshot->net_out_total);
        QCOMPARE(snapshot->net_in_speed.has_value(), poll > 1); // a rate needs two readings

        // busybox top has no "%Cpu(s)" line (only a column header with "%CPU"), and its uptime
        // has no -p: the processor reads 0.0 without an I/O-wait figure, and the uptime section
        // is empty rather than the next section's marker.
        QCOMPARE(snapshot->cpu_percent, 0.0);
        QVERIFY(!snapshot->cpu_wa);
        QCOMPARE(snapshot->uptime.value_or(QStringLiteral("(none)")), QString());
        QVERIFY(snapshot->logs_raw);

        // No docker, ss or systemctl; busybox ps knows no "aux --sort".
        QCOMPARE(snapshot->docker, TableRows());
        QCOMPARE(snapshot->netstat, TableRows());
        QCOMPARE(snapshot->services, TableRows());
        QCOMPARE(snapshot->processes, TableRows());

        QCOMPARE(snapshot->kernel.has_value(), full);
        if (full) {
            QCOMPARE(*snapshot->kernel,
                     local_output(QStringLiteral("uname"), {QStringLiteral("-r")}));
            QCOMPARE(*snapshot->os, os);
            QCOMPARE(*snapshot->cores, local_output(QStringLiteral("nproc"), {}));
        }
    }
}

void TestBusyboxServer::root_disk_is_the_one_gnu_df_reports() {
    // busybox df looks "/" up among the mount points, and finds none where "/" is not a mount of
    // its own: in a chroot and in some containers. Such a server shows no disk figures; the
    // program cannot do better, so there is nothing here to compare.
    QProcess busybox_df;
    busybox_df.setProcessChannelMode(QProcess::MergedChannels);
    busybox_df.start(QStringLiteral("busybox"),
                     {QStringLiteral("df"), QStringLiteral("-B1"), QStringLiteral("/")});
    QVERIFY(busybox_df.waitForFinished(10000));
    const QString said = QString::fromLocal8Bit(busybox_df.readAll()).trimmed();
    if (busybox_df.exitCode() != 0)
        QSKIP(qPrintable(
            QStringLiteral("busybox df gives no figures for / on this machine (%1)").arg(said)));

    // Debian's df prints the true figures, in the format the program was written for.
    StatsSnapshot gnu_disk;
    parse::disk(local_output(QStringLiteral("sh"),
                             {QStringLiteral("-c"), QStringLiteral("df -B1 / | tail -n 1")}),
                gnu_disk);
    QVERIFY(gnu_disk.disk_total && gnu_disk.disk_percent);
    const std::optional<StatsSnapshot> snapshot = monitor_->get_stats();
    QVERIFY(snapshot);
    QCOMPARE(snapshot->disk_total, gnu_disk.disk_total);
    QVERIFY2(snapshot->disk_percent && qAbs(*snapshot->disk_percent - *gnu_disk.disk_percent) <= 1,
             qPrintable(said));
}

void TestBusyboxServer::shell_and_file_operations_work() {
    std::shared_ptr<SshChannel> shell = monitor_->get_shell();
    QVERIFY(shell);
    // Which tools the interactive shell finds shows that it is busybox's, with busybox's PATH.
    QVERIFY(shell->send("readlink \"$(command -v ps)\"; echo shell-$((40+2))\n"));
    QByteArray seen;
    QElapsedTimer timer;
    timer.start();
    while (!seen.contains("shell-42\r\n") && timer.elapsed() < 10000) {
        if (shell->has_output())
            seen += shell->receive(4096).value_or(QByteArray());
        else
            QTest::qWait(20);
    }
    QVERIFY2(seen.contains("shell-42\r\n"), seen.constData());
    QVERIFY2(seen.contains("busybox"), seen.constData());

    // Listing and transfers go through SFTP, folder removal through busybox's rm; a name with
    // quotes and a command substitution must stay a name under ash too.
    const QString odd = QStringLiteral("it's $(touch pwned) dir");
    QVERIFY(monitor_->mkdir(odd));
    QVERIFY(server_.put_home_file(odd + QStringLiteral("/inner.txt"), "inner\n"));
    const auto rows = monitor_->list_dir(QStringLiteral("."));
    QStringList names;
    for (const QStringList& row : rows)
        names << row.value(0);
    QVERIFY2(names.contains(odd) && names.contains(QStringLiteral("bin")),
             qPrintable(names.join(QLatin1Char(','))));
    QCOMPARE(monitor_->get_file_bytes(odd + QStringLiteral("/inner.txt")), QByteArray("inner\n"));
    QVERIFY(monitor_->delete_path(odd, true));
    QVERIFY(!QFileInfo::exists(QDir(server_.home_dir()).filePath(odd)));
    QVERIFY(!QFileInfo::exists(QDir(server_.home_dir()).filePath(QStringLiteral("pwned"))));
}

QTEST_GUILESS_MAIN(TestBusyboxServer)
#include "tst_busybox_server.moc"
