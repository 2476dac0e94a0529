#include "known_hosts.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>

QString known_hosts_name(const QString& host, int port) {
    if (port == 22)
        return host;
    return QStringLiteral("[%1]:%2").arg(host).arg(port);
}

namespace {

bool hashed_pattern_matches(const QByteArray& pattern, const QByteArray& name) {
    // |1|base64(salt)|base64(HMAC-SHA1(salt, name))
    const QList<QByteArray> parts = pattern.split('|');
    if (parts.size() != 4 || !parts[0].isEmpty() || parts[1] != "1")
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2]);
    const QByteArray expected = QByteArray::fromBase64(parts[3]);
    if (salt.isEmpty() || expected.isEmpty())
        return false;
    return QMessageAuthenticationCode::hash(name, salt, QCryptographicHash::Sha1) == expected;
}

bool field_names_server(const QByteArray& field, const QByteArray& name) {
    for (const QByteArray& pattern : field.split(',')) {
        if (pattern == name)
            return true;
        if (pattern.startsWith('|') && hashed_pattern_matches(pattern, name))
            return true;
    }
    return false;
}

} // namespace

bool known_hosts_names_server(const QByteArray& text, const QString& host, int port) {
    const QByteArray name = known_hosts_name(host, port).toUtf8();
    for (const QByteArray& raw_line : text.split('\n')) {
        const QByteArray line = raw_line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        QList<QByteArray> fields = line.simplified().split(' ');
        // A marker such as @revoked or @cert-authority comes before the names.
        if (fields.first().startsWith('@'))
            fields.removeFirst();
        if (!fields.isEmpty() && field_names_server(fields.first(), name))
            return true;
    }
    return false;
}
