// vps-monitor-probe: polls the configured server the way the program does and prints each
// snapshot as one JSON line, or parses a saved probe output without any network.

#include "config_file.h"
#include "stats_parser.h"
#include "vps_monitor.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <chrono>
#include <cstdio>

namespace {

// Returned too when no usable configuration is found or the saved output cannot be opened, so 1
// means the run ended before a single poll or parse.
constexpr int EXIT_CONNECT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// At least one poll gave no snapshot. The lines printed by the other polls still hold.
constexpr int EXIT_POLL_FAILED = 3;

const char* const USAGE = "usage: vps-monitor-probe [--config FILE] [--count N] [--interval MS]\n"
                          "       vps-monitor-probe --parse [FILE] [--poll N]\n";

// Writes to stderr, which keeps stdout for snapshot lines alone, and hands back the exit code so
// that main() can return the call directly.
int usage_error(const QString& message) {
    std::fprintf(stderr, "vps-monitor-probe: %s\n%s", qPrintable(message), USAGE);
    return EXIT_USAGE;
}

void print_snapshot(const StatsSnapshot& snapshot) {
    // The compact form holds no line breaks of its own, and one inside a string is escaped, so a
    // reader can split the stream at each newline.
    const QByteArray line = QJsonDocument(snapshot.to_json()).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    // Into a pipe or file stdout is buffered in blocks; without the flush a reader would get the
    // lines late, in a bunch, while the polling goes on.
    std::fflush(stdout);
}

// Empty text, text that is not a number and a value too large for int all make toInt() report
// failure and give no value. The minimum itself is accepted: "0" passes with minimum 0 and is
// refused with minimum 1.
std::optional<int> positive_number(const QString& text, int minimum) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum)
        return std::nullopt;
    return value;
}

// Expects at most one name, which main() has checked; only the first is looked at.
int parse_saved_output(const QStringList& files) {
    QFile file;
    bool opened = false;
    if (files.isEmpty() || files.front() == QStringLiteral("-")) {
        opened = file.open(stdin, QIODevice::ReadOnly);
    } else {
        file.setFileName(files.front());
        opened = file.open(QIODevice::ReadOnly);
    }
    if (!opened) {
        std::fprintf(stderr, "vps-monitor-probe: cannot read %s: %s\n", qPrintable(file.fileName()),
                     qPrintable(file.errorString()));
        return EXIT_CONNECT_FAILED;
    }
    // As the first poll of a new monitor: no earlier network reading, so totals but no rates.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    print_snapshot(
        parse_probe_output(QString::fromUtf8(file.readAll()), NetRateState{}, now).snapshot);
    return 0;
}

// Both numbers come checked from main(): count is at least 1 and interval_ms at least 0, so the
// cast to unsigned long below cannot wrap a negative pause into a huge one.
int poll_server(const QString& config_path, int count, int interval_ms) {
    const std::optional<ConnectionConfig> config = read_config_file(config_path);
    if (!config) {
        std::fprintf(stderr, "vps-monitor-probe: no usable configuration in %s\n",
                     qPrintable(config_path));
        return EXIT_CONNECT_FAILED;
    }
    VPSMonitor monitor(config->host, config->user, config->key_path, config->port);
    const auto [connected, message] = monitor.connect();
    if (!connected) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return EXIT_CONNECT_FAILED;
    }
    int status = 0;
    for (int poll = 0; poll < count; ++poll) {
        // The pause lies between polls, not before the first or after the last: a count of 3 with
        // an interval of 1000 sleeps twice, 2000 ms plus the time the polls take.
        if (poll > 0)
            QThread::msleep(static_cast<unsigned long>(interval_ms));
        // A failed poll prints nothing and the loop goes on, so there may be fewer lines than
        // count. A later success does not reset the status.
        if (const std::optional<StatsSnapshot> snapshot = monitor.get_stats())
            print_snapshot(*snapshot);
        else
            status = EXIT_POLL_FAILED;
    }
    monitor.disconnect();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Has to exist before app.arguments() is read below.
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption config_option(QStringLiteral("config"),
                                           QStringLiteral("Configuration file."),
                                           QStringLiteral("FILE"), CONFIG_FILE);
    // The defaults are texts like any typed value and go through the same check in
    // positive_number().
    const QCommandLineOption count_option(QStringLiteral("count"), QStringLiteral("Polls."),
                                          QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption interval_option(QStringLiteral("interval"),
                                             QStringLiteral("Pause between polls in ms."),
                                             QStringLiteral("MS"), QStringLiteral("1000"));
    const QCommandLineOption parse_option(QStringLiteral("parse"),
                                          QStringLiteral("Parse a saved probe output."));
    const QCommandLineOption poll_option(QStringLiteral("poll"),
                                         QStringLiteral("Poll number the saved output came from."),
                                         QStringLiteral("N"), QStringLiteral("1"));
    parser.addOptions({config_option, count_option, interval_option, parse_option, poll_option});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("With --parse."));
    // parse() only reports a bad option, where process() would print its own message and end the
    // program itself; this way the usage text and exit code 2 are used.
    if (!parser.parse(app.arguments()))
        return usage_error(parser.errorText());

    if (parser.isSet(parse_option)) {
        // isSet() is true only for options given on the command line, so the defaults above do not
        // trip this check.
        if (parser.isSet(config_option) || parser.isSet(count_option) ||
            parser.isSet(interval_option))
            return usage_error(QStringLiteral("--parse takes no connection options"));
        if (parser.positionalArguments().size() > 1)
            return usage_error(QStringLiteral("--parse takes at most one file"));
        // The parse reads every section the output holds, whichever kind of poll made it.
        if (!positive_number(parser.value(poll_option), 1))
            return usage_error(QStringLiteral("--poll takes a whole number from 1"));
        return parse_saved_output(parser.positionalArguments());
    }
    // Refused rather than ignored, so that a forgotten --parse does not start a connection.
    if (parser.isSet(poll_option) || !parser.positionalArguments().isEmpty())
        return usage_error(QStringLiteral("FILE and --poll go with --parse"));
    const std::optional<int> count = positive_number(parser.value(count_option), 1);
    const std::optional<int> interval = positive_number(parser.value(interval_option), 0);
    if (!count)
        return usage_error(QStringLiteral("--count takes a whole number from 1"));
    if (!interval)
        return usage_error(QStringLiteral("--interval takes a whole number of milliseconds"));
    return poll_server(parser.value(config_option), *count, *interval);
}
