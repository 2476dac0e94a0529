// bench_transfer --tree: many files and whole folders, both ways, our VPSMonitor::transfer beside
// OpenSSH's `sftp -r` (batch mode) and `rsync -r` over ssh, on loopback and through the relay.

#include "tree.h"

#include "bench_stats.h"
#include "bench_support.h"
#include "delay_relay.h"
#include "openssh_clients.h"
#include "tree_files.h"
#include "vps_monitor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Handed to the relay as its delay and printed in the title of the relay setting. It applies each
// way, so a round trip takes at least 50 ms.
constexpr int RELAY_DELAY_MS = 25;
// Both tree makers get this number, so the small files spread alike on the two sides: 1000 files
// give 100 per folder.
constexpr int SMALL_FOLDERS = 10;
// The labels from work_name say "4 KiB" as fixed text, so that text has to change along with this
// value.
constexpr qint64 SMALL_BYTES = 4096;
constexpr int LARGE_FILES = 10;

// The values index CLIENT_NAMES, Options::use, Setting::seconds and the columns of the table, so
// the order here and in CLIENT_NAMES must stay the same. CLIENTS is the count, not a client.
enum Client { OURS, SFTP, RSYNC, CLIENTS };
constexpr const char* CLIENT_NAMES[CLIENTS] = {"ours", "sftp", "rsync"};

// The four loads: the small-file folder and the large files, each down and up.
struct Work {
    // Decides which side holds the source and which the destination, and which rsync set-up time
    // is taken off.
    bool upload = false;
    bool large = false;
};
// A load is passed around as its index here, which is also the first index of Setting::seconds, so
// WORK_COUNT has to match the number of entries.
constexpr Work WORKS[] = {{false, false}, {true, false}, {false, true}, {true, true}};
constexpr int WORK_COUNT = 4;

// The defaults hold for options that are not given; parse_options overwrites them from the command
// line.
struct Options {
    int files = 1000;
    int large_mib = 20;
    int rounds = 1;
    bool use[CLIENTS] = {true, true, true};
    bool loopback = true, relay = true; // the settings run
};

// Where everything lives. Sources: remote <home>/tree-src/{small,large/d0}, local
// <local>/src/{small,large/d0}; each client copies into a destination of its own, emptied before
// every run: local <local>/down/<client>, remote <home>/tree-up/<client>.
struct Paths {
    QString home, local;
    // The large files sit in d0 because the tree makers put files into numbered subfolders even
    // when there is just one. A large download reads <home>/tree-src/large/d0, while its copy
    // lands without the d0, in <local>/down/<client>/large.
    QString source_root(const Work& w) const {
        return QDir(w.upload ? local + QStringLiteral("/src") : home + QStringLiteral("/tree-src"))
            .filePath(w.large ? QStringLiteral("large/d0") : QStringLiteral("small"));
    }
    // Named after the client, so one client's copy is not in the way of another's, and emptying it
    // leaves the others alone.
    QString dest(const Work& w, int client) const {
        return (w.upload ? home + QStringLiteral("/tree-up/") : local + QStringLiteral("/down/")) +
               QLatin1String(CLIENT_NAMES[client]);
    }
    // Where the copy of source_root lands.
    QString copy_root(const Work& w, int client) const {
        // run_one compares this folder with source_root, so each client's run must be set up to
        // land exactly here.
        return dest(w, client) + (w.large ? QStringLiteral("/large") : QStringLiteral("/small"));
    }
    // Source of the rsync set-up download and target of the set-up upload. It must stay empty, or
    // those runs would time file copying too.
    QString remote_empty() const { return home + QStringLiteral("/tree-empty"); }
    QString local_empty() const { return local + QStringLiteral("/empty"); }
};

// One way to reach the server, with the times measured over it. The endpoint serves the OpenSSH
// clients and the monitor serves our own transfers; both use the same port, so all clients take
// the same route.
struct Setting {
    QString title;
    Endpoint to;
    std::unique_ptr<VPSMonitor> monitor;
    // Indexed by load, then client. A run that failed or whose copy was not exact adds no sample,
    // so the medians cover good copies alone.
    std::vector<double> seconds[WORK_COUNT][CLIENTS];
    std::vector<double> sftp_noop, rsync_noop[2]; // rsync: download, upload
};

