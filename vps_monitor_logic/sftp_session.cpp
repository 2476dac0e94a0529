#include "sftp_session.h"

#include "ssh_connection.h"

#include <QtEndian>

namespace {

constexpr quint8 SSH_FXP_INIT = 1;
constexpr quint8 SSH_FXP_VERSION = 2;
constexpr quint32 PROTOCOL_VERSION = 3;
// Larger packets than any server sends for our requests: a corrupt length must not make us
// buffer without end.
constexpr quint32 MAX_PACKET = 4 * 1024 * 1024;
constexpr int RECEIVE_CHUNK = 256 * 1024;

void append_u32(QByteArray* out, quint32 value) {
    char bytes[4];
    qToBigEndian(value, bytes);
    out->append(bytes, 4);
}

} // namespace

std::unique_ptr<SftpSession> SftpSession::open(SshConnection& connection, QString* error) {
    std::shared_ptr<SshChannel> channel = connection.open_subsystem(QByteArrayLiteral("sftp"));
    if (!channel) {
        *error = QStringLiteral("The server refused the SFTP subsystem");
        return nullptr;
    }
    std::unique_ptr<SftpSession> session(new SftpSession(std::move(channel)));
    QByteArray init;
    append_u32(&init, PROTOCOL_VERSION);
    quint8 type = 0;
    QByteArray reply;
    if (!session->send_packet(SSH_FXP_INIT, init) || !session->read_packet(&type, &reply) ||
        type != SSH_FXP_VERSION || reply.size() < 4) {
        *error = QStringLiteral("The SFTP subsystem did not start");
        return nullptr;
    }
    session->version_ = static_cast<int>(qFromBigEndian<quint32>(reply.constData()));
    return session;
}

SftpSession::SftpSession(std::shared_ptr<SshChannel> channel) : channel_(std::move(channel)) {}

SftpSession::~SftpSession() = default;

bool SftpSession::send_packet(quint8 type, const QByteArray& payload) {
    QByteArray packet;
    packet.reserve(payload.size() + 5);
    append_u32(&packet, static_cast<quint32>(payload.size() + 1));
    packet.append(static_cast<char>(type));
    packet.append(payload);
    return channel_->send(packet);
}

bool SftpSession::read_packet(quint8* type, QByteArray* payload) {
    for (;;) {
        if (pending_.size() >= 4) {
            const quint32 length = qFromBigEndian<quint32>(pending_.constData());
            if (length == 0 || length > MAX_PACKET)
                return false;
            if (static_cast<quint64>(pending_.size()) >= 4ull + length) {
                *type = static_cast<quint8>(pending_[4]);
                *payload = pending_.mid(5, length - 1);
                pending_.remove(0, 4 + length);
                return true;
            }
        }
        const std::optional<QByteArray> chunk = channel_->receive_wait(RECEIVE_CHUNK);
        if (!chunk)
            return false;
        pending_.append(*chunk);
    }
}
