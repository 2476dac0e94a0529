// Throughput of the file transfers over loopback: our SFTP client (download, upload, and the
// whole file read into memory) beside OpenSSH's sftp client in batch mode on the same server.
// Usage: bench_transfer [--mib N] [--rounds R]

#include "bench_stats.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Seconds per run of the action, median over the rounds; a failed run ends the benchmark.
double timed(int rounds, const char* what, const std::function<bool()>& action) {
    std::vector<double> seconds;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!action()) {
            std::fprintf(stderr, "%s failed\n", what);
            std::exit(1);
        }
        seconds.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
    return median(seconds);
}

bool run_sftp_batch(const TestSshServer& server, const QString& known_hosts, const QString& batch) {
    QProcess sftp;
    sftp.start(QStringLiteral("sftp"),
               {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("/dev/null"),
                QStringLiteral("-b"), batch, QStringLiteral("-i"), server.client_key_path(),
                QStringLiteral("-P"), QString::number(server.port()), QStringLiteral("-o"),
                QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
                QStringLiteral("StrictHostKeyChecking=no"), QStringLiteral("-o"),
                QStringLiteral("UserKnownHostsFile=") + known_hosts,
                server.user() + QStringLiteral("@") + server.host()});
    return sftp.waitForFinished(300000) && sftp.exitStatus() == QProcess::NormalExit &&
           sftp.exitCode() == 0;
}

bool write_batch(const QString& path, const QString& command) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(command.toUtf8() + '\n') > 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int mib = 64;
    int rounds = 3;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--mib"))
            mib = std::max(1, args[i + 1].toInt());
        else if (args[i] == QStringLiteral("--rounds"))
            rounds = std::max(1, args[i + 1].toInt());
    }

    ScopedTestHome home;
    TestSshServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "test server: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("source.bin"));
    {
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 0; i < mib; ++i) {
            for (qsizetype k = 0; k < block.size(); k += 4)
                *reinterpret_cast<quint32*>(block.data() + k) =
                    QRandomGenerator::global()->generate();
            file.write(block);
        }
    }
    const QString remote_name = QStringLiteral("bench.bin");
    const QString remote_path = QDir(server.home_dir()).filePath(remote_name);

    VPSMonitor monitor(server.host(), server.user(), server.client_key_path(), server.port());
    if (!monitor.connect().first) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
    }
    const QString ours_down = local.filePath(QStringLiteral("ours.bin"));
    const double our_upload =
        timed(rounds, "upload", [&] { return monitor.upload_file(source, remote_name); });
    const double our_download =
        timed(rounds, "download", [&] { return monitor.download_file(remote_name, ours_down); });
    const double our_read = timed(rounds, "get_file_bytes", [&] {
        const std::optional<QByteArray> bytes = monitor.get_file_bytes(remote_name);
        return bytes && bytes->size() == qsizetype(mib) * 1024 * 1024;
    });

    const QString known_hosts = local.filePath(QStringLiteral("known_hosts"));
    const QString put_batch = local.filePath(QStringLiteral("put.batch"));
    const QString get_batch = local.filePath(QStringLiteral("get.batch"));
    if (!write_batch(put_batch, QStringLiteral("put %1 %2").arg(source, remote_name)) ||
        !write_batch(get_batch,
                     QStringLiteral("get %1 %2")
                         .arg(remote_name, local.filePath(QStringLiteral("theirs.bin")))))
        return 1;
    // Each batch run pays for a new connection; time one connection alone to take it out.
    const QString noop_batch = local.filePath(QStringLiteral("noop.batch"));
    if (!write_batch(noop_batch, QStringLiteral("pwd")))
        return 1;
    const double connect_only = timed(
        rounds, "sftp connect", [&] { return run_sftp_batch(server, known_hosts, noop_batch); });
    const double their_upload =
        timed(rounds, "sftp put", [&] { return run_sftp_batch(server, known_hosts, put_batch); }) -
        connect_only;
    const double their_download =
        timed(rounds, "sftp get", [&] { return run_sftp_batch(server, known_hosts, get_batch); }) -
        connect_only;

    const double mb = mib;
    std::printf("file: %d MiB over loopback, median of %d rounds\n", mib, rounds);
    std::printf("%-24s %10s %10s\n", "", "ours MiB/s", "sftp MiB/s");
    std::printf("%-24s %10.1f %10.1f\n", "download", mb / our_download, mb / their_download);
    std::printf("%-24s %10.1f %10.1f\n", "upload", mb / our_upload, mb / their_upload);
    std::printf("%-24s %10.1f %10s\n", "get_file_bytes (memory)", mb / our_read, "-");
    std::printf("(sftp figures exclude its connection set-up, %.0f ms per run)\n",
                connect_only * 1000);
    std::printf("goal: ours at least sftp's throughput: download %s, upload %s\n",
                our_download <= their_download ? "met" : "NOT met",
                our_upload <= their_upload ? "met" : "NOT met");
    QFile::remove(remote_path);
    return 0;
}