// State shared by all runs of the benchmark. The failures gathered here are printed after the
// tables and decide the exit status.
struct Bench {
    Options options;
    Paths paths;
    const TestSshServer* server = nullptr;
    // Borrowed from the loopback setting, which owns the connection and must outlive its use here.
    VPSMonitor* admin = nullptr; // loopback, for emptying remote folders
    QStringList failures;

    int files(const Work& w) const { return w.large ? LARGE_FILES : options.files; }
    // The amount of data behind the MiB/s columns. By default the large load is 10 * 20 = 200 MiB,
    // while 1000 small files are 1000 * 4096 / 1048576, about 3.9 MiB.
    double mib(const Work& w) const {
        return w.large ? LARGE_FILES * double(options.large_mib)
                       : double(options.files) * double(SMALL_BYTES) / (1024.0 * 1024.0);
    }
    QString work_name(const Work& w) const {
        return QStringLiteral("%1 %2").arg(
            w.upload ? QStringLiteral("upload") : QStringLiteral("download"),
            w.large ? QStringLiteral("%1 files of %2 MiB").arg(LARGE_FILES).arg(options.large_mib)
                    : QStringLiteral("%1 files of 4 KiB").arg(options.files));
    }
};

// Seconds of one run of the action; a negative value when it failed. What earlier runs left
// unwritten goes to the disk first, so that a run that flushes its files does not wait for it.
double timed(const std::function<bool()>& action) {
    ::sync();
    QElapsedTimer timer;
    timer.start();
    const bool ok = action();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // Elapsed time cannot be negative, so -1 is free to mean failure and callers test the sign
    // before keeping a sample.
    return ok ? seconds : -1.0;
}

// Empties the client's destination (and makes the folder the large files go into): locally,
// or on the server through the loopback connection.
bool empty_destination(Bench& b, const Work& w, int client) {
    const QString dest = b.paths.dest(w, client);
    // For the small load the client itself creates the "small" folder inside dest. The large files
    // are sent one by one or as folder contents, so their target folder has to exist beforehand.
    const QString inner = w.large ? dest + QStringLiteral("/large") : dest;
    if (!w.upload) {
        QDir(dest).removeRecursively();
        return QDir().mkpath(inner);
    }
    // Runs through the loopback connection even when the relay setting is measured. The && makes a
    // failed removal stop the command before mkdir.
    const std::optional<QString> out =
        b.admin->execute(QStringLiteral("rm -rf '%1' && mkdir -p '%2'").arg(dest, inner));
    // Both commands are silent when they work, so any output, such as an error message, counts as
    // failure as well.
    return out && out->isEmpty();
}

// rsync's -e option takes the whole remote shell command as one string, hence the joined
// arguments. ssh takes its port as -p, unlike sftp, which uses -P.
QString ssh_command(const Endpoint& to) {
    return QStringLiteral("ssh ") +
           openssh_args(to, QStringLiteral("-p"), QString()).join(QLatin1Char(' '));
}

// The host:path form by which rsync tells a remote side from a local one.
QString remote(const Endpoint& to, const QString& path) {
    return destination(to) + QStringLiteral(":") + path;
}

// Exactly one of from and into must be in the form made by remote(), as rsync does not copy
// between two remote sides. The set-up runs and the measured runs both come through here, so they
// share the same options and subtracting one from the other is fair.
bool run_rsync(const Endpoint& to, const QString& from, const QString& into) {
    return run_openssh(QStringLiteral("rsync"),
                       {QStringLiteral("-r"), QStringLiteral("-e"), ssh_command(to), from, into});
}

// Runs over the connection already open in the setting, which is why net_seconds takes no set-up
// time off for this client.
bool run_ours(Bench& b, Setting& s, const Work& w) {
    const QString root = b.paths.source_root(w);
    const TransferDirection direction =
        w.upload ? TransferDirection::Upload : TransferDirection::Download;
    std::vector<TransferItem> items;
    // The destination is the folder the source goes into, not the name of the copy: the small
    // folder is sent into dest and becomes dest/small, and f0 is sent into dest/large.
    const auto add = [&](const QString& source, const QString& into) {
        TransferItem item;
        item.direction = direction;
        item.source = source;
        item.destination = into;
        items.push_back(item);
    };
    // Ten items for the large files, but a single item for the whole small folder, which the
    // transfer has to walk by itself.
    if (w.large) {
        for (int i = 0; i < LARGE_FILES; ++i)
            add(QStringLiteral("%1/f%2").arg(root).arg(i), b.paths.copy_root(w, OURS));
    } else {
        add(root, b.paths.dest(w, OURS));
    }
    ListSource source(std::move(items));
    s.monitor->transfer(source);
    // The reports are checked right after transfer returns, so an item without a report by then
    // counts as a problem. The expected number is of files, not items: 1000 for the one
    // small-folder item by default.
    const QString problems = source.problems(b.files(w));
    if (!problems.isEmpty())
        std::fprintf(stderr, "ours: %s\n", qPrintable(problems));
    return problems.isEmpty();
}

