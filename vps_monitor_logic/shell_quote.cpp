/*
 * Closes, escapes and reopens the quotes at each inner one: it's becomes 'it'\''s'.
 */
#include "shell_quote.h"

QString shell_quote(const QString& word) {
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
