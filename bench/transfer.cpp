// Throughput of the file transfers and the time of a large listing: our SFTP client (download,
// upload, the whole file read into memory, a folder's listing) beside OpenSSH's sftp client in
// batch mode and beside a bare channel of OpenSSH's ssh (cat of the file), on the same server,
// once on loopback and once through a relay that holds every chunk 25 ms each way.
// Usage: bench_transfer [--mib N] [--rounds R] [--relay-mib N] [--entries N]
// With --tree, many files and whole folders instead (tree.h).

#include "bench_stats.h"
#include "bench_support.h"
#include "delay_relay.h"
#include "openssh_clients.h"
#include "ssh/sftp_session.h"
#include "ssh/ssh_connection.h"
#include "test_ssh_server.h"
#include "tree.h"
#include "vps_monitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr int RELAY_DELAY_MS = 25;
constexpr int PROCESS_TIMEOUT_MS = 300000;

// Ours: this process. OpenSSH: the children waited for (sftp and the ssh process it waited for,
// or ssh alone). The relay is a child too, but one that lives until the end of the run: the
// kernel adds a child's time to RUSAGE_CHILDREN only once it has been waited for, so none of the
// relay's time is in the difference around an OpenSSH run (a busy child left running adds
// nothing there, checked on this machine; a short one waited for adds all of its time). The
// test server's sshd is such a child as well, and its session processes are its own children,
// waited for by it.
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

// One connection's session processes on the server (sshd's and its internal SFTP server's),
// which live as long as the connection. OpenSSH's sessions end with each run and cannot be read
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

// Runs of ours during which the children's processor time moved: none is expected, as nothing
// is waited for then. Another count would mean that time of a process other than the OpenSSH
// client measured (the relay's, say) could land in OpenSSH's figures.
int children_moved_during_ours = 0;

// One run of the action; a failed run ends the benchmark. Our client's processor time is this
// process's (nothing else runs in it); OpenSSH's is that of its processes.
Run timed(const char* what, bool ours, const ServerClock& server,
          const std::function<bool()>& action) {
    // What the runs before left unwritten goes to the disk first: a run that flushes its file
    // (ours does, before the file takes its name) would otherwise wait for theirs too.
    ::sync();
    QElapsedTimer timer;
    const double children_before = children_cpu_ms();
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
    if (ours && children_cpu_ms() != children_before)
        ++children_moved_during_ours;
    return run;
}