// sftp's batch: `get -r` / `put -r` of the folder, or a get or put per large file, in one
// session.
bool run_sftp(Bench& b, Setting& s, const Work& w) {
    const QString root = b.paths.source_root(w);
    const QString verb = w.upload ? QStringLiteral("put") : QStringLiteral("get");
    // Lines of one batch, so a single connection carries the whole load and its cost is paid once,
    // as in the `pwd` batch that is subtracted.
    QStringList lines;
    if (w.large) {
        for (int i = 0; i < LARGE_FILES; ++i)
            lines << QStringLiteral("%1 \"%2/f%3\" \"%4/\"")
                         .arg(verb, root)
                         .arg(i)
                         .arg(b.paths.copy_root(w, SFTP));
    } else {
        // The destination folder exists already, so sftp puts the copy below it under the source's
        // own name, giving dest/small.
        lines << QStringLiteral("%1 -r \"%2\" \"%3\"").arg(verb, root, b.paths.dest(w, SFTP));
    }
    // Kept beside the source and destination folders rather than inside them, so that
    // compare_trees does not find it as an extra entry.
    const QString batch = b.paths.local + QStringLiteral("/tree.batch");
    return write_batch(batch, lines.join(QLatin1Char('\n'))) && run_sftp_batch(s.to, batch);
}

// rsync: the small folder by its name (it lands as <dest>/small), the large files as the
// contents of their folder.
bool run_rsync_work(Bench& b, Setting& s, const Work& w) {
    QString from = b.paths.source_root(w);
    // The trailing slash marks the target as a folder.
    QString into = w.large ? b.paths.copy_root(w, RSYNC) + QLatin1Char('/')
                           : b.paths.dest(w, RSYNC) + QLatin1Char('/');
    // With a trailing slash rsync copies what the folder holds, without it the folder itself. So
    // large/d0/ yields large/f0 and not large/d0/f0, while small yields dest/small.
    if (w.large)
        from += QLatin1Char('/');
    // The remote prefix goes on last, once the slashes are settled: on the target for an upload,
    // on the source for a download.
    if (w.upload)
        into = remote(s.to, into);
    else
        from = remote(s.to, from);
    return run_rsync(s.to, from, into);
}

// Empties, times, then compares, in that order. Files left from an earlier round would otherwise
// raise conflicts in our transfer or let a run pass that copied nothing. Emptying and comparing
// stay outside the timed part.
void run_one(Bench& b, Setting& s, int work, int client) {
    const Work& w = WORKS[work];
    if (!empty_destination(b, w, client)) {
        b.failures << QStringLiteral("%1: cannot empty the destination").arg(s.title);
        return;
    }
    const double seconds = timed([&] {
        switch (client) {
        case OURS:
            return run_ours(b, s, w);
        case SFTP:
            return run_sftp(b, s, w);
        default:
            return run_rsync_work(b, s, w);
        }
    });
    const QString what = QStringLiteral("%1, %2, %3")
                             .arg(s.title, b.work_name(w), QLatin1String(CLIENT_NAMES[client]));
    if (seconds < 0) {
        b.failures << what + QStringLiteral(": failed");
        return;
    }
    // Both folders are read straight from the local disk, which works because the test server runs
    // on this machine and its home is an ordinary folder here.
    const QString differs = compare_trees(b.paths.source_root(w), b.paths.copy_root(w, client));
    if (!differs.isEmpty()) {
        b.failures << what + QStringLiteral(": copy not exact: ") + differs;
        return;
    }
    s.seconds[work][client].push_back(seconds);
}

