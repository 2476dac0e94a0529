#pragma once

#include <QString>
#include <QStringView>

// The probe: one shell command line per poll that prints a marker line "[[NAME]]" before the
// output of each section's commands (the names are in probe_sections.h). Seven cheap sections
// run on every poll; six more run on the first poll and every fifth after it.
namespace probe {

// Fragments 1 to 7 (every poll) and the full line with fragments 8 to 13 appended.
const QString& light_line();
const QString& full_line();

// The poll number counts every get_stats call over the monitor's life, starting at 1.
bool is_full_poll(int fetch_counter);
const QString& line_for_poll(int fetch_counter);

// The trimmed text of one section of a poll's output, or an empty text when its marker line is
// missing. Each section is searched for independently from the start of the output.
QString get_blob(QStringView output, QStringView name);

} // namespace probe
