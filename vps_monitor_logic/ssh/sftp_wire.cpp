/*
 * Builds SFTP requests and takes replies apart, working only on bytes in memory. A request starts
 * with start_packet, has its payload appended with the put_ functions, and is closed by
 * finish_packet, which can write the length only once the payload is in. Received bytes go through
 * frame_packet, which cuts off one packet, and the body it yields goes to the decoder for its
 * type. The decoders share a bounds-checked cursor whose failure flag sticks, so they can read
 * several fields and test once.
 */
#include "ssh/sftp_wire.h"

#include <QtEndian>

namespace sftp {

namespace {

// Reads the fields of a reply; any read past the end marks the reader failed, and every read
// after that gives nothing.
class Reader {
  public:
    explicit Reader(QByteArrayView data) : data_(data) {}
    bool ok() const { return ok_; }
    bool at_end() const { return pos_ == data_.size(); }
    quint32 u32() {
        if (!need(4))
            return 0;
        const quint32 value = qFromBigEndian<quint32>(data_.constData() + pos_);
        pos_ += 4;
        return value;
    }
    // The high half is read in its own statement because the operands of | have no fixed order.
    // With only 4 bytes left the result still carries the high half, so a value counts only once
    // ok() has been checked.
    quint64 u64() {
        const quint64 high = u32();
        return (high << 32) | u32();
    }
    QByteArrayView string() {
        const quint32 length = u32();
        if (!need(length))
            return QByteArrayView();
        const QByteArrayView value = data_.sliced(pos_, length);
        pos_ += length;
        return value;
    }

  private:
    bool need(quint64 length) {
        // pos_ moves only after this check has passed, so the subtraction cannot go negative.
        // Comparing with what is left, rather than adding length to pos_, leaves no sum to
        // overflow.
        if (!ok_ || static_cast<quint64>(data_.size() - pos_) < length)
            ok_ = false;
        return ok_;
    }
    QByteArrayView data_;
    qsizetype pos_ = 0;
    bool ok_ = true;
};

// The fields carry no tags: the flags alone say which are there, so they must be read in exactly
// this order. Flags of 0x05 mean 8 bytes of size, then 4 of permissions. After a failed read some
// fields may hold 0, so callers check the reader before using the entry.
void read_attributes(Reader& reader, SftpEntry* entry) {
    const quint32 flags = reader.u32();
    if (flags & SSH_FILEXFER_ATTR_SIZE)
        entry->size = reader.u64();
    if (flags & SSH_FILEXFER_ATTR_UIDGID) {
        entry->uid = reader.u32();
        entry->gid = reader.u32();
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS)
        entry->permissions = reader.u32();
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        entry->access_time = reader.u32();
        entry->modify_time = reader.u32();
    }
    if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
        // Each pair takes at least 8 bytes, so a count the body cannot hold ends at its end.
        const quint32 count = reader.u32();
        for (quint32 i = 0; i < count && reader.ok(); ++i) {
            reader.string();
            reader.string();
        }
    }
}

SftpEntry read_entry(Reader& reader) {
    SftpEntry entry;
    entry.name = reader.string().toByteArray();
    // Must be read though unused, since the attributes start right after it.
    reader.string(); // the long name, an "ls -l" line meant for people
    read_attributes(reader, &entry);
    return entry;
}

} // namespace

void put_u32(QByteArray* out, quint32 value) {
    char bytes[4];
    qToBigEndian(value, bytes);
    out->append(bytes, 4);
}

void put_u64(QByteArray* out, quint64 value) {
    char bytes[8];
    qToBigEndian(value, bytes);
    out->append(bytes, 8);
}

void put_string(QByteArray* out, QByteArrayView value) {
    put_u32(out, static_cast<quint32>(value.size()));
    out->append(value);
}

void put_attributes(QByteArray* out, std::optional<quint32> permissions) {
    if (permissions) {
        put_u32(out, SSH_FILEXFER_ATTR_PERMISSIONS);
        put_u32(out, *permissions);
    } else {
        put_u32(out, 0);
    }
}

QByteArray path_payload(QByteArrayView path) {
    QByteArray payload;
    put_string(&payload, path);
    return payload;
}

QByteArray start_packet(quint8 type, quint32 id, qsizetype room) {
    QByteArray packet;
    // 9 is the header: 4 bytes of length, 1 of type, 4 of id.
    packet.reserve(9 + room);
    put_u32(&packet, 0);
    packet.append(static_cast<char>(type));
    put_u32(&packet, id);
    return packet;
}