// Each OpenSSH run pays for a new connection and, for rsync, the remote rsync's start and the
// exchange of file lists: a `pwd` batch and an rsync of an empty folder, each way, are timed in
// every round and taken off. They are short, and a loaded machine moves them by tenths of a
// second: each is timed a few times.
constexpr int NOOP_RUNS = 3;

// Adds at most one sample to each of the three lists; a failed run adds none. After R rounds a
// list holds up to 3 * R samples, of which net_seconds takes the median.
void run_noops(Setting& s, const Paths& p) {
    const QString pwd = p.local + QStringLiteral("/noop.batch");
    const double sftp =
        timed([&] { return write_batch(pwd, QStringLiteral("pwd")) && run_sftp_batch(s.to, pwd); });
    // The slash after the empty folder asks for its contents, so no folder is created in the
    // target and it is still empty for the next run.
    const double down = timed([&] {
        return run_rsync(s.to, remote(s.to, p.remote_empty() + QLatin1Char('/')),
                         p.local_empty() + QLatin1Char('/'));
    });
    const double up = timed([&] {
        return run_rsync(s.to, p.local_empty() + QLatin1Char('/'),
                         remote(s.to, p.remote_empty() + QLatin1Char('/')));
    });
    if (sftp >= 0)
        s.sftp_noop.push_back(sftp);
    if (down >= 0)
        s.rsync_noop[0].push_back(down);
    if (up >= 0)
        s.rsync_noop[1].push_back(up);
}

void run_round(Bench& b, Setting& s, int round) {
    // Measured in the same round as the copies, so the set-up times reflect a similar machine
    // load.
    for (int k = 0; k < NOOP_RUNS; ++k)
        run_noops(s, b.paths);
    for (int work = 0; work < WORK_COUNT; ++work) {
        std::fprintf(stderr, "  %s: %s\n", qPrintable(s.title),
                     qPrintable(b.work_name(WORKS[work])));
        // The clients take turns, each round starting with another, so that a change in the
        // machine's load touches them alike.
        for (int k = 0; k < CLIENTS; ++k) {
            // Round 0 runs ours, sftp, rsync; round 1 runs sftp, rsync, ours; round 3 is like
            // round 0 again. Clients that are switched off are skipped without changing this
            // order.
            const int client = (k + round) % CLIENTS;
            if (b.options.use[client])
                run_one(b, s, work, client);
        }
    }
}

// The median time of the client's runs with its set-up taken off; NaN when it has none.
double net_seconds(const Setting& s, int work, int client) {
    const std::vector<double>& runs = s.seconds[work][client];
    if (runs.empty())
        return std::nan("");
    const double setup = client == SFTP    ? median(s.sftp_noop)
                         : client == RSYNC ? median(s.rsync_noop[WORKS[work].upload ? 1 : 0])
                                           : 0.0;
    return median(runs) - setup;
}

void print_setting(const Bench& b, const Setting& s) {
    std::printf("\n%s, %d round(s), medians, connection set-up taken off\n", qPrintable(s.title),
                b.options.rounds);
    std::printf("%-38s %9s %8s %9s %8s %9s %8s %10s %10s\n", "", "ours s", "MiB/s", "sftp s",
                "MiB/s", "rsync s", "MiB/s", "sftp/ours", "rsync/ours");
    for (int work = 0; work < WORK_COUNT; ++work) {
        const Work& w = WORKS[work];
        std::printf("%-38s", qPrintable(b.work_name(w)));
        // Filled for all clients before the ratios are printed, as these need our time together
        // with the other two.
        double t[CLIENTS];
        for (int c = 0; c < CLIENTS; ++c) {
            t[c] = net_seconds(s, work, c);
            if (std::isnan(t[c]))
                std::printf(" %9s %8s", "-", "-");
            else if (t[c] <= 0) // within the noise of the set-up taken off
                std::printf(" %9.3f %8s", t[c], "-");
            else
                std::printf(" %9.3f %8.1f", t[c], b.mib(w) / t[c]);
        }
        // Starts after OURS, which is the divisor. At 3.0 s for sftp and 0.5 s for ours the column
        // shows 6.00. A client that was not run leaves a dash, which keeps the columns aligned.
        for (int c = SFTP; c < CLIENTS; ++c) {
            if (std::isnan(t[c]) || std::isnan(t[OURS]))
                std::printf(" %10s", "-");
            else
                std::printf(" %10.2f", t[c] / t[OURS]);
        }
        std::printf("\n");
    }
    std::printf("(set-up taken off: sftp %.0f ms, a `pwd` batch; rsync %.0f ms down, %.0f ms up, "
                "an rsync of an empty folder; ratios are of times: above 1, ours is faster)\n",
                median(s.sftp_noop) * 1000, median(s.rsync_noop[0]) * 1000,
                median(s.rsync_noop[1]) * 1000);
}