Run minus(Run run, const Run& part) {
    run.wall -= part.wall;
    run.cpu -= part.cpu;
    run.server -= part.server;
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

// The listing of one folder by ours and by sftp, per round.
struct ListingSeries {
    std::vector<double> ours_s, sftp_s, time_ratio, ours_cpu_ms, sftp_cpu_ms, server_ms;
    void add(const Run& ours, const Run& theirs) {
        ours_s.push_back(ours.wall);
        sftp_s.push_back(theirs.wall);
        time_ratio.push_back(ours.wall / theirs.wall);
        ours_cpu_ms.push_back(ours.cpu * 1000);
        sftp_cpu_ms.push_back(theirs.cpu * 1000);
        server_ms.push_back(ours.server * 1000);
    }
};

// The cipher AES-GCM that our client prefers where the processor has AES instructions; sftp is
// run with it as well as with its own default (chacha20-poly1305), to tell what the cipher gives
// from what the client does. The bare ssh channel runs with it only.
const QString AES_GCM = QStringLiteral("aes128-gcm@openssh.com");

// A command on a bare session channel, as `ssh host command` runs it.
bool run_ssh(const Endpoint& to, const QString& command) {
    return run_openssh(QStringLiteral("ssh"), openssh_args(to, QStringLiteral("-p"), AES_GCM)
                                                  << QStringLiteral("-T") << destination(to)
                                                  << command);
}

// What both settings use: the file read into memory, the folder listed, and sftp's batches
// that do not depend on the file's size.
struct Shared {
    QTemporaryDir* local = nullptr;
    QString remote_preview;
    qint64 preview_bytes = 0;
    QString folder; // absolute path on the server
    int entries = 0;
    QString noop_batch; // only pwd: sftp's connection set-up
    QString ls_batch;
};

// Loopback or the relay: where the clients connect, the file moved there, and the figures.
struct Setting {
    QString title;
    Endpoint to;
    std::unique_ptr<VPSMonitor> monitor;
    ServerClock clock;
    int mib = 0;
    QString source, remote_name, ours_down, get_batch, put_batch;

    Series our_down, our_up, our_read, raw_down;
    Series their_down[2], their_up[2]; // sftp with its default cipher, and with AES_GCM
    std::vector<double> down_ratio[2], up_ratio[2], raw_ratio, sftp_connect_ms, ssh_connect_ms;
    ListingSeries listing;
};

// Prepares a setting whose monitor is to connect to port: the file of mib MiB here and on the
// server, sftp's batches for it. Our connection's session processes are those that appear on
// the server while it connects.
bool prepare(Setting& s, const TestSshServer& server, int port, const QString& tag, int mib,
             const Shared& shared) {
    s.to = {&server, port, shared.local->filePath(QStringLiteral("known_hosts"))};
    s.mib = mib;
    s.source = shared.local->filePath(tag + QStringLiteral("-source.bin"));
    s.remote_name = QStringLiteral("bench-%1.bin").arg(tag);
    s.ours_down = shared.local->filePath(tag + QStringLiteral("-ours.bin"));
    s.get_batch = shared.local->filePath(tag + QStringLiteral("-get.batch"));
    s.put_batch = shared.local->filePath(tag + QStringLiteral("-put.batch"));
    const QList<qint64> before = server.session_pids();
    s.monitor =
        std::make_unique<VPSMonitor>(server.host(), server.user(), server.client_key_path(), port);
    if (!write_random_file(s.source, qint64(mib) * 1024 * 1024) || !s.monitor->connect().first ||
        !s.monitor->upload_file(s.source, s.remote_name) ||
        !write_batch(s.put_batch, QStringLiteral("put %1 %2").arg(s.source, s.remote_name)) ||
        !write_batch(
            s.get_batch,
            QStringLiteral("get %1 %2")
                .arg(s.remote_name, shared.local->filePath(tag + QStringLiteral("-theirs.bin")))))
        return false;
    const QSet<qint64> old(before.begin(), before.end());
    for (const qint64 pid : server.session_pids())
        if (!old.contains(pid))
            s.clock.our_sessions.append(pid);
    return true;
}

QString cipher_of(int cipher) {
    return cipher ? AES_GCM : QString();
}

// One round of one setting. The clients take turns, so that a change in the machine's load
// touches all of them alike; the ratios are taken per round. Each OpenSSH run pays for a new
// connection: a batch that only runs pwd, and `ssh ... true`, are timed in every round and
// taken out.
void run_round(Setting& s, const Shared& shared) {
    Run sftp_connect[2];
    for (int cipher = 0; cipher < 2; ++cipher)
        sftp_connect[cipher] = timed("sftp connect", false, s.clock, [&] {
            return run_sftp_batch(s.to, shared.noop_batch, cipher_of(cipher));
        });
    s.sftp_connect_ms.push_back(sftp_connect[0].wall * 1000);
    const Run ssh_connect =
        timed("ssh true", false, s.clock, [&] { return run_ssh(s.to, QStringLiteral("true")); });
    s.ssh_connect_ms.push_back(ssh_connect.wall * 1000);

    const double mb = s.mib;
    Run theirs[2];
    for (int cipher = 0; cipher < 2; ++cipher)
        theirs[cipher] =
            minus(timed("sftp get", false, s.clock,
                        [&] { return run_sftp_batch(s.to, s.get_batch, cipher_of(cipher)); }),
                  sftp_connect[cipher]);
    const Run raw =
        minus(timed("ssh cat", false, s.clock,
                    [&] { return run_ssh(s.to, QStringLiteral("cat ") + s.remote_name); }),
              ssh_connect);
    const Run ours = timed("download", true, s.clock,
                           [&] { return s.monitor->download_file(s.remote_name, s.ours_down); });
    s.our_down.add(ours, mb);
    for (int cipher = 0; cipher < 2; ++cipher) {
        s.their_down[cipher].add(theirs[cipher], mb);
        s.down_ratio[cipher].push_back(theirs[cipher].wall / ours.wall);
    }
    s.raw_down.add(raw, mb);
    s.raw_ratio.push_back(raw.wall / ours.wall);

    const Run ours_put = timed("upload", true, s.clock,
                               [&] { return s.monitor->upload_file(s.source, s.remote_name); });
    s.our_up.add(ours_put, mb);
    for (int cipher = 0; cipher < 2; ++cipher) {
        const Run theirs_put =
            minus(timed("sftp put", false, s.clock,
                        [&] { return run_sftp_batch(s.to, s.put_batch, cipher_of(cipher)); }),
                  sftp_connect[cipher]);
        s.their_up[cipher].add(theirs_put, mb);
        s.up_ratio[cipher].push_back(theirs_put.wall / ours_put.wall);
    }

    s.our_read.add(timed("get_file_bytes", true, s.clock,
                         [&] {
                             const std::optional<QByteArray> bytes =
                                 s.monitor->get_file_bytes(shared.remote_preview);
                             return bytes && bytes->size() == shared.preview_bytes;
                         }),
                   static_cast<double>(shared.preview_bytes) / (1024.0 * 1024.0));

    // A listing gives the folder's entries with or without "." and ".."; anything else (fewer,
    // cut short) is a wrong answer and ends the benchmark.
    const Run ours_list = timed("list_dir", true, s.clock, [&] {
        bool truncated = false;
        const QList<QStringList> rows = s.monitor->list_dir(shared.folder, &truncated);
        if (truncated || (rows.size() != shared.entries && rows.size() != shared.entries + 2)) {
            std::fprintf(stderr, "list_dir gave %lld rows%s for a folder of %d entries\n",
                         static_cast<long long>(rows.size()), truncated ? " (truncated)" : "",
                         shared.entries);
            return false;
        }
        return true;
    });
    const Run theirs_list = minus(
        timed("sftp ls", false, s.clock, [&] { return run_sftp_batch(s.to, shared.ls_batch); }),
        sftp_connect[0]);
    s.listing.add(ours_list, theirs_list);
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

void print_setting(const Setting& s, int rounds, const Shared& shared) {
    std::printf("\nfile: %d MiB %s, %d rounds, medians\n", s.mib, qPrintable(s.title), rounds);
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
    line("download", s.our_down, s.their_down, s.down_ratio);
    line("upload", s.our_up, s.their_up, s.up_ratio);
    std::printf("%-24s %9.1f %9s %9s %11s %11s %9.2f %9s %9s %11.2f  (a %lld MiB file)\n",
                "get_file_bytes (memory)", median(s.our_read.rate), "-", "-", "-", "-",
                median(s.our_read.cpu_per_mib), "-", "-", median(s.our_read.server_per_mib),
                static_cast<long long>(shared.preview_bytes / (1024 * 1024)));

    std::printf("%-24s %9s %9s %9s %11s %11s %9s %9s %9s %11s\n", "", "ours", "ssh cat", "",
                "ours/raw", "", "ours", "ssh cat", "", "");
    std::printf("%-24s %9.1f %9.1f %9s %11.2f %11s %9.2f %9.2f %9s %11s\n", "download, raw channel",
                median(s.our_down.rate), median(s.raw_down.rate), "", median(s.raw_ratio), "",
                median(s.our_down.cpu_per_mib), median(s.raw_down.cpu_per_mib), "", "");

    std::printf("%-24s %19s %13s %23s %21s\n", "", "seconds", "", "client cpu ms", "server cpu ms");
    std::printf("%-24s %9s %9s %9s %11s %11s %9s %9s %9s %11s\n", "", "ours", "sftp", "",
                "ours/sftp", "", "ours", "sftp", "", "for ours");
    const QByteArray name = QStringLiteral("listing, %1 entries").arg(shared.entries).toUtf8();
    const ListingSeries& l = s.listing;
    std::printf("%-24s %9.3f %9.3f %9s %11.3f %11s %9.1f %9.1f %9s %11.1f\n", name.constData(),
                median(l.ours_s), median(l.sftp_s), "", median(l.time_ratio), "",
                median(l.ours_cpu_ms), median(l.sftp_cpu_ms), "", median(l.server_ms));
    std::printf("(connection set-up taken off each OpenSSH run: sftp %.0f ms, ssh %.0f ms)\n",
                median(s.sftp_connect_ms), median(s.ssh_connect_ms));
}

} // namespace

// A device that takes every byte and keeps none.
class Discard : public QIODevice {
  protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64 size) override { return size; }
};

