#include "known_hosts.h"

#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QMessageAuthenticationCode>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString errno_text(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// Writes all of `bytes`, going on after a short write or an interrupted call; false with errno
// set when the system refuses the rest.
bool write_all(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    auto left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// Opens the file for appending, creating it (0600) when there is none; *created tells which.
int open_for_append(const QByteArray& name, bool* created) {
    // Two rounds: the file may appear or vanish between the attempts.
    for (int round = 0; round < 2; ++round) {
        int fd = ::open(name.constData(),
                        O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                        S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0 || errno != ENOENT) {
            *created = false;
            return fd;
        }
    }
    return -1;
}

// Undoes a failed append: a file the append created goes away again, any other is cut back to
// its earlier length (through the path once the descriptor is closed, fd < 0). A torn last line
// would otherwise make the whole file unreadable to the next check of the server. Returns 0, or
// the error that kept it from doing so.
int take_back(int fd, const QByteArray& name, bool created, off_t old_size) {
    int rc = 0;
    if (created)
        rc = ::unlink(name.constData());
    else if (fd >= 0)
        rc = ::ftruncate(fd, old_size);
    else
        rc = ::truncate(name.constData(), old_size);
    return rc == 0 ? 0 : errno;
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

bool append_known_host(const QString& path, const QByteArray& line, QString* error) {
    QByteArray entry = line;
    while (entry.endsWith('\n'))
        entry.chop(1);
    if (entry.isEmpty() || entry.contains('\n')) {
        *error =
            QStringLiteral("Cannot write known hosts file %1: the entry is not one line").arg(path);
        return false;
    }
    const QByteArray name = QFile::encodeName(path);
    const auto fail = [&](int code) {
        *error = QStringLiteral("Cannot write known hosts file %1: %2").arg(path, errno_text(code));
        return false;
    };

    bool created = false;
    const int fd = open_for_append(name, &created);
    if (fd < 0)
        return fail(errno);
    struct stat info {};
    char last = '\n';
    int code = 0;
    if (::fstat(fd, &info) != 0) {
        code = errno;
    } else if (!S_ISREG(info.st_mode)) {
        code = -1;
    } else if (info.st_size > 0) {
        ssize_t got = -1;
        do {
            got = ::pread(fd, &last, 1, info.st_size - 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1)
            code = got < 0 ? errno : EIO;
    }
    if (code != 0) {
        // Nothing was written; only a file made just now needs undoing.
        if (created)
            ::unlink(name.constData());
        ::close(fd);
        if (code < 0) {
            *error =
                QStringLiteral("Cannot write known hosts file %1: not a regular file").arg(path);
            return false;
        }
        return fail(code);
    }

    QByteArray bytes;
    if (last != '\n')
        bytes.append('\n');
    bytes.append(entry);
    bytes.append('\n');
    int take_back_code = 0;
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        code = errno;
        take_back_code = take_back(fd, name, created, info.st_size);
        ::close(fd);
    } else if (::close(fd) != 0) {
        code = errno;
        take_back_code = take_back(-1, name, created, info.st_size);
    } else {
        return true;
    }
    fail(code);
    if (take_back_code != 0)
        *error += QStringLiteral("; the part written could not be taken back: ") +
                  errno_text(take_back_code);
    return false;
}
