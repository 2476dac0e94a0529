// How long one poll takes and what it costs the client, for our kept libssh connection against
// OpenSSH's client over a control master and against the shell running the line locally, first
// on loopback and then through a relay that adds 25 ms each way. Prints figures; asserts nothing.
// With --during-transfer [MIB], instead: how long a poll takes while a download or an upload of
// MIB MiB (default 256) runs on another thread over the same connection.

#include "bench_stats.h"
#include "bench_support.h"
#include "delay_relay.h"
#include "probe_script.h"
#include "ssh/ssh_connection.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <grp.h>
#include <memory>
#include <numeric>
#include <optional>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int DEFAULT_POLLS = 25;
constexpr int MAX_POLLS = 1000;
constexpr int RELAY_DELAY_MS = 25;
constexpr double ROUND_TRIP_MS = 2.0 * RELAY_DELAY_MS;
// Opening a channel costs one round trip (open, confirmation). The exec request goes out with
// want-reply only once the channel is confirmed; its reply and the command's output, EOF, exit
// status and close all travel back in the second round trip, and our close needs no answer.
constexpr int CHANNEL_ROUND_TRIPS = 2;
constexpr int MIXED_POLLS = 10;     // get_stats polls on the program's own cadence
constexpr int WAIT_COUNT_POLLS = 5; // polls per kind on a bare SshConnection
constexpr int PROCESS_TIMEOUT_MS = 30000;

enum Client { OURS, OPENSSH, FLOOR, CLIENTS };
enum Kind { LIGHT, FULL, KINDS };
constexpr const char* CLIENT_NAMES[CLIENTS] = {"ours", "OpenSSH", "floor"};
constexpr const char* KIND_NAMES[KINDS] = {"light", "full"};

const QString& line_of(int kind) {
    return kind == LIGHT ? probe::light_line() : probe::full_line();
}

// Tells a complete output from a cut-off one: the last section of each line kind.
bool complete_output(int kind, const QByteArray& output) {
    return output.contains(kind == LIGHT ? "[[LOGS]]" : "[[PROCESSES]]");
}

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// This process's processor time; the relay runs in another process, and nothing else here has
// threads, so this is the client's own work.
double process_cpu_ms() {
    return cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
}

