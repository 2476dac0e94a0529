/*
 * Turns a configured key path into an absolute one with native separators. Variables are expanded
 * before the home folder, so a variable whose value starts with "~" still gets its home. The
 * result depends on the environment and working folder at the time of the call, and whether the
 * file exists is not checked.
 */
#include "key_path.h"

#include <QDir>
#include <QRegularExpression>

#ifndef Q_OS_WIN
#include <pwd.h>
#endif

namespace {

// Replaces $NAME, ${NAME} (and %NAME% on Windows); references to unset variables stay as written.
QString expand_variables(const QString& text) {
#ifdef Q_OS_WIN
    static const QRegularExpression reference(QStringLiteral(R"(\$(\w+)|\$\{([^}]*)\}|%([^%]+)%)"));
#else
    static const QRegularExpression reference(QStringLiteral(R"(\$(\w+)|\$\{([^}]*)\})"));
#endif
    QString result;
    qsizetype last = 0;
    auto it = reference.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        QString name = match.captured(1);
        // A null capture means that this form of reference did not match, so the next group is
        // tried.
        if (name.isNull())
            name = match.captured(2);
        if (name.isNull())
            name = match.captured(3);
        result += QStringView(text).mid(last, match.capturedStart() - last);
        const QByteArray value = qgetenv(name.toLocal8Bit().constData());
        // A variable set to nothing is replaced by nothing, while an unset one keeps its text, as
        // does "${}".
        if (!name.isEmpty() && qEnvironmentVariableIsSet(name.toLocal8Bit().constData()))
            result += QString::fromLocal8Bit(value);
        else
            result += match.captured(0);
        last = match.capturedEnd();
    }
    result += QStringView(text).mid(last);
    return result;
}

// "~" and "~/rest" use the home folder; "~name/rest" that user's home where it is known.
QString expand_home(const QString& text) {
    if (!text.startsWith(QLatin1Char('~')))
        return text;
    // For "~bob/key" the scan stops at 4, giving the name "bob" and the rest "/key".
    qsizetype end = 1;
    while (end < text.size() && text[end] != QLatin1Char('/') && text[end] != QDir::separator())
        ++end;
    const QString name = text.mid(1, end - 1);
    QString home;
    if (name.isEmpty()) {
        home = QDir::homePath();
    } else {
#ifndef Q_OS_WIN
        const QByteArray local = name.toLocal8Bit();
        if (const passwd* entry = getpwnam(local.constData()))
            home = QString::fromLocal8Bit(entry->pw_dir);
#endif
    }
    // An unknown user leaves the text as it was, and the caller then treats it as a relative path.
    if (home.isEmpty())
        return text;
    return home + text.mid(end);
}

} // namespace

std::optional<QString> expand_key_path(const std::optional<QString>& path) {
    // Tested first, because an empty path made absolute would name the working folder itself.
    if (!path || path->isEmpty())
        return std::nullopt;
    const QString expanded = expand_home(expand_variables(*path));
    return QDir::toNativeSeparators(QDir::cleanPath(QDir::current().absoluteFilePath(expanded)));
}
