#pragma once

#include "test_ssh_server.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

// OpenSSH's clients (sftp, ssh, and rsync over ssh) run against the test server beside ours, and
// what the transfer benchmarks measure them with.

inline constexpr int OPENSSH_TIMEOUT_MS = 600000;

// Where OpenSSH's clients connect: sshd itself or the relay in front of it.
struct Endpoint {
    const TestSshServer* server = nullptr;
    int port = 0;
    QString known_hosts;
};

// The options sftp and ssh share; port_flag is sftp's -P or ssh's -p.
inline QStringList openssh_args(const Endpoint& to, const QString& port_flag,
                                const QString& cipher) {
    QStringList args = {QStringLiteral("-q"),
                        QStringLiteral("-F"),
                        QStringLiteral("/dev/null"),
                        QStringLiteral("-i"),
                        to.server->client_key_path(),
                        port_flag,
                        QString::number(to.port),
                        QStringLiteral("-o"),
                        QStringLiteral("BatchMode=yes"),
                        QStringLiteral("-o"),
                        QStringLiteral("StrictHostKeyChecking=no"),
                        QStringLiteral("-o"),
                        QStringLiteral("UserKnownHostsFile=") + to.known_hosts};
    if (!cipher.isEmpty())
        args << QStringLiteral("-c") << cipher;
    return args;
}

inline QString destination(const Endpoint& to) {
    return to.server->user() + QStringLiteral("@") + to.server->host();
}

// Runs an OpenSSH client with its output thrown away (a listing's or a file's bytes go to the
// null device, not through a pipe into this process); says on standard error why it failed.
inline bool run_openssh(const QString& program, const QStringList& args) {
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, args);
    const bool ok = process.waitForFinished(OPENSSH_TIMEOUT_MS) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "%s: %s\n", qPrintable(program),
                     process.readAllStandardError().trimmed().constData());
    return ok;
}

inline bool run_sftp_batch(const Endpoint& to, const QString& batch,
                           const QString& cipher = QString()) {
    return run_openssh(QStringLiteral("sftp"), openssh_args(to, QStringLiteral("-P"), cipher)
                                                   << QStringLiteral("-b") << batch
                                                   << destination(to));
}

inline bool write_batch(const QString& path, const QString& commands) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(commands.toUtf8() + '\n') > 0;
}

inline bool write_random_file(const QString& path, qint64 bytes) {
    // A small file needs no more random bytes than its own.
    QByteArray block(static_cast<qsizetype>(std::clamp<qint64>(bytes, 4, 1024 * 1024)),
                     Qt::Uninitialized);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (qint64 written = 0; written < bytes; written += block.size()) {
        for (qsizetype k = 0; k + 4 <= block.size(); k += 4)
            *reinterpret_cast<quint32*>(block.data() + k) = QRandomGenerator::global()->generate();
        const qsizetype part =
            static_cast<qsizetype>(std::min<qint64>(block.size(), bytes - written));
        if (file.write(block.constData(), part) != part)
            return false;
    }
    return true;
}

// The machine's load average over the last minute, the first field of /proc/loadavg.
inline QByteArray load_average() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("?");
    return file.readAll().split(' ').value(0);
}