// NaN has to be caught first: a comparison with it is false and would read as a missed goal. It
// arrives here when a client was switched off or has no good run, also after a division.
const char* verdict(double ours, double bound, bool at_most) {
    if (std::isnan(ours) || std::isnan(bound))
        return "not measured";
    return (at_most ? ours <= bound : ours >= bound) ? "met" : "NOT met";
}

// Purely informative: a missed goal is printed but does not change the exit status.
void print_goals(const Bench& b, const Setting& s) {
    std::printf("goals through the relay:\n");
    for (int work = 0; work < WORK_COUNT; ++work) {
        const Work& w = WORKS[work];
        const double ours = net_seconds(s, work, OURS);
        if (w.large) {
            std::printf("  %s: at least 100 MiB/s (%s)\n", qPrintable(b.work_name(w)),
                        verdict(b.mib(w) / ours, 100.0, false));
        } else {
            // The second goal is turned into a bound on our time: if sftp takes 40 s, ours may
            // take at most 40 / 200 = 0.2 s.
            std::printf("  %s: no slower than rsync (%s), at least 200 x faster than sftp (%s)\n",
                        qPrintable(b.work_name(w)),
                        verdict(ours, net_seconds(s, work, RSYNC), true),
                        verdict(ours, net_seconds(s, work, SFTP) / 200.0, true));
        }
    }
}

// On false, o may already be partly changed; the caller then prints the usage text and leaves
// without using it.
bool parse_options(const QStringList& given, Options& o) {
    QStringList args = given;
    args.removeAll(QStringLiteral("--tree"));
    const std::optional<int> files = int_option(args, QStringLiteral("--files"), o.files, 10);
    const std::optional<int> mib = int_option(args, QStringLiteral("--large-mib"), o.large_mib);
    const std::optional<int> rounds = int_option(args, QStringLiteral("--rounds"), o.rounds);
    if (!files || !mib || !rounds ||
        !only_options(args, {QStringLiteral("--files"), QStringLiteral("--large-mib"),
                             QStringLiteral("--rounds"), QStringLiteral("--clients"),
                             QStringLiteral("--setting")}))
        return false;
    const qsizetype setting = args.indexOf(QStringLiteral("--setting"));
    if (setting >= 0) {
        // A missing value reads as an empty string and is refused like any unknown name.
        const QString name = args.value(setting + 1);
        if (name != QLatin1String("loopback") && name != QLatin1String("relay"))
            return false;
        // Naming one setting switches the other off; without the option both stay on.
        o.loopback = name == QLatin1String("loopback");
        o.relay = !o.loopback;
    }
    o.files = *files;
    o.large_mib = *mib;
    o.rounds = *rounds;
    const qsizetype at = args.indexOf(QStringLiteral("--clients"));
    if (at >= 0) {
        const QStringList names = args.value(at + 1).split(QLatin1Char(','));
        // Clients that are not named are switched off, so "ours,rsync" leaves sftp without samples
        // and its columns show dashes.
        for (int c = 0; c < CLIENTS; ++c)
            o.use[c] = names.contains(QLatin1String(CLIENT_NAMES[c]));
        // A misspelt name is refused here, as it would otherwise just drop that client from the
        // run.
        for (const QString& name : names)
            if (name != QLatin1String("ours") && name != QLatin1String("sftp") &&
                name != QLatin1String("rsync"))
                return false;
    }
    return true;
}

