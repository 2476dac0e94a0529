// Replies of the largest size the framing takes, filled with the smallest parts a count or a
// length can lie about: entries, extension pairs and attribute extensions by the hundred
// thousand, and a stream of the shortest packets.

#include "large_inputs.h"
#include "ssh/sftp_wire.h"

namespace {

using namespace sftp;

// A whole packet of the type, its body filled with copies of part after the head.
QByteArray packet(quint8 type, const QByteArray& head, const QByteArray& part) {
    QByteArray packet = start_packet(type, 1);
    packet.append(head);
    const qsizetype room = static_cast<qsizetype>(MAX_PACKET) + 4 - packet.size();
    packet.append(part.repeated(room / part.size()));
    finish_packet(packet);
    return packet;
}

QByteArray u32(quint32 value) {
    QByteArray bytes;
    put_u32(&bytes, value);
    return bytes;
}

} // namespace

QList<QByteArray> large_inputs() {
    const QByteArray empty_string = u32(0);
    const QByteArray no_attributes = u32(0);
    QByteArray shortest = start_packet(SSH_FXP_STATUS, 1);
    finish_packet(shortest);
    QByteArray lying_length = u32(MAX_PACKET + 1);
    lying_length.append(QByteArray(1 << 20, '\0'));
    return {
        packet(SSH_FXP_NAME, u32(0xffffffff), empty_string + empty_string + no_attributes),
        packet(SSH_FXP_VERSION, {}, empty_string + empty_string),
        packet(SSH_FXP_ATTRS, u32(SSH_FILEXFER_ATTR_EXTENDED) + u32(0xffffffff),
               empty_string + empty_string),
        shortest.repeated((1 << 20) / shortest.size()),
        lying_length,
    };
}