// Where a download's time goes on loopback, the setting's file taken each way in turn, rounds
// times: our SFTP client into nothing, and into a plain file; download_file, whose file takes its
// name only once flushed to disk; and our own bare channel, `cat` of the file through
// SshConnection::run_command into memory, what libssh carries without SFTP.
void print_download_parts(Setting& s, const QString& known_hosts, int rounds) {
    SshParams params;
    params.host = s.to.server->host();
    params.port = s.to.port;
    params.user = s.to.server->user();
    params.key_path = s.to.server->client_key_path();
    params.known_hosts_path = known_hosts;
    QString error;
    const std::unique_ptr<SshConnection> connection = SshConnection::open(params, &error);
    const std::unique_ptr<SftpSession> files =
        connection ? SftpSession::open(*connection, &error) : nullptr;
    if (!files) {
        std::printf("\n(where the download's time goes: no connection of its own: %s)\n",
                    qPrintable(error));
        return;
    }
    const QByteArray remote = QFile::encodeName(s.remote_name);
    const qint64 bytes = qint64(s.mib) << 20;
    const QString plain_path = s.ours_down + QStringLiteral(".plain");
    const double mib = s.mib;
    Series into_nothing, into_file, download_file, bare_channel;
    const auto rate = [&](Series& series, const char* what, const std::function<bool()>& action) {
        ::sync();
        QElapsedTimer timer;
        const double cpu_before = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        timer.start();
        if (!action()) {
            std::fprintf(stderr, "%s failed\n", what);
            return;
        }
        Run run;
        run.wall = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        run.cpu = (cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_before) / 1e3;
        series.add(run, mib);
    };
    for (int round = 0; round < rounds; ++round) {
        rate(into_nothing, "download into nothing", [&] {
            Discard nothing;
            return nothing.open(QIODevice::WriteOnly) && files->download(remote, nothing);
        });
        rate(into_file, "download into a plain file", [&] {
            QFile plain(plain_path);
            return plain.open(QIODevice::WriteOnly) && files->download(remote, plain);
        });
        rate(download_file, "download_file",
             [&] { return s.monitor->download_file(s.remote_name, s.ours_down); });
        rate(bare_channel, "cat through run_command", [&] {
            const std::optional<QByteArray> output =
                connection->run_command("cat " + remote, bytes + 1);
            return output && output->size() == bytes;
        });
    }
    QFile::remove(plain_path);
    std::printf("\nwhere the download's time goes, %s, %d MiB, %d rounds, medians\n",
                qPrintable(s.title), s.mib, rounds);
    std::printf("%-44s %9s %11s\n", "", "MiB/s", "cpu ms/MiB");
    const auto line = [](const char* name, const Series& series) {
        std::printf("%-44s %9.1f %11.2f\n", name, median(series.rate), median(series.cpu_per_mib));
    };
    line("our SFTP download into nothing", into_nothing);
    line("our SFTP download into a plain file", into_file);
    line("download_file (flushed to disk, then named)", download_file);
    line("our bare channel: cat, into memory", bare_channel);
}

