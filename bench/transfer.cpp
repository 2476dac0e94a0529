// Throughput of the file transfers over loopback: our SFTP client (download, upload, and the
// whole file read into memory) beside OpenSSH's sftp client in batch mode on the same server.
// Usage: bench_transfer [--mib N] [--rounds R]

#include "bench_stats.h"
#include "bench_support.h"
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
#include <unistd.h>
#include <vector>

namespace {

// Ours: this process. OpenSSH: the children waited for, sftp and the ssh process it waited for.
double cpu_seconds(bool ours) {
    return (ours ? cpu_ms(CLOCK_PROCESS_CPUTIME_ID) : children_cpu_ms()) / 1e3;
}

// Processor seconds of a process: from schedstat (nanoseconds) where the kernel keeps it,
// otherwise from stat (clock ticks).
double proc_cpu_seconds(qint64 pid) {
    QFile schedstat(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (schedstat.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = schedstat.readAll().split(' ');
        if (!fields.isEmpty())
            return fields[0].toDouble() / 1e9;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may hold spaces: utime is field 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0.0;
    return (fields[11].toDouble() + fields[12].toDouble()) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Our connection's session processes on the server (sshd's and its internal SFTP server's),
// which live as long as the connection. sftp's sessions end with each run and cannot be read
// the same way.
struct ServerClock {
    QList<qint64> our_sessions;

    double ours() const {
        double sum = 0;
        for (const qint64 pid : our_sessions)
            sum += proc_cpu_seconds(pid);
        return sum;
    }
};

struct Run {
    double wall = 0;   // seconds
    double cpu = 0;    // the client's processor seconds
    double server = 0; // the server's processor seconds
};

// One run of the action; a failed run ends the benchmark. Our client's processor time is this
// process's (nothing else runs in it); sftp's is that of its processes.
Run timed(const char* what, bool ours, const ServerClock& server,
          const std::function<bool()>& action) {
    QElapsedTimer timer;
    const double cpu_before = cpu_seconds(ours);
    const double server_before = ours ? server.ours() : 0.0;
    timer.start();
    if (!action()) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
    Run run;
    run.wall = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    run.cpu = cpu_seconds(ours) - cpu_before;
    run.server = ours ? server.ours() - server_before : 0.0;
    return run;
}

struct Series {
    std::vector<double> rate, cpu_per_mib, server_per_mib;
    void add(const Run& run, double mib) {
        rate.push_back(mib / run.wall);
        cpu_per_mib.push_back(run.cpu * 1000 / mib);
        server_per_mib.push_back(run.server * 1000 / mib);
    }
};

Run minus(Run run, const Run& part) {
    run.wall -= part.wall;
    run.cpu -= part.cpu;
    run.server -= part.server;
    return run;
}

// The cipher AES-GCM that our client prefers where the processor has AES instructions; sftp is
// run with it as well as with its own default (chacha20-poly1305), to tell what the cipher gives
// from what the client does.
const QString AES_GCM = QStringLiteral("aes128-gcm@openssh.com");

bool run_sftp_batch(const TestSshServer& server, const QString& known_hosts, const QString& batch,
                    const QString& cipher = QString()) {
    QStringList args = {QStringLiteral("-q"),
                        QStringLiteral("-F"),
                        QStringLiteral("/dev/null"),
                        QStringLiteral("-b"),
                        batch,
                        QStringLiteral("-i"),
                        server.client_key_path(),
                        QStringLiteral("-P"),
                        QString::number(server.port()),
                        QStringLiteral("-o"),
                        QStringLiteral("BatchMode=yes"),
                        QStringLiteral("-o"),
                        QStringLiteral("StrictHostKeyChecking=no"),
                        QStringLiteral("-o"),
                        QStringLiteral("UserKnownHostsFile=") + known_hosts};
    if (!cipher.isEmpty())
        args << QStringLiteral("-c") << cipher;
    args << server.user() + QStringLiteral("@") + server.host();
    QProcess sftp;
    sftp.start(QStringLiteral("sftp"), args);
    return sftp.waitForFinished(300000) && sftp.exitStatus() == QProcess::NormalExit &&
           sftp.exitCode() == 0;
}

bool write_batch(const QString& path, const QString& command) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(command.toUtf8() + '\n') > 0;
}

bool write_random_file(const QString& path, qint64 bytes) {
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (qint64 written = 0; written < bytes; written += block.size()) {
        for (qsizetype k = 0; k < block.size(); k += 4)
            *reinterpret_cast<quint32*>(block.data() + k) = QRandomGenerator::global()->generate();
        const qsizetype part =
            static_cast<qsizetype>(std::min<qint64>(block.size(), bytes - written));
        if (file.write(block.constData(), part) != part)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<int> mib_option = int_option(app.arguments(), QStringLiteral("--mib"), 64);
    const std::optional<int> rounds_option =
        int_option(app.arguments(), QStringLiteral("--rounds"), 5);
    if (!mib_option || !rounds_option) {
        std::fprintf(stderr, "usage: bench_transfer [--mib N] [--rounds R]   (N, R >= 1)\n");
        return 2;
    }
    const int mib = *mib_option;
    const int rounds = *rounds_option;

    BenchServer bench;
    if (!bench.start())
        return 1;
    TestSshServer& server = bench.server;
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("source.bin"));
    // A preview holds at most PREVIEW_LIMIT bytes: the read into memory takes a file of that
    // size when the transferred one is larger.
    const qint64 preview_bytes =
        std::min<qint64>(qint64(mib) * 1024 * 1024, VPSMonitor::PREVIEW_LIMIT);
    const QString preview_source = local.filePath(QStringLiteral("preview.bin"));
    if (!write_random_file(source, qint64(mib) * 1024 * 1024) ||
        !write_random_file(preview_source, preview_bytes))
        return 1;
    const QString remote_name = QStringLiteral("bench.bin");
    const QString remote_preview = QStringLiteral("bench-preview.bin");

    VPSMonitor monitor(server.host(), server.user(), server.client_key_path(), server.port());
    if (!monitor.connect().first || !monitor.upload_file(preview_source, remote_preview) ||
        !monitor.upload_file(source, remote_name)) {
        std::fprintf(stderr, "connect or first upload failed\n");
        return 1;
    }
    ServerClock clock;
    clock.our_sessions = server.session_pids();
    const QString ours_down = local.filePath(QStringLiteral("ours.bin"));
    const QString known_hosts = local.filePath(QStringLiteral("known_hosts"));
    const QString put_batch = local.filePath(QStringLiteral("put.batch"));
    const QString get_batch = local.filePath(QStringLiteral("get.batch"));
    // Each batch run pays for a new connection; one that only runs pwd is timed in every round
    // and taken out.
    const QString noop_batch = local.filePath(QStringLiteral("noop.batch"));
    if (!write_batch(put_batch, QStringLiteral("put %1 %2").arg(source, remote_name)) ||
        !write_batch(get_batch,
                     QStringLiteral("get %1 %2")
                         .arg(remote_name, local.filePath(QStringLiteral("theirs.bin")))) ||
        !write_batch(noop_batch, QStringLiteral("pwd")))
        return 1;

    // The clients take turns within each round, so that a change in the machine's load touches
    // all of them alike; the ratios are taken per round.
    const double mb = mib;
    Series our_down, our_up, our_read;
    Series their_down[2], their_up[2]; // sftp with its default cipher, and with AES_GCM
    std::vector<double> down_ratio[2], up_ratio[2], connect_ms;
    for (int round = 0; round < rounds; ++round) {
        Run connect_only[2];
        for (int cipher = 0; cipher < 2; ++cipher) {
            connect_only[cipher] = timed("sftp connect", false, clock, [&] {
                return run_sftp_batch(server, known_hosts, noop_batch,
                                      cipher ? AES_GCM : QString());
            });
        }
        connect_ms.push_back(connect_only[0].wall * 1000);
        Run theirs[2];
        for (int cipher = 0; cipher < 2; ++cipher) {
            theirs[cipher] = minus(timed("sftp get", false, clock,
                                         [&] {
                                             return run_sftp_batch(server, known_hosts, get_batch,
                                                                   cipher ? AES_GCM : QString());
                                         }),
                                   connect_only[cipher]);
        }
        const Run ours = timed("download", true, clock,
                               [&] { return monitor.download_file(remote_name, ours_down); });
        our_down.add(ours, mb);
        for (int cipher = 0; cipher < 2; ++cipher) {
            their_down[cipher].add(theirs[cipher], mb);
            down_ratio[cipher].push_back(theirs[cipher].wall / ours.wall);
        }

        const Run ours_put =
            timed("upload", true, clock, [&] { return monitor.upload_file(source, remote_name); });
        our_up.add(ours_put, mb);
        for (int cipher = 0; cipher < 2; ++cipher) {
            const Run theirs_put =
                minus(timed("sftp put", false, clock,
                            [&] {
                                return run_sftp_batch(server, known_hosts, put_batch,
                                                      cipher ? AES_GCM : QString());
                            }),
                      connect_only[cipher]);
            their_up[cipher].add(theirs_put, mb);
            up_ratio[cipher].push_back(theirs_put.wall / ours_put.wall);
        }

        our_read.add(timed("get_file_bytes", true, clock,
                           [&] {
                               const std::optional<QByteArray> bytes =
                                   monitor.get_file_bytes(remote_preview);
                               return bytes && bytes->size() == preview_bytes;
                           }),
                     static_cast<double>(preview_bytes) / (1024.0 * 1024.0));
    }

    std::printf("file: %d MiB over loopback, %d rounds, medians\n", mib, rounds);
    std::printf("%-24s %27s %23s %29s %11s\n", "", "MiB/s", "ours/sftp", "client cpu ms/MiB",
                "server cpu");
    std::printf("%-24s %9s %9s %9s %11s %11s %9s %9s %9s %11s\n", "", "ours", "sftp", "sftp-gcm",
                "sftp", "sftp-gcm", "ours", "sftp", "sftp-gcm", "for ours");
    const auto line = [](const char* name, const Series& ours, const Series* theirs,
                         const std::vector<double>* ratio) {
        std::printf("%-24s %9.1f %9.1f %9.1f %11.2f %11.2f %9.2f %9.2f %9.2f %11.2f\n", name,
                    median(ours.rate), median(theirs[0].rate), median(theirs[1].rate),
                    median(ratio[0]), median(ratio[1]), median(ours.cpu_per_mib),
                    median(theirs[0].cpu_per_mib), median(theirs[1].cpu_per_mib),
                    median(ours.server_per_mib));
    };
    line("download", our_down, their_down, down_ratio);
    line("upload", our_up, their_up, up_ratio);
    std::printf("%-24s %9.1f %9s %9s %11s %11s %9.2f %9s %9s %11.2f  (a %lld MiB file)\n",
                "get_file_bytes (memory)", median(our_read.rate), "-", "-", "-", "-",
                median(our_read.cpu_per_mib), "-", "-", median(our_read.server_per_mib),
                static_cast<long long>(preview_bytes / (1024 * 1024)));
    std::printf("(sftp: OpenSSH's client with its default cipher; sftp-gcm: with -c %s. ours/sftp "
                "is the median over rounds of the ratio within a round; sftp's figures exclude its "
                "connection set-up, %.0f ms per run; its client cpu is sftp's and ssh's; server "
                "cpu: our connection's sshd processes)\n",
                qPrintable(AES_GCM), median(connect_ms));
    std::printf("goal: download at least 1.1 x sftp (%s), upload at least sftp (%s)\n",
                median(down_ratio[0]) >= 1.1 ? "met" : "NOT met",
                median(up_ratio[0]) >= 1.0 ? "met" : "NOT met");
    QFile::remove(QDir(server.home_dir()).filePath(remote_name));
    QFile::remove(QDir(server.home_dir()).filePath(remote_preview));
    return 0;
}
