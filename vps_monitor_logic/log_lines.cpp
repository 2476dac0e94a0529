/*
 * Cuts overlong log lines in one pass, copying each line, or its head and a count of the rest,
 * into a new string.
 */
#include "log_lines.h"

#include <QStringView>

QString log_view_text(const QString& logs) {
    if (logs.size() <= LOG_LINE_SHOWN)
        return logs;
    QString shown;
    shown.reserve(logs.size() < 16 * LOG_LINE_SHOWN ? logs.size() : 16 * LOG_LINE_SHOWN);
    qsizetype start = 0;
    // With <=, a text ending in a line feed gets one more, empty line: for "a\n" start reaches 2,
    // the size, and that turn adds the final line feed.
    while (start <= logs.size()) {
        qsizetype end = logs.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = logs.size();
        const qsizetype length = end - start;
        if (start > 0)
            shown += QLatin1Char('\n');
        if (length <= LOG_LINE_SHOWN) {
            shown += QStringView(logs).mid(start, length);
        } else {
            shown += QStringView(logs).mid(start, LOG_LINE_SHOWN);
            shown += QStringLiteral(" \u2026 (%1 more characters)").arg(length - LOG_LINE_SHOWN);
        }
        start = end + 1;
    }
    return shown;
}
