#pragma once

#include <QString>
#include <QtGlobal>

// A log line longer than this shows cut, followed by the count of what was left out. The view
// lays out a line as a whole, and one of a megabyte without spaces held the window for seconds.
inline constexpr qsizetype LOG_LINE_SHOWN = 4096;

// The log text as the log view shows it: each line longer than LOG_LINE_SHOWN is cut to its
// first LOG_LINE_SHOWN characters, then a space, an ellipsis and "(N more characters)"; other
// lines, and the line breaks between them, stay as they are.
QString log_view_text(const QString& logs);
