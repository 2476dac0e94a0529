#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class SshChannel;
class SshConnection;

// An SFTP (version 3) session spoken over one subsystem channel of the connection. It is our own
// small client rather than libssh's, because libssh's SFTP calls wait for the server inside the
// library, where no time-out and no other thread's work can reach them.
class SftpSession {
public:
    // Opens the "sftp" subsystem and exchanges versions; null with *error set on failure.
    static std::unique_ptr<SftpSession> open(SshConnection& connection, QString* error);
    ~SftpSession();
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    int version() const { return version_; }

private:
    explicit SftpSession(std::shared_ptr<SshChannel> channel);
    bool send_packet(quint8 type, const QByteArray& payload);
    // Reads one whole packet: its type and payload. False when the channel fails or ends.
    bool read_packet(quint8* type, QByteArray* payload);

    std::shared_ptr<SshChannel> channel_;
    QByteArray pending_; // bytes received beyond the last whole packet
    int version_ = 0;
};
