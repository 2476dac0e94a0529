// Soak: the monitor polls every 200 ms while other threads list folders and talk to a shell on
// the same connection, for the given minutes. Prints polls, failures and the process's resident
// memory at the start, after the first minute, in the middle and at the end.
// Usage: bench_soak [MINUTES]   (default 1)

#include "bench_support.h"
#include "ssh/ssh_connection.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QCoreApplication>
#include <QFile>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Gives the VmRSS figure from /proc/self/status, or -1 when the file cannot be opened or has no
// such line. For "VmRSS:   5120 kB", mid(6) drops the label, trimming leaves "5120 kB" and the
// part before the space gives 5120.
long resident_kib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // An argument that is not a number converts to 0 and is raised to 0.1, which makes a run of
    // 6000 ms.
    const double minutes = argc > 1 ? std::max(0.1, QByteArray(argv[1]).toDouble()) : 1.0;
    const auto duration = std::chrono::milliseconds(static_cast<long>(minutes * 60000));

    // Declared before the monitor and the shell, so it is destroyed after them.
    BenchServer bench;
    if (!bench.start())
        return 1;
    TestSshServer& server = bench.server;
    // The lister counts a listing of "soak" as good only when it has exactly one row, so adding a
    // second entry here would turn its listings into failures.
    server.put_home_file(QStringLiteral("soak/a/file.txt"), "soak\n");
    VPSMonitor monitor(server.host(), server.user(), server.client_key_path(), server.port());
    if (!monitor.connect().first) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
    }
    std::shared_ptr<SshChannel> shell = monitor.get_shell();
    if (!shell) {
        std::fprintf(stderr, "no shell\n");
        return 1;
    }

    std::atomic<bool> running{true};
    // Atomic because the threads add to them at the same time; shell_failures is shared by the
    // reader and the writer.
    std::atomic<long> polls{0}, poll_failures{0}, listings{0}, listing_failures{0};
    std::atomic<long> shell_lines{0}, shell_failures{0};

    std::thread poller([&] {
        while (running) {
            const auto started = Clock::now();
            if (monitor.get_stats())
                ++polls;
            else
                ++poll_failures;
            // Counted from the start of the poll: one that takes 150 ms is followed by a 50 ms
            // wait, and one over 200 ms by the next poll at once.
            std::this_thread::sleep_until(started + std::chrono::milliseconds(200));
        }
    });
    std::thread lister([&] {
        while (running) {
            if (monitor.list_dir(QStringLiteral("soak")).size() == 1)
                ++listings;
            else
                ++listing_failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::thread reader([&] {
        while (running) {
            // A quiet shell is no failure: receive is tried only when output is waiting.
            if (shell->has_output() && !shell->receive(4096))
                ++shell_failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread writer([&] {
        while (running) {
            if (shell->send("echo soak $((1+1))\n"))
                ++shell_lines;
            else
                ++shell_failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    const auto start = Clock::now();
    const long rss_start = resident_kib();
    long rss_first_minute = -1;
    long rss_middle = -1;
    // The loop wakes about once a second, so a run can end up to about a second late.
    while (Clock::now() - start < duration) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto elapsed = Clock::now() - start;
        // A negative value means not sampled yet. A run shorter than a minute keeps -1, and the
        // growth line is then not printed.
        if (rss_first_minute < 0 && elapsed >= std::chrono::minutes(1))
            rss_first_minute = resident_kib();
        if (rss_middle < 0 && elapsed >= duration / 2)
            rss_middle = resident_kib();
    }
    // Cleared before the joins, which would otherwise never return. The threads use this
    // function's locals by reference, so they must end before it does.
    running = false;
    for (std::thread* t : {&poller, &lister, &reader, &writer})
        t->join();
    const long rss_end = resident_kib();

    std::printf("soak: %.1f minutes\n", minutes);
    std::printf("polls %ld (failed %ld), listings %ld (failed %ld), shell lines %ld "
                "(failures %ld)\n",
                polls.load(), poll_failures.load(), listings.load(), listing_failures.load(),
                shell_lines.load(), shell_failures.load());
    std::printf("resident memory KiB: start %ld, after 1 minute %ld, middle %ld, end %ld\n",
                rss_start, rss_first_minute, rss_middle, rss_end);
    if (rss_first_minute > 0)
        std::printf("end - after 1 minute: %+ld KiB (goal: within 2048)\n",
                    rss_end - rss_first_minute);
    // Only failed calls decide the exit status; memory growth is printed but does not change it.
    const bool clean = poll_failures == 0 && listing_failures == 0 && shell_failures == 0;
    std::printf("goal: no failure: %s\n", clean ? "met" : "NOT met");
    return clean ? 0 : 1;
}
