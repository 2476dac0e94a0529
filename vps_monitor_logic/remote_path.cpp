/*
 * Works on path text alone, without asking the server, so ".." and links are not resolved.
 */
#include "remote_path.h"

namespace {

QString without_trailing_slashes(QString path) {
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

QString remote_join(const QString& folder, const QString& name) {
    // A slash put before the name here would make it an absolute path.
    if (folder.isEmpty())
        return name;
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

QString remote_parent(const QString& path) {
    const QString trimmed = without_trailing_slashes(path);
    if (trimmed.isEmpty() && !path.isEmpty())
        return QStringLiteral("/"); // the root has no parent
    const qsizetype last = trimmed.lastIndexOf(QLatin1Char('/'));
    if (last < 0)
        return QString();
    // Doubled slashes count as one separator: "/var//log" is cut to "/var/", then stripped to
    // "/var".
    const QString parent = without_trailing_slashes(trimmed.left(last));
    // Only the leading slash was left: the root.
    return parent.isEmpty() ? QStringLiteral("/") : parent;
}