void finish_packet(QByteArray& packet) {
    // The length does not count its own 4 bytes: with a 10-byte payload the packet is 19 bytes and
    // the field says 15.
    qToBigEndian(static_cast<quint32>(packet.size() - 4), packet.data());
}

quint32 request_id(const QByteArray& packet) {
    // The id follows 4 bytes of length and 1 of type.
    return qFromBigEndian<quint32>(packet.constData() + 5);
}

Frame frame_packet(QByteArrayView received) {
    Frame frame;
    if (received.size() < 4)
        return frame;
    const quint32 length = qFromBigEndian<quint32>(received.constData());
    // 5 is the least a packet can hold, its type and id. Judging the length before waiting for the
    // rest rejects a bad one as soon as 4 bytes are in.
    if (length < 5 || length > MAX_PACKET) {
        frame.state = Frame::State::Bad;
        return frame;
    }
    if (static_cast<quint64>(received.size()) < 4ull + length)
        return frame;
    const char* start = received.constData() + 4;
    frame.state = Frame::State::Whole;
    frame.packet.type = static_cast<quint8>(start[0]);
    frame.packet.id = qFromBigEndian<quint32>(start + 1);
    // A view into received: it is valid only while the caller keeps those bytes unchanged.
    frame.packet.body = QByteArrayView(start + 5, length - 5);
    frame.size = 4 + static_cast<qsizetype>(length);
    return frame;
}

std::optional<quint32> decode_status(QByteArrayView body) {
    Reader reader(body);
    const quint32 code = reader.u32();
    if (!reader.ok())
        return std::nullopt;
    return code;
}

bool is_status(const Packet& reply, quint32 code) {
    // A body too short for a code gives an empty optional, which equals no code, so the answer is
    // false.
    return reply.type == SSH_FXP_STATUS && decode_status(reply.body) == code;
}

std::optional<QByteArray> decode_handle(QByteArrayView body) {
    Reader reader(body);
    // Copied, so the handle outlives the reply's bytes, unlike the view decode_data returns.
    QByteArray handle = reader.string().toByteArray();
    if (!reader.ok())
        return std::nullopt;
    return handle;
}

std::optional<QByteArrayView> decode_data(QByteArrayView body) {
    Reader reader(body);
    const QByteArrayView data = reader.string();
    if (!reader.ok())
        return std::nullopt;
    return data;
}

std::optional<SftpEntry> decode_attributes(QByteArrayView body) {
    Reader reader(body);
    SftpEntry entry;
    read_attributes(reader, &entry);
    if (!reader.ok())
        return std::nullopt;
    return entry;
}

std::optional<quint64> decode_size(QByteArrayView body) {
    // The size comes first of the attributes when it comes at all.
    Reader reader(body);
    const quint32 flags = reader.u32();
    const quint64 size = reader.u64();
    if (!reader.ok() || !(flags & SSH_FILEXFER_ATTR_SIZE))
        return std::nullopt;
    return size;
}

std::optional<QList<SftpEntry>> decode_names(QByteArrayView body, qsizetype max_entries) {
    Reader reader(body);
    const quint32 count = reader.u32();
    // Nothing is reserved by the count: an entry takes at least 12 bytes of the body, so what
    // is held grows only with what was sent.
    QList<SftpEntry> entries;
    for (quint32 i = 0; i < count && reader.ok() && entries.size() < max_entries; ++i)
        entries.append(read_entry(reader));
    // One entry cut short discards the whole list, including the entries read before it.
    if (!reader.ok())
        return std::nullopt;
    return entries;
}

QList<QByteArray> decode_extensions(QByteArrayView body) {
    Reader offered(body);
    QList<QByteArray> names;
    while (offered.ok() && !offered.at_end()) {
        const QByteArrayView name = offered.string();
        offered.string(); // the extension's version
        // A name is kept only once its version has been read too, so a cut-off pair adds nothing.
        if (!offered.ok())
            break;
        names.append(name.toByteArray());
    }
    return names;
}

std::optional<Limits> decode_limits(QByteArrayView body) {
    Reader reader(body);
    Limits limits;
    limits.max_packet = reader.u64();
    limits.max_read = reader.u64();
    limits.max_write = reader.u64();
    if (!reader.ok())
        return std::nullopt;
    // The count of open handles comes last; a reply without it states none.
    const quint64 handles = reader.u64();
    // A body of 24 bytes fails only this last read, and max_open_handles stays 0.
    if (reader.ok())
        limits.max_open_handles = handles;
    return limits;
}

} // namespace sftp
