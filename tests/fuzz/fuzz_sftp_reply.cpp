// Fuzz entry over everything that reads a file server's replies: the framing of the stream, packet
// after packet as the session takes them, and every decoder over every body, whatever its type,
// so that each decoder meets the bytes meant for the others. A decoder that reads past a body
// shows under AddressSanitizer; one that gives more than the body holds is caught here.

#include "ssh/sftp_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

void decode_every_way(const sftp::Packet& packet) {
    const QByteArrayView body = packet.body;
    (void)sftp::decode_status(body);
    (void)sftp::is_status(packet, sftp::SSH_FX_OK);
    if (const std::optional<QByteArray> handle = sftp::decode_handle(body))
        check(handle->size() + 4 <= body.size());
    if (const std::optional<QByteArrayView> data = sftp::decode_data(body))
        check(data->size() + 4 <= body.size() && data->constData() >= body.constData() &&
              data->constData() + data->size() <= body.constData() + body.size());
    (void)sftp::decode_attributes(body);
    (void)sftp::decode_size(body);
    (void)sftp::decode_limits(body);
    // Every entry takes at least a count's worth of bytes for its name, its long name and its
    // flags; more entries than that would be made of nothing.
    if (const std::optional<QList<SftpEntry>> names = sftp::decode_names(body, 1000))
        check(names->size() <= 1000 && 4 + names->size() * 12 <= body.size());
    const QList<QByteArray> extensions = sftp::decode_extensions(body);
    check(extensions.size() * 8 <= body.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QByteArrayView received(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (;;) {
        const sftp::Frame frame = sftp::frame_packet(received);
        if (frame.state != sftp::Frame::State::Whole)
            break;
        check(frame.size >= 9 && frame.size <= received.size() &&
              frame.packet.body.size() == frame.size - 9);
        decode_every_way(frame.packet);
        received = received.sliced(frame.size);
    }
    return 0;
}
