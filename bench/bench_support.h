#pragma once

#include "test_ssh_server.h"

#include <QString>
#include <QStringList>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sys/resource.h>

// What every benchmark does before it measures: read its options, start the test server.

// The number after `name` among the arguments; `fallback` when the option is absent, no value when
// it is given without a whole number within [least, most].
inline std::optional<int> int_option(const QStringList& args, const QString& name, int fallback,
                                     int least = 1, int most = 1 << 30) {
    const qsizetype at = args.indexOf(name);
    if (at < 0)
        return fallback;
    bool ok = false;
    const int value = args.value(at + 1).toInt(&ok);
    if (!ok || value < least || value > most)
        return std::nullopt;
    return value;
}

// The same for a number with a fraction, which must be above 0.
inline std::optional<double> positive_option(const QStringList& args, const QString& name,
                                             double fallback) {
    const qsizetype at = args.indexOf(name);
    if (at < 0)
        return fallback;
    bool ok = false;
    const double value = args.value(at + 1).toDouble(&ok);
    if (!ok || value <= 0.0)
        return std::nullopt;
    return value;
}

// Whether every argument after the program's name is one of these options followed by its value:
// a misspelt option is refused rather than left out unnoticed.
inline bool only_options(const QStringList& args, const QStringList& names) {
    for (qsizetype at = 1; at < args.size(); at += 2) {
        if (!names.contains(args[at]) || at + 1 >= args.size())
            return false;
    }
    return true;
}

// The local test server with HOME in a temporary folder, as the tests have it. start() says on
// standard error why it failed.
struct BenchServer {
    ScopedTestHome home;
    TestSshServer server;

    explicit BenchServer(TestSshServer::Account account = TestSshServer::Account::Standard)
        : server(account) {}
    bool start() {
        QString error;
        if (server.start(&error))
            return true;
        std::fprintf(stderr, "cannot start the test server: %s\n", qPrintable(error));
        return false;
    }
};

// Processor time in milliseconds: CLOCK_PROCESS_CPUTIME_ID for every thread of this process,
// CLOCK_THREAD_CPUTIME_ID for the calling one.
inline double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Processor time of the children that have been waited for, in milliseconds.
inline double children_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}