// Makes the sources on both sides and the empty folders of the set-up runs.
bool make_sources(Bench& b) {
    const Paths& p = b.paths;
    // Widened to 64 bits before the shift, since 2048 MiB would already overflow an int. 20 MiB
    // gives 20971520 bytes.
    const qint64 large = qint64(b.options.large_mib) << 20;
    // The first tree command leaves the shell inside the folder it made, so the paths that follow
    // are given in full from the home folder. Success is silent, as with empty_destination.
    const std::optional<QString> made = b.admin->execute(
        remote_tree_command(p.home + QStringLiteral("/tree-src/small"), b.options.files,
                            SMALL_FOLDERS, SMALL_BYTES) +
        QStringLiteral(" && ") +
        remote_tree_command(p.home + QStringLiteral("/tree-src/large"), LARGE_FILES, 1, large) +
        QStringLiteral(" && rm -rf '%1' && mkdir -p '%1' '%2'")
            .arg(p.remote_empty(), p.home + QStringLiteral("/tree-up")));
    // The two sides get different random bytes under the same names. That does no harm, as a copy
    // is compared with the source it was made from.
    return made && made->isEmpty() &&
           make_local_tree(p.local + QStringLiteral("/src/small"), b.options.files, SMALL_FOLDERS,
                           SMALL_BYTES) &&
           make_local_tree(p.local + QStringLiteral("/src/large"), LARGE_FILES, 1, large) &&
           QDir().mkpath(p.local_empty());
}

// Stores the address of server, which must therefore outlive the setting. The host, user and key
// are the same for both settings; the port alone decides between the direct route and the relay.
bool connect_setting(Setting& s, const TestSshServer& server, int port, const QString& hosts) {
    s.to = {&server, port, hosts};
    s.monitor =
        std::make_unique<VPSMonitor>(server.host(), server.user(), server.client_key_path(), port);
    return s.monitor->connect().first;
}

} // namespace

int run_tree_benchmark(const QStringList& args) {
    Bench b;
    if (!parse_options(args, b.options)) {
        std::fprintf(stderr,
                     "usage: bench_transfer --tree [--files N] [--large-mib N] "
                     "[--rounds R] [--clients ours,sftp,rsync] [--setting loopback|relay]   "
                     "(N >= 10 files)\n");
        return 2;
    }
    std::printf("bench_transfer --tree: %ld cores, load %s at the start\n",
                sysconf(_SC_NPROCESSORS_ONLN), load_average().constData());
    // Progress goes to stderr, so the heading is pushed out first to appear ahead of it when
    // stdout is buffered.
    std::fflush(stdout);
    // Locals are destroyed in reverse order, so the monitors in settings go before the relay, the
    // temporary folder and the server that they depend on. Keep the declarations in this order.
    BenchServer bench;
    if (!bench.start())
        return 1;
    QTemporaryDir local;
    b.server = &bench.server;
    b.paths = {bench.server.home_dir(), local.path()};
    const QString hosts = local.filePath(QStringLiteral("known_hosts"));
    DelayRelayProcess relay;
    Setting settings[2];
    settings[0].title = QStringLiteral("over loopback");
    settings[1].title = QStringLiteral("through the relay (%1 ms each way)").arg(RELAY_DELAY_MS);
    // The relay needs the server's port and the second connection needs the relay's, so the order
    // of these calls matters. Both connections are made even when one setting was chosen, because
    // emptying remote folders needs the loopback one.
    if (!relay.start(bench.server.port(), RELAY_DELAY_MS) ||
        !connect_setting(settings[0], bench.server, bench.server.port(), hosts) ||
        !connect_setting(settings[1], bench.server, relay.port(), hosts)) {
        std::fprintf(stderr, "cannot start the relay or connect\n");
        return 1;
    }
    // Has to be set before make_sources and the rounds, which run their remote commands through
    // it.
    b.admin = settings[0].monitor.get();
    if (!make_sources(b)) {
        std::fprintf(stderr, "cannot make the trees\n");
        return 1;
    }
    // A round covers both settings before the next begins, so a slow drift of the machine's load
    // is spread over both.
    for (int round = 0; round < b.options.rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round + 1, b.options.rounds);
        for (int k = 0; k < 2; ++k)
            if (k == 0 ? b.options.loopback : b.options.relay)
                run_round(b, settings[k], round);
    }
    if (b.options.loopback)
        print_setting(b, settings[0]);
    if (b.options.relay) {
        print_setting(b, settings[1]);
        print_goals(b, settings[1]);
    }
    for (const QString& failure : b.failures)
        std::printf("FAILED: %s\n", qPrintable(failure));
    std::printf("load %s at the end\n", load_average().constData());
    // The server's home is emptied when the test server starts next.
    (void)b.admin->execute(QStringLiteral("rm -rf tree-src tree-up tree-empty"));
    return b.failures.isEmpty() ? 0 : 1;
}