// Processor time of a live process, in nanoseconds from schedstat where the kernel keeps it,
// otherwise in clock ticks from stat.
double live_process_cpu_ms(qint64 pid) {
    QFile schedstat(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (schedstat.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = schedstat.readAll().split(' ');
        if (!fields.isEmpty())
            return fields[0].toDouble() / 1e6;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may itself hold spaces: state is field 3, utime 14.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0.0;
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double mean(const std::vector<double>& values) {
    return values.empty() ? 0.0
                          : std::accumulate(values.begin(), values.end(), 0.0) /
                                static_cast<double>(values.size());
}

struct Sample {
    bool ok = false;
    double wall_ms = 0.0;
    double cpu_ms = 0.0; // the client's processor time
    qsizetype bytes = 0;
};

struct Series {
    std::vector<double> wall_ms, cpu_ms, turns;
    qsizetype bytes = 0;
    int failures = 0;

    void add(const Sample& sample) {
        if (!sample.ok) {
            ++failures;
            return;
        }
        wall_ms.push_back(sample.wall_ms);
        cpu_ms.push_back(sample.cpu_ms);
        bytes = sample.bytes;
    }
};

struct Target {
    int port = 0; // where the clients connect: sshd or the relay
    QString user;
    QString key_path;
    int sshd_port = 0;
};

// OpenSSH's client over a control master that keeps one connection, as ours does. The master
// runs in the foreground as our child, so its processor time can be read while it lives.
class OpenSshClient {
  public:
    OpenSshClient(const Target& target, const QString& folder)
        : target_(target), socket_(folder + QStringLiteral("/ctl")),
          known_hosts_(folder + QStringLiteral("/known_hosts")) {}

    ~OpenSshClient() { stop(); }

    bool start() {
        master_.setStandardInputFile(QProcess::nullDevice());
        master_.setProcessChannelMode(QProcess::ForwardedChannels);
        const QStringList master_args = {QStringLiteral("-M"), QStringLiteral("-N"),
                                         QStringLiteral("-o"), QStringLiteral("ControlMaster=yes"),
                                         destination()};
        master_.start(QStringLiteral("ssh"), common_args() + master_args);
        if (!master_.waitForStarted(PROCESS_TIMEOUT_MS))
            return false;
        for (int i = 0; i < 100; ++i) {
            if (master_.state() != QProcess::Running)
                return false;
            if (alive())
                return true;
            master_.waitForFinished(100);
        }
        return false;
    }

    bool alive() { return control(QStringLiteral("check")); }

    void stop() {
        if (master_.state() == QProcess::NotRunning)
            return;
        control(QStringLiteral("exit"));
        if (!master_.waitForFinished(5000)) {
            master_.kill();
            master_.waitForFinished(5000);
        }
    }

    // One poll by a new ssh process through the master. The master's processor time is booked
    // from the start of one poll to the start of the next, so that whatever it does after the
    // process has ended still counts for the poll that caused it.
    Sample run(const QString& line, int kind) {
        book_master_time(kind);
        QProcess ssh;
        ssh.setStandardInputFile(QProcess::nullDevice());
        const double children_before = children_cpu_ms();
        const double start = now_ms();
        ssh.start(QStringLiteral("ssh"), common_args() + QStringList{destination(), line});
        const bool finished = ssh.waitForFinished(PROCESS_TIMEOUT_MS);
        const QByteArray output = ssh.readAllStandardOutput();
        Sample sample;
        sample.wall_ms = now_ms() - start;
        sample.cpu_ms = children_cpu_ms() - children_before;
        sample.bytes = output.size();
        // The exit code is the line's own, which ends with a command that may fail on a
        // server without those logs; ssh's own failures leave the output incomplete.
        sample.ok =
            finished && ssh.exitStatus() == QProcess::NormalExit && complete_output(kind, output);
        return sample;
    }

    // Books the master's time since the last poll; with restart, forgets everything booked
    // so far (the warm-up).
    void settle(bool restart = false) {
        book_master_time(-1);
        if (restart)
            std::fill(std::begin(master_cpu_ms_), std::end(master_cpu_ms_), 0.0);
    }
    double master_cpu_ms(int kind) const { return master_cpu_ms_[kind]; }

  private:
    QStringList common_args() const {
        return {QStringLiteral("-F"),
                QStringLiteral("/dev/null"),
                QStringLiteral("-S"),
                socket_,
                QStringLiteral("-T"),
                QStringLiteral("-i"),
                target_.key_path,
                QStringLiteral("-p"),
                QString::number(target_.port),
                QStringLiteral("-o"),
                QStringLiteral("BatchMode=yes"),
                QStringLiteral("-o"),
                QStringLiteral("StrictHostKeyChecking=no"),
                QStringLiteral("-o"),
                QStringLiteral("UserKnownHostsFile=") + known_hosts_,
                QStringLiteral("-o"),
                QStringLiteral("LogLevel=ERROR")};
    }

    QString destination() const { return target_.user + QStringLiteral("@127.0.0.1"); }

    bool control(const QString& command) {
        QProcess ssh;
        ssh.setStandardInputFile(QProcess::nullDevice());
        ssh.start(QStringLiteral("ssh"),
                  common_args() + QStringList{QStringLiteral("-O"), command, destination()});
        return ssh.waitForFinished(PROCESS_TIMEOUT_MS) && ssh.exitCode() == 0;
    }

    void book_master_time(int next_kind) {
        const double now = live_process_cpu_ms(master_.processId());
        if (booking_kind_ >= 0)
            master_cpu_ms_[booking_kind_] += now - master_mark_;
        master_mark_ = now;
        booking_kind_ = next_kind;
    }

    Target target_;
    QString socket_;
    QString known_hosts_;
    QProcess master_;
    double master_mark_ = 0.0;
    int booking_kind_ = -1; // -1: time that belongs to no measured poll
    double master_cpu_ms_[KINDS] = {0.0, 0.0};
};

// The floor: the line run by the login account's own shell, from its home folder, with the
// environment sshd gives a session. The account is switched right in the child, because runuser
// or su would add their own start-up to what is meant to be only the server's work.
class LocalShell {
  public:
    bool prepare(const QString& user) {
        const passwd* pw = getpwnam(user.toLocal8Bit().constData());
        if (pw == nullptr)
            return false;
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        shell_ = QString::fromLocal8Bit(pw->pw_shell);
        home_ = QString::fromLocal8Bit(pw->pw_dir);
        int count = 64;
        groups_.resize(static_cast<size_t>(count));
        if (getgrouplist(pw->pw_name, gid_, groups_.data(), &count) < 0)
            count = 0;
        groups_.resize(static_cast<size_t>(count));
        environment_.insert(QStringLiteral("USER"), user);
        environment_.insert(QStringLiteral("LOGNAME"), user);
        environment_.insert(QStringLiteral("HOME"), home_);
        environment_.insert(QStringLiteral("SHELL"), shell_);
        environment_.insert(QStringLiteral("PATH"),
                            QStringLiteral("/usr/local/bin:/usr/bin:/bin:/usr/games"));
        return true;
    }

    Sample run(const QString& line, int kind) {
        QProcess shell;
        shell.setStandardInputFile(QProcess::nullDevice());
        shell.setProcessEnvironment(environment_);
        shell.setWorkingDirectory(home_);
        if (geteuid() == 0 && uid_ != 0) {
            // Runs between fork and exec: system calls only.
            shell.setChildProcessModifier([this] {
                if (setgroups(groups_.size(), groups_.data()) != 0 || setgid(gid_) != 0 ||
                    setuid(uid_) != 0)
                    _exit(126);
            });
        }
        const double start = now_ms();
        shell.start(shell_, {QStringLiteral("-c"), line});
        const bool finished = shell.waitForFinished(PROCESS_TIMEOUT_MS);
        const QByteArray output = shell.readAllStandardOutput();
        Sample sample;
        sample.wall_ms = now_ms() - start;
        sample.bytes = output.size();
        sample.ok = finished && complete_output(kind, output);
        return sample;
    }

  private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
    QString shell_;
    QString home_;
    QProcessEnvironment environment_;
};

Sample run_ours(VPSMonitor& monitor, const QString& line, int kind) {
    const double cpu_before = process_cpu_ms();
    const double start = now_ms();
    const std::optional<QString> output = monitor.execute(line);
    Sample sample;
    sample.wall_ms = now_ms() - start;
    sample.cpu_ms = process_cpu_ms() - cpu_before;
    const QByteArray bytes = output ? output->toUtf8() : QByteArray();
    sample.bytes = bytes.size();
    sample.ok = output.has_value() && complete_output(kind, bytes);
    return sample;
}

struct SettingResult {
    QString name;
    bool relayed = false;
    Series series[CLIENTS][KINDS];
    double master_cpu_ms[KINDS] = {0.0, 0.0};
    std::vector<double> mixed_wall_ms[KINDS];
    std::vector<double> waits_per_poll[KINDS];
    // Per round, a client's wall time minus the floor's of the same round: neighbours in time,
    // so a change in the machine's load mostly cancels out.
    std::vector<double> over_floor_ms[CLIENTS][KINDS];
    // Through the relay: per round, ours minus a connection of ours straight to sshd.
    std::vector<double> relay_cost_ms[KINDS];
    bool openssh_stayed_on_master = true;
};

bool fail(QString* error, const QString& text) {
    *error = text;
    return false;
}

// A new connection of our client, so that get_stats starts its cadence at poll 1.
void measure_cadence(const Target& target, SettingResult& out) {
    VPSMonitor monitor(QStringLiteral("127.0.0.1"), target.user, target.key_path, target.port);
    if (!monitor.connect().first)
        return;
    for (int i = 0; i < MIXED_POLLS; ++i) {
        const double start = now_ms();
        const bool ok = monitor.get_stats().has_value();
        const double wall = now_ms() - start;
        if (ok)
            out.mixed_wall_ms[probe::is_full_poll(monitor.fetch_counter()) ? FULL : LIGHT]
                .push_back(wall);
    }
}

// The monitor keeps its connection to itself; a bare one shows how often the client wakes.
void measure_waits(const Target& target, const QString& known_hosts, SettingResult& out) {
    SshParams params;
    params.host = QStringLiteral("127.0.0.1");
    params.user = target.user;
    params.port = target.port;
    params.key_path = target.key_path;
    params.known_hosts_path = known_hosts;
    QString error;
    const std::unique_ptr<SshConnection> connection = SshConnection::open(params, &error);
    if (!connection)
        return;
    for (int kind = 0; kind < KINDS; ++kind) {
        for (int i = 0; i < WAIT_COUNT_POLLS; ++i) {
            const quint64 before = connection->wait_count();
            if (connection->run_command(line_of(kind).toUtf8()))
                out.waits_per_poll[kind].push_back(
                    static_cast<double>(connection->wait_count() - before));
        }
    }
}

Sample run_client(int client, int kind, VPSMonitor& monitor, OpenSshClient& openssh,
                  LocalShell& floor) {
    const QString& line = line_of(kind);
    switch (client) {
    case OURS:
        return run_ours(monitor, line, kind);
    case OPENSSH:
        return openssh.run(line, kind);
    default:
        return floor.run(line, kind);
    }
}

// One setting: every client polls each line kind in turn, round after round, so that a change
// in the server's load touches all of them alike.
bool run_setting(const Target& target, DelayRelayProcess* relay, int polls,
                 const QString& known_hosts, SettingResult& out, QString* error) {
    VPSMonitor monitor(QStringLiteral("127.0.0.1"), target.user, target.key_path, target.port);
    const auto [connected, message] = monitor.connect();
    if (!connected)
        return fail(error, QStringLiteral("our client cannot connect: ") + message);
    // A short folder: the control socket's path must fit a socket address.
    QTemporaryDir folder(QStringLiteral("/tmp/vpsmon-bench-XXXXXX"));
    OpenSshClient openssh(target, folder.path());
    if (!folder.isValid() || !openssh.start())
        return fail(error, QStringLiteral("cannot start OpenSSH's control master"));
    LocalShell floor;
    if (!floor.prepare(target.user))
        return fail(error, QStringLiteral("no account ") + target.user);
    // Through the relay, a second connection of ours straight to sshd polls in the same rounds:
    // the difference between the two is what the delay costs ours, and nothing else.
    std::unique_ptr<VPSMonitor> direct;
    if (target.port != target.sshd_port) {
        direct = std::make_unique<VPSMonitor>(QStringLiteral("127.0.0.1"), target.user,
                                              target.key_path, target.sshd_port);
        if (!direct->connect().first || !run_ours(*direct, line_of(LIGHT), LIGHT).ok)
            return fail(error, QStringLiteral("our direct reference connection failed"));
    }

    for (int kind = 0; kind < KINDS; ++kind) {
        for (int client = 0; client < CLIENTS; ++client) {
            if (!run_client(client, kind, monitor, openssh, floor).ok)
                return fail(error, QStringLiteral("%1 failed its first %2 poll")
                                       .arg(QLatin1String(CLIENT_NAMES[client]),
                                            QLatin1String(KIND_NAMES[kind])));
        }
    }
    openssh.settle(true);

    for (int round = 0; round < polls; ++round) {
        for (int kind = 0; kind < KINDS; ++kind) {
            Sample samples[CLIENTS];
            for (int step = 0; step < CLIENTS; ++step) {
                const int client = (step + round) % CLIENTS;
                const bool count_turns = relay != nullptr && client != FLOOR;
                const double turns_before = count_turns ? relay->turns() : 0.0;
                samples[client] = run_client(client, kind, monitor, openssh, floor);
                out.series[client][kind].add(samples[client]);
                if (count_turns && samples[client].ok)
                    out.series[client][kind].turns.push_back(relay->turns() - turns_before);
            }
            for (const int client : {OURS, OPENSSH}) {
                if (samples[client].ok && samples[FLOOR].ok)
                    out.over_floor_ms[client][kind].push_back(samples[client].wall_ms -
                                                              samples[FLOOR].wall_ms);
            }
            if (direct) {
                const Sample reference = run_ours(*direct, line_of(kind), kind);
                if (reference.ok && samples[OURS].ok)
                    out.relay_cost_ms[kind].push_back(samples[OURS].wall_ms - reference.wall_ms);
            }
        }
    }
    openssh.settle();
    for (int kind = 0; kind < KINDS; ++kind)
        out.master_cpu_ms[kind] = openssh.master_cpu_ms(kind);
    // Without its master, ssh would quietly have made connections of its own.
    out.openssh_stayed_on_master = openssh.alive();
    openssh.stop();

    measure_cadence(target, out);
    measure_waits(target, known_hosts, out);
    return true;
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

double client_cpu_ms(const SettingResult& r, int client, int kind) {
    const Series& s = r.series[client][kind];
    double cpu = mean(s.cpu_ms);
    if (client == OPENSSH && !s.cpu_ms.empty())
        cpu += r.master_cpu_ms[kind] / static_cast<double>(s.cpu_ms.size());
    return cpu;
}

void print_table(const SettingResult& r) {
    std::printf("\n== %s ==\n", qPrintable(r.name));
    std::printf("  %-5s %-8s %9s %19s %12s %10s %8s\n", "line", "client", "median ms",
                "min .. max ms", "cpu ms/poll", "turns/poll", "output B");
    for (int kind = 0; kind < KINDS; ++kind) {
        for (int client = 0; client < CLIENTS; ++client) {
            const Series& s = r.series[client][kind];
            if (s.wall_ms.empty()) {
                std::printf("  %-5s %-8s no successful poll (%d failed)\n", KIND_NAMES[kind],
                            CLIENT_NAMES[client], s.failures);
                continue;
            }
            const auto [low, high] = std::minmax_element(s.wall_ms.begin(), s.wall_ms.end());
            char cpu[32] = "-";
            char turns[32] = "-";
            if (client != FLOOR)
                std::snprintf(cpu, sizeof cpu, "%.3f", client_cpu_ms(r, client, kind));
            if (!s.turns.empty())
                std::snprintf(turns, sizeof turns, "%.2f", mean(s.turns));
            std::printf("  %-5s %-8s %9.1f %8.1f .. %7.1f %12s %10s %8lld", KIND_NAMES[kind],
                        CLIENT_NAMES[client], median(s.wall_ms), *low, *high, cpu, turns,
                        static_cast<long long>(s.bytes));
            if (s.failures > 0)
                std::printf("  (%d failed)", s.failures);
            std::printf("\n");
        }
    }
    if (!r.openssh_stayed_on_master)
        std::printf("  WARNING: OpenSSH's master was gone at the end; its figures may include "
                    "new connections\n");
}

void print_wall_goals(const SettingResult& r) {
    const double extra = r.relayed ? CHANNEL_ROUND_TRIPS * ROUND_TRIP_MS : 0.0;
    for (int kind = 0; kind < KINDS; ++kind) {
        const double ours = median(r.series[OURS][kind].wall_ms);
        const double openssh = median(r.series[OPENSSH][kind].wall_ms);
        const double floor = median(r.series[FLOOR][kind].wall_ms) + extra;
        std::printf("    %-5s wall: ours/OpenSSH %.3f [<= 1: %s]   ours/floor%s %.3f",
                    KIND_NAMES[kind], ours / openssh, verdict(ours <= openssh),
                    r.relayed ? "(+2x50 ms)" : "", ours / floor);
        if (r.relayed)
            std::printf(" (floor here %.1f ms)\n", floor);
        else
            std::printf(" [<= 1.05: %s]\n", verdict(ours <= 1.05 * floor));
    }
}

void print_round_trips(const SettingResult& r) {
    for (int kind = 0; kind < KINDS; ++kind) {
        const double ours = median(r.over_floor_ms[OURS][kind]);
        const double openssh = median(r.over_floor_ms[OPENSSH][kind]);
        std::printf("    %-5s over the floor (median of per-round differences): ours %+.1f ms, "
                    "OpenSSH %+.1f ms\n",
                    KIND_NAMES[kind], ours, openssh);
        if (!r.relayed)
            continue;
        const double ours_cost = median(r.relay_cost_ms[kind]);
        const double ours_turns = mean(r.series[OURS][kind].turns);
        std::printf("    %-5s round trips per poll, that / %.0f ms: ours %.2f, OpenSSH %.2f\n",
                    KIND_NAMES[kind], ROUND_TRIP_MS, ours / ROUND_TRIP_MS, openssh / ROUND_TRIP_MS);
        std::printf("    %-5s ours through the relay - ours straight to sshd, same round: "
                    "%+.1f ms = %.2f round trips\n",
                    KIND_NAMES[kind], ours_cost, ours_cost / ROUND_TRIP_MS);
        std::printf("    %-5s turns counted by the relay: ours %.2f, OpenSSH %.2f [ours <= %d: "
                    "%s]\n",
                    KIND_NAMES[kind], ours_turns, mean(r.series[OPENSSH][kind].turns),
                    CHANNEL_ROUND_TRIPS,
                    verdict(ours_cost / ROUND_TRIP_MS < CHANNEL_ROUND_TRIPS + 0.5 &&
                            ours_turns < CHANNEL_ROUND_TRIPS + 0.5));
    }
}

void print_cpu_and_extras(const SettingResult& r) {
    for (int kind = 0; kind < KINDS; ++kind) {
        const double ours = client_cpu_ms(r, OURS, kind);
        const double openssh = client_cpu_ms(r, OPENSSH, kind);
        const double polls =
            static_cast<double>(std::max<size_t>(1, r.series[OPENSSH][kind].cpu_ms.size()));
        std::printf("    %-5s client cpu: ours %.3f ms, OpenSSH %.3f ms (ssh process %.3f + "
                    "master %.3f), ours/OpenSSH %.3f [<= 0.10: %s]\n",
                    KIND_NAMES[kind], ours, openssh, mean(r.series[OPENSSH][kind].cpu_ms),
                    r.master_cpu_ms[kind] / polls, ours / openssh, verdict(ours <= 0.10 * openssh));
    }
    std::printf("  our get_stats on its own cadence (%d polls, first full): median light %.1f "
                "ms (%zu), full %.1f ms (%zu)\n",
                MIXED_POLLS, median(r.mixed_wall_ms[LIGHT]), r.mixed_wall_ms[LIGHT].size(),
                median(r.mixed_wall_ms[FULL]), r.mixed_wall_ms[FULL].size());
    std::printf("  SshConnection::wait_count per poll (median of %d): light %.0f, full %.0f\n",
                WAIT_COUNT_POLLS, median(r.waits_per_poll[LIGHT]), median(r.waits_per_poll[FULL]));
}

void print_report(const SettingResult& r) {
    print_table(r);
    std::printf("  goals:\n");
    print_wall_goals(r);
    print_round_trips(r);
    print_cpu_and_extras(r);
    std::fflush(stdout);
}

// A command that does next to nothing on the server: its time is the connection's own.
const QString PING = QStringLiteral("echo ping");

struct PollSeries {
    std::vector<double> ms;
    int failed = 0;
};

// Polls back to back on this thread while the transfer runs on another, taking turns between
// the light line and PING; bounded in count, and the transfer in time by the connection's own
// bounds.
struct TransferRun {
    PollSeries light, ping;
    double transfer_s = 0.0;
    bool transfer_ok = false;
};

constexpr int MAX_POLLS_DURING_TRANSFER = 2000;

void poll_once(VPSMonitor& monitor, bool light, PollSeries& into, const std::atomic<bool>* over) {
    const double start = now_ms();
    const std::optional<QString> output = monitor.execute(light ? line_of(LIGHT) : PING);
    const double wall = now_ms() - start;
    const bool ok = output && (light ? complete_output(LIGHT, output->toUtf8())
                                     : *output == QStringLiteral("ping\n"));
    if (!ok)
        ++into.failed;
    else if (over == nullptr || !*over) // only polls that ended while the transfer still ran
        into.ms.push_back(wall);
}

TransferRun polls_during(VPSMonitor& monitor, const std::function<bool()>& transfer) {
    TransferRun run;
    std::atomic<bool> finished{false};
    const double start = now_ms();
    std::thread mover([&] {
        run.transfer_ok = transfer();
        run.transfer_s = (now_ms() - start) / 1000.0;
        finished = true;
    });
    // The transfer gets under way before the first poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; !finished && i < MAX_POLLS_DURING_TRANSFER; ++i)
        poll_once(monitor, i % 2 == 0, i % 2 == 0 ? run.light : run.ping, &finished);
    mover.join();
    return run;
}

// The nearest-rank quantile: the smallest value with at least q of the values at or below it.
double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

void print_poll_line(const char* what, const PollSeries& series) {
    const std::vector<double>& ms = series.ms;
    if (ms.empty()) {
        std::printf("  %-38s none finished during it (%d failed)\n", what, series.failed);
        return;
    }
    std::printf("  %-38s %5zu  median %7.1f  p90 %7.1f  max %7.1f ms", what, ms.size(), median(ms),
                quantile(ms, 0.9), *std::max_element(ms.begin(), ms.end()));
    if (series.failed > 0)
        std::printf("  (%d failed)", series.failed);
    std::printf("\n");
}

bool measure_during_transfer(int port, const TestSshServer& server, int mib, const char* name) {
    VPSMonitor monitor(QStringLiteral("127.0.0.1"), server.user(), server.client_key_path(), port);
    if (!monitor.connect().first)
        return false;
    QTemporaryDir local;
    const QString down = local.filePath(QStringLiteral("down.bin"));
    const QString remote = QStringLiteral("poll-bench.bin");
    PollSeries idle_light, idle_ping;
    for (int i = 0; i < 20; ++i)
        poll_once(monitor, i % 2 == 0, i % 2 == 0 ? idle_light : idle_ping, nullptr);
    // The transfers alone first, for their rate without polls beside them.
    double alone_down = now_ms();
    if (!monitor.download_file(remote, down))
        return false;
    alone_down = (now_ms() - alone_down) / 1000.0;
    double alone_up = now_ms();
    if (!monitor.upload_file(down, remote))
        return false;
    alone_up = (now_ms() - alone_up) / 1000.0;
    const TransferRun during_down =
        polls_during(monitor, [&] { return monitor.download_file(remote, down); });
    const TransferRun during_up =
        polls_during(monitor, [&] { return monitor.upload_file(down, remote); });

    std::printf("\n== %s, %d MiB ==\n", name, mib);
    print_poll_line("light poll, connection idle", idle_light);
    print_poll_line("light poll during a download", during_down.light);
    print_poll_line("light poll during an upload", during_up.light);
    print_poll_line("'echo ping', connection idle", idle_ping);
    print_poll_line("'echo ping' during a download", during_down.ping);
    print_poll_line("'echo ping' during an upload", during_up.ping);
    std::printf("  download %.1f MiB/s alone, %.1f MiB/s beside the polls%s\n", mib / alone_down,
                mib / during_down.transfer_s, during_down.transfer_ok ? "" : " (FAILED)");
    std::printf("  upload   %.1f MiB/s alone, %.1f MiB/s beside the polls%s\n", mib / alone_up,
                mib / during_up.transfer_s, during_up.transfer_ok ? "" : " (FAILED)");
    std::fflush(stdout);
    return true;
}

int run_during_transfer(int mib) {
    BenchServer bench;
    if (!bench.start())
        return 1;
    TestSshServer& server = bench.server;
    QFile big(QDir(server.home_dir()).filePath(QStringLiteral("poll-bench.bin")));
    {
        VPSMonitor monitor(server.host(), server.user(), server.client_key_path(), server.port());
        if (!monitor.connect().first ||
            !monitor.execute(
                QStringLiteral("head -c %1M /dev/urandom > poll-bench.bin").arg(mib)) ||
            big.size() != qint64(mib) * 1024 * 1024) {
            std::fprintf(stderr, "cannot make the file to transfer\n");
            return 1;
        }
    }
    std::printf("bench_poll_latency --during-transfer: polls back to back on one thread (the light "
                "line and 'echo ping' in turn), while another thread moves the file on the same "
                "connection; counts are polls that ended while the transfer ran\n");
    bool ok = measure_during_transfer(server.port(), server, mib, "loopback");
    DelayRelayProcess relay;
    if (ok && relay.start(server.port(), RELAY_DELAY_MS)) {
        const QString name =
            QStringLiteral("through the relay, %1 ms each way").arg(RELAY_DELAY_MS);
        ok = measure_during_transfer(relay.port(), server, mib, qPrintable(name));
    }
    big.remove();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // The relay's own process needs nothing of Qt.
    if (const std::optional<int> relay_exit = run_delay_relay_if_asked(argc, argv))
        return *relay_exit;

    QCoreApplication app(argc, argv);
    if (const qsizetype at = app.arguments().indexOf(QStringLiteral("--during-transfer"));
        at >= 0) {
        const int mib = app.arguments().value(at + 1).toInt();
        return run_during_transfer(mib > 0 ? mib : 256);
    }
    const std::optional<int> polls_option =
        int_option(app.arguments(), QStringLiteral("--polls"), DEFAULT_POLLS, 1, MAX_POLLS);
    if (!polls_option) {
        std::fprintf(stderr, "usage: bench_poll_latency [--polls N]   (1 <= N <= %d)\n", MAX_POLLS);
        return 2;
    }
    const int polls = *polls_option;

    BenchServer bench;
    if (!bench.start())
        return 1;
    const ScopedTestHome& home = bench.home;
    const TestSshServer& server = bench.server;
    QString error;
    const Target target{server.port(), server.user(), server.client_key_path(), server.port()};
    std::printf("bench_poll_latency: %d polls per client and line kind; sshd on 127.0.0.1:%d "
                "as %s; relay delay %d ms each way\n",
                polls, target.port, qPrintable(target.user), RELAY_DELAY_MS);
    std::printf("floor = the line run by the account's shell locally; through the relay it is "
                "floor + %d x %.0f ms\n(one round trip opens the channel; the exec request's "
                "reply comes back with the output, EOF and close in the second)\n",
                CHANNEL_ROUND_TRIPS, ROUND_TRIP_MS);
    std::fflush(stdout);

    SettingResult direct;
    direct.name = QStringLiteral("loopback, straight to sshd");
    std::fprintf(stderr, "measuring on loopback...\n");
    if (!run_setting(target, nullptr, polls, home.known_hosts_path(), direct, &error)) {
        std::fprintf(stderr, "loopback: %s\n", qPrintable(error));
        return 1;
    }
    print_report(direct);

    DelayRelayProcess relay;
    if (!relay.start(target.port, RELAY_DELAY_MS)) {
        std::fprintf(stderr, "cannot start the relay\n");
        return 1;
    }
    SettingResult delayed;
    delayed.name = QStringLiteral("through the relay, %1 ms each way").arg(RELAY_DELAY_MS);
    delayed.relayed = true;
    Target relayed = target;
    relayed.port = relay.port();
    std::fprintf(stderr, "measuring through the relay...\n");
    if (!run_setting(relayed, &relay, polls, home.known_hosts_path(), delayed, &error)) {
        std::fprintf(stderr, "relay: %s\n", qPrintable(error));
        return 1;
    }
    print_report(delayed);
    return 0;
}
