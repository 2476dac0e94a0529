#pragma once

#include "stats_snapshot.h"

#include <QString>
#include <QStringView>

// The network counters of the previous successful reading, which turn the next reading into
// rates. prev_time 0 means there was no reading yet.
struct NetRateState {
    quint64 prev_in = 0;
    quint64 prev_out = 0;
    double prev_time = 0.0;

    friend bool operator==(const NetRateState&, const NetRateState&) = default;
};

struct ParsedPoll {
    StatsSnapshot snapshot;
    NetRateState state; // the state to keep for the next poll
};

// Turns the whole output of one probe run into a snapshot. now is the wall-clock time of the
// parse in seconds. Never fails as a whole: a missing or malformed section only leaves its keys
// out, and the state changes only when the network section gave a reading.
ParsedPoll parse_probe_output(QStringView output, const NetRateState& state, double now);

// The parsers of the single sections, in the order the parse runs them. Each works on a section
// text as get_blob returns it.
namespace parse {
void memory(QStringView text, StatsSnapshot& out);
void load(QStringView text, StatsSnapshot& out);
void disk(QStringView text, StatsSnapshot& out);
NetRateState network(QStringView text, const NetRateState& state, double now, StatsSnapshot& out);
void processor(QStringView text, StatsSnapshot& out);
void uptime(QStringView text, StatsSnapshot& out);
void static_facts(QStringView text, StatsSnapshot& out);
TableRows containers(QStringView text);
QStringList sites(QStringView text);
TableRows sockets(QStringView text);
TableRows split_rows(QStringView text, int columns); // services (5) and processes (11)
} // namespace parse

// Rounds to one decimal place the way printing with one decimal does.
double round_one_decimal(double value);