int main(int argc, char** argv) {
    // The relay's own process needs nothing of Qt.
    if (const std::optional<int> relay_exit = run_delay_relay_if_asked(argc, argv))
        return *relay_exit;

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--tree")))
        return run_tree_benchmark(args);
    const std::optional<int> mib_option = int_option(args, QStringLiteral("--mib"), 64);
    const std::optional<int> rounds_option = int_option(args, QStringLiteral("--rounds"), 5);
    const std::optional<int> relay_mib_option =
        int_option(args, QStringLiteral("--relay-mib"), 128);
    const std::optional<int> entries_option = int_option(args, QStringLiteral("--entries"), 20000);
    if (!mib_option || !rounds_option || !relay_mib_option || !entries_option ||
        !only_options(args, {QStringLiteral("--mib"), QStringLiteral("--rounds"),
                             QStringLiteral("--relay-mib"), QStringLiteral("--entries")})) {
        std::fprintf(stderr, "usage: bench_transfer [--mib N] [--rounds R] [--relay-mib N] "
                             "[--entries N]   (N, R >= 1)\n");
        return 2;
    }
    const int rounds = *rounds_option;

    std::printf("bench_transfer: %ld cores, load %s at the start\n", sysconf(_SC_NPROCESSORS_ONLN),
                load_average().constData());
    std::fflush(stdout);

    BenchServer bench;
    if (!bench.start())
        return 1;
    TestSshServer& server = bench.server;
    QTemporaryDir local;
    Shared shared;
    shared.local = &local;
    shared.entries = *entries_option;
    // A preview holds at most PREVIEW_LIMIT bytes: the read into memory takes a file of that
    // size when the transferred one is larger.
    shared.preview_bytes =
        std::min<qint64>(qint64(*mib_option) * 1024 * 1024, VPSMonitor::PREVIEW_LIMIT);
    shared.remote_preview = QStringLiteral("bench-preview.bin");
    shared.folder = QDir(server.home_dir()).filePath(QStringLiteral("bench-listing"));
    shared.noop_batch = local.filePath(QStringLiteral("noop.batch"));
    shared.ls_batch = local.filePath(QStringLiteral("ls.batch"));
    const QString preview_source = local.filePath(QStringLiteral("preview.bin"));
    if (!write_random_file(preview_source, shared.preview_bytes) ||
        !write_batch(shared.noop_batch, QStringLiteral("pwd")) ||
        !write_batch(shared.ls_batch, QStringLiteral("ls -1 \"%1\"").arg(shared.folder)))
        return 1;

    DelayRelayProcess relay;
    if (!relay.start(server.port(), RELAY_DELAY_MS)) {
        std::fprintf(stderr, "cannot start the relay\n");
        return 1;
    }
    Setting loopback;
    loopback.title = QStringLiteral("over loopback");
    Setting relayed;
    relayed.title = QStringLiteral("through the relay (%1 ms each way)").arg(RELAY_DELAY_MS);
    if (!prepare(loopback, server, server.port(), QStringLiteral("loopback"), *mib_option,
                 shared) ||
        !prepare(relayed, server, relay.port(), QStringLiteral("relay"), *relay_mib_option,
                 shared) ||
        !loopback.monitor->upload_file(preview_source, shared.remote_preview) ||
        loopback.monitor->execute(
            QStringLiteral("rm -rf bench-listing && mkdir bench-listing && cd bench-listing && "
                           "seq 1 %1 | xargs touch")
                .arg(shared.entries)) != QString()) {
        std::fprintf(stderr, "connect, first upload or making the folder failed\n");
        return 1;
    }

    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "round %d of %d: loopback\n", round + 1, rounds);
        run_round(loopback, shared);
        std::fprintf(stderr, "round %d of %d: through the relay\n", round + 1, rounds);
        run_round(relayed, shared);
    }

    print_setting(loopback, rounds, shared);
    print_setting(relayed, rounds, shared);
    std::printf(
        "\n(sftp: OpenSSH's client with its default cipher; sftp-gcm: with -c %s; ssh cat: "
        "`ssh -c %s ... cat <file>`, its output thrown away, the raw channel without SFTP. "
        "Ratios are medians over rounds of the ratio within a round: of rates for the "
        "transfers (above 1: ours is faster), of times for the listing (ours/sftp, below 1: "
        "ours is faster). OpenSSH's figures exclude its connection set-up, a `pwd` batch or "
        "`ssh ... true` of the same round; its client cpu is that of sftp and ssh, not the "
        "relay's. Listing: our list_dir against sftp's `ls -1` of the folder. Server cpu: our "
        "connection's sshd processes)\n",
        qPrintable(AES_GCM), qPrintable(AES_GCM));
    std::printf("goals on loopback: download at least 0.7 x the raw channel (%s), at least 1.1 x "
                "sftp (%s); upload at least sftp (%s)\n",
                verdict(median(loopback.raw_ratio) >= 0.7),
                verdict(median(loopback.down_ratio[0]) >= 1.1),
                verdict(median(loopback.up_ratio[0]) >= 1.0));
    std::printf("goals through the relay: download at least 2 x sftp (%s); upload at least sftp "
                "(%s); listing at most 0.2 x sftp's time (%s) and under 2 s (%s)\n",
                verdict(median(relayed.down_ratio[0]) >= 2.0),
                verdict(median(relayed.up_ratio[0]) >= 1.0),
                verdict(median(relayed.listing.time_ratio) <= 0.2),
                verdict(median(relayed.listing.ours_s) < 2.0));
    std::printf("the relay's own processor time, in no figure above: %.0f ms\n",
                proc_cpu_seconds(relay.process_id()) * 1000);
    if (children_moved_during_ours > 0)
        std::printf("WARNING: children's processor time moved during %d runs of ours; OpenSSH's "
                    "client cpu may hold time of other processes\n",
                    children_moved_during_ours);
    print_download_parts(loopback, bench.home.known_hosts_path(), rounds);
    std::printf("load %s at the end\n", load_average().constData());

    QFile::remove(QDir(server.home_dir()).filePath(loopback.remote_name));
    QFile::remove(QDir(server.home_dir()).filePath(relayed.remote_name));
    QFile::remove(QDir(server.home_dir()).filePath(shared.remote_preview));
    QDir(shared.folder).removeRecursively();
    return 0;
}
