// How long parsing one full poll of a busy server takes, and what share of a poll's wall time
// that is. Prints figures; asserts nothing.

#include "bench_stats.h"
#include "bench_support.h"
#include "probe_script.h"
#include "stats_parser.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int BATCHES = 40;
constexpr int PARSES_PER_BATCH = 500; // 20000 parses in all
constexpr int WARM_UP_PARSES = 500;
constexpr int FULL_POLLS = 10;
// get_stats runs the full line on polls 1, 6, 11...; this many polls hold FULL_POLLS full ones.
constexpr int CADENCE_POLLS = (FULL_POLLS - 1) * 5 + 1;
// Any fixed time will do: with a fresh rate state the network section sets no rates.
constexpr double PARSE_TIME = 1.7e9;

// Keeps the compiler from dropping parses whose results nobody reads.
qsizetype consume(const ParsedPoll& parsed) {
    const StatsSnapshot& s = parsed.snapshot;
    return (s.processes ? s.processes->size() : 0) + (s.netstat ? s.netstat->size() : 0) +
           (s.logs_raw ? s.logs_raw->size() : 0) + (s.mem_total ? 1 : 0);
}

// Microseconds per parse, one figure per batch.
std::vector<double> time_parses(const QString& text, qsizetype* sink) {
    for (int i = 0; i < WARM_UP_PARSES; ++i)
        *sink += consume(parse_probe_output(text, NetRateState{}, PARSE_TIME));
    std::vector<double> per_parse_us;
    for (int batch = 0; batch < BATCHES; ++batch) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < PARSES_PER_BATCH; ++i)
            *sink += consume(parse_probe_output(text, NetRateState{}, PARSE_TIME));
        const std::chrono::duration<double, std::micro> spent =
            std::chrono::steady_clock::now() - start;
        per_parse_us.push_back(spent.count() / PARSES_PER_BATCH);
    }
    return per_parse_us;
}

// The median wall time of our full polls against the local test server; 0 when it cannot run.
double measure_full_poll_ms() {
    BenchServer bench;
    if (!bench.start())
        return 0.0;
    const TestSshServer& server = bench.server;
    VPSMonitor monitor(server.host(), server.user(), server.client_key_path(), server.port());
    const auto [connected, message] = monitor.connect();
    if (!connected) {
        std::fprintf(stderr, "cannot connect: %s\n", qPrintable(message));
        return 0.0;
    }
    std::vector<double> full_ms;
    for (int i = 0; i < CADENCE_POLLS; ++i) {
        QElapsedTimer timer;
        timer.start();
        const bool ok = monitor.get_stats().has_value();
        const double spent = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (ok && probe::is_full_poll(monitor.fetch_counter()))
            full_ms.push_back(spent);
    }
    return median(full_ms);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // No value of its own: without the option the poll is timed against the test server.
    const std::optional<double> poll_option =
        positive_option(app.arguments(), QStringLiteral("--poll-ms"), 0.0);
    if (!poll_option) {
        std::fprintf(stderr, "usage: bench_parse [--poll-ms X]   (X > 0)\n");
        return 2;
    }
    double poll_ms = *poll_option;

    QFile file(QStringLiteral(VPSMON_BUSY_POLL));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", VPSMON_BUSY_POLL);
        return 1;
    }
    const QString text = QString::fromUtf8(file.readAll());
    qsizetype sink = 0;
    const std::vector<double> batches = time_parses(text, &sink);
    const double per_parse_us = median(batches);
    const auto [fastest, slowest] = std::minmax_element(batches.begin(), batches.end());
    std::printf("bench_parse: %s (%lld bytes), %d parses in %d batches\n", VPSMON_BUSY_POLL,
                static_cast<long long>(text.size()), BATCHES * PARSES_PER_BATCH, BATCHES);
    std::printf("  parse: %.2f us per parse (median of batches; batches %.2f .. %.2f us)\n",
                per_parse_us, *fastest, *slowest);

    const char* source = "--poll-ms";
    if (poll_ms <= 0.0) {
        source = "median of our full get_stats polls against the local test server";
        poll_ms = measure_full_poll_ms();
        if (poll_ms <= 0.0)
            return 1;
    }
    const double share = per_parse_us / (poll_ms * 1000.0) * 100.0;
    std::printf("  full poll wall time: %.1f ms (%s)\n", poll_ms, source);
    std::printf("  parse share of a poll: %.4f %% [goal < 1 %%: %s]\n", share,
                share < 1.0 ? "met" : "NOT met");
    // Printed so that the parses have an observable effect.
    std::printf("  (checksum %lld)\n", static_cast<long long>(sink % 1000));
    return 0;
}
