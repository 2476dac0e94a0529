#include "sftp_session.h"

#include "ssh_connection.h"

#include <QIODevice>
#include <QtEndian>

#include <deque>
#include <map>
#include <type_traits>

namespace {

enum : quint8 {
    SSH_FXP_INIT = 1,
    SSH_FXP_VERSION = 2,
    SSH_FXP_OPEN = 3,
    SSH_FXP_CLOSE = 4,
    SSH_FXP_READ = 5,
    SSH_FXP_WRITE = 6,
    SSH_FXP_FSTAT = 8,
    SSH_FXP_OPENDIR = 11,
    SSH_FXP_READDIR = 12,
    SSH_FXP_REMOVE = 13,
    SSH_FXP_MKDIR = 14,
    SSH_FXP_RENAME = 18,
    SSH_FXP_STATUS = 101,
    SSH_FXP_HANDLE = 102,
    SSH_FXP_DATA = 103,
    SSH_FXP_NAME = 104,
    SSH_FXP_ATTRS = 105,
};

enum : quint32 {
    SSH_FXF_READ = 0x01,
    SSH_FXF_WRITE = 0x02,
    SSH_FXF_CREAT = 0x08,
    SSH_FXF_TRUNC = 0x10,
};

enum : quint32 {
    SSH_FILEXFER_ATTR_SIZE = 0x01,
    SSH_FILEXFER_ATTR_UIDGID = 0x02,
    SSH_FILEXFER_ATTR_PERMISSIONS = 0x04,
    SSH_FILEXFER_ATTR_ACMODTIME = 0x08,
    SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

constexpr quint32 SSH_FX_OK = 0;
constexpr quint32 SSH_FX_EOF = 1;
constexpr quint32 PROTOCOL_VERSION = 3;
// A corrupt length must not make us buffer without end; no reply to our requests comes close.
constexpr quint32 MAX_PACKET = 4 * 1024 * 1024;
constexpr int RECEIVE_CHUNK = 256 * 1024;
// Requests in flight and their size: what OpenSSH's own client uses, enough to fill a link
// whose round trip is long.
constexpr int MAX_IN_FLIGHT = 64;
constexpr quint32 TRANSFER_CHUNK = 32 * 1024;
constexpr quint64 MAX_RESERVE = 256 * 1024 * 1024;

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

void put_string(QByteArray* out, const QByteArray& value) {
    put_u32(out, static_cast<quint32>(value.size()));
    out->append(value);
}

// Reads the fields of a reply; any read past the end marks the reader failed.
class Reader {
public:
    explicit Reader(const QByteArray& data) : data_(data) {}
    bool ok() const { return ok_; }
    quint32 u32() {
        if (!need(4))
            return 0;
        const quint32 value = qFromBigEndian<quint32>(data_.constData() + pos_);
        pos_ += 4;
        return value;
    }
    quint64 u64() {
        const quint64 high = u32();
        return (high << 32) | u32();
    }
    QByteArray string() {
        const quint32 length = u32();
        if (!need(length))
            return QByteArray();
        const QByteArray value = data_.mid(pos_, length);
        pos_ += length;
        return value;
    }

private:
    bool need(quint64 length) {
        if (!ok_ || static_cast<quint64>(data_.size() - pos_) < length)
            ok_ = false;
        return ok_;
    }
    const QByteArray& data_;
    qsizetype pos_ = 0;
    bool ok_ = true;
};

SftpEntry read_entry(Reader& reader) {
    SftpEntry entry;
    entry.name = reader.string();
    reader.string(); // the long name, an "ls -l" line meant for people
    const quint32 flags = reader.u32();
    if (flags & SSH_FILEXFER_ATTR_SIZE)
        entry.size = reader.u64();
    if (flags & SSH_FILEXFER_ATTR_UIDGID) {
        reader.u32();
        reader.u32();
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS)
        entry.permissions = reader.u32();
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        entry.access_time = reader.u32();
        reader.u32();
    }
    if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
        const quint32 count = reader.u32();
        for (quint32 i = 0; i < count && reader.ok(); ++i) {
            reader.string();
            reader.string();
        }
    }
    return entry;
}

QByteArray path_payload(const QByteArray& path) {
    QByteArray payload;
    put_string(&payload, path);
    return payload;
}

} // namespace

struct SftpSession::Packet {
    quint8 type = 0;
    quint32 id = 0;
    QByteArray body; // after the request id
};

std::unique_ptr<SftpSession> SftpSession::open(SshConnection& connection, QString* error) {
    std::shared_ptr<SshChannel> channel = connection.open_subsystem(QByteArrayLiteral("sftp"));
    if (!channel) {
        *error = QStringLiteral("The server refused the SFTP subsystem");
        return nullptr;
    }
    std::unique_ptr<SftpSession> session(new SftpSession(std::move(channel)));
    QByteArray init;
    put_u32(&init, PROTOCOL_VERSION);
    Packet reply;
    // The version reply carries no request id: its first word is the version itself.
    if (!session->send_packet(SSH_FXP_INIT, init) || !session->read_packet(&reply) ||
        reply.type != SSH_FXP_VERSION) {
        *error = QStringLiteral("The SFTP subsystem did not start");
        return nullptr;
    }
    session->version_ = static_cast<int>(reply.id);
    return session;
}

SftpSession::SftpSession(std::shared_ptr<SshChannel> channel) : channel_(std::move(channel)) {}

SftpSession::~SftpSession() = default;

bool SftpSession::send_packet(quint8 type, const QByteArray& payload) {
    QByteArray packet;
    packet.reserve(payload.size() + 5);
    put_u32(&packet, static_cast<quint32>(payload.size() + 1));
    packet.append(static_cast<char>(type));
    packet.append(payload);
    // A packet sent in part leaves the server reading the next one from its middle.
    if (!channel_->send(packet)) {
        broken_ = true;
        return false;
    }
    return true;
}

bool SftpSession::read_packet(Packet* packet) {
    for (;;) {
        const qsizetype available = received_.size() - received_pos_;
        if (available >= 4) {
            const quint32 length = qFromBigEndian<quint32>(received_.constData() + received_pos_);
            if (length < 5 || length > MAX_PACKET) {
                broken_ = true;
                return false;
            }
            if (static_cast<quint64>(available) >= 4ull + length) {
                const char* start = received_.constData() + received_pos_ + 4;
                packet->type = static_cast<quint8>(start[0]);
                packet->id = qFromBigEndian<quint32>(start + 1);
                packet->body = QByteArray(start + 5, length - 5);
                received_pos_ += 4 + length;
                return true;
            }
        }
        // Drop what was taken before appending, so the buffer stays the size of one chunk.
        received_.remove(0, received_pos_);
        received_pos_ = 0;
        const std::optional<QByteArray> chunk = channel_->receive_wait(RECEIVE_CHUNK);
        if (!chunk) {
            broken_ = true;
            return false;
        }
        received_.append(*chunk);
    }
}

bool SftpSession::read_reply(Packet* packet) {
    for (;;) {
        if (!read_packet(packet))
            return false;
        if (abandoned_.erase(packet->id) == 0)
            return true;
    }
}

template <typename Ids> void SftpSession::give_up(const Ids& ids) {
    for (const auto& entry : ids) {
        if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, quint32>)
            abandoned_.insert(entry);
        else
            abandoned_.insert(entry.first);
    }
}

std::optional<SftpSession::Packet> SftpSession::call(quint8 type, const QByteArray& payload) {
    if (broken_)
        return std::nullopt;
    const quint32 id = next_id();
    QByteArray request;
    put_u32(&request, id);
    request.append(payload);
    if (!send_packet(type, request))
        return std::nullopt;
    Packet reply;
    if (!read_reply(&reply))
        return std::nullopt;
    if (reply.id != id) {
        // Only one request is out: any other reply means the two sides no longer agree.
        broken_ = true;
        return std::nullopt;
    }
    return reply;
}

bool SftpSession::call_for_status(quint8 type, const QByteArray& payload) {
    const std::optional<Packet> reply = call(type, payload);
    if (!reply || reply->type != SSH_FXP_STATUS)
        return false;
    Reader reader(reply->body);
    return reader.u32() == SSH_FX_OK && reader.ok();
}

std::optional<QByteArray> SftpSession::open_handle(quint8 type, const QByteArray& payload) {
    const std::optional<Packet> reply = call(type, payload);
    if (!reply || reply->type != SSH_FXP_HANDLE)
        return std::nullopt;
    Reader reader(reply->body);
    QByteArray handle = reader.string();
    if (!reader.ok())
        return std::nullopt;
    return handle;
}

std::optional<quint64> SftpSession::file_size(const QByteArray& handle) {
    const std::optional<Packet> reply = call(SSH_FXP_FSTAT, path_payload(handle));
    if (!reply || reply->type != SSH_FXP_ATTRS)
        return std::nullopt;
    Reader reader(reply->body);
    const quint32 flags = reader.u32();
    const quint64 size = reader.u64();
    if (!reader.ok() || !(flags & SSH_FILEXFER_ATTR_SIZE))
        return std::nullopt;
    return size;
}

bool SftpSession::close_handle(const QByteArray& handle) {
    return call_for_status(SSH_FXP_CLOSE, path_payload(handle));
}

std::optional<QList<SftpEntry>> SftpSession::list_directory(const QByteArray& path,
                                                            bool* truncated) {
    std::lock_guard guard(operation_mutex_);
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPENDIR, path_payload(path));
    if (!handle)
        return std::nullopt;
    QList<SftpEntry> entries;
    qsizetype held = 0;
    bool complete = false;
    bool cut = false;
    for (;;) {
        if (entries.size() >= MAX_LISTING_ENTRIES || held > MAX_LISTING_BYTES) {
            complete = cut = true;
            break;
        }
        const std::optional<Packet> reply = call(SSH_FXP_READDIR, path_payload(*handle));
        if (!reply)
            return std::nullopt; // the channel is gone; nothing to close
        held += reply->body.size();
        Reader reader(reply->body);
        if (reply->type == SSH_FXP_STATUS) {
            complete = reader.u32() == SSH_FX_EOF && reader.ok();
            break;
        }
        if (reply->type != SSH_FXP_NAME)
            break;
        const quint32 count = reader.u32();
        for (quint32 i = 0; i < count && reader.ok() && entries.size() < MAX_LISTING_ENTRIES; ++i)
            entries.append(read_entry(reader));
        if (!reader.ok())
            break;
    }
    if (!close_handle(*handle) || !complete)
        return std::nullopt;
    if (truncated != nullptr)
        *truncated = cut;
    return entries;
}

// Reads the whole file behind handle with up to MAX_IN_FLIGHT requests outstanding and hands
// its bytes to sink in order. A short reply is asked again for its missing part.
bool SftpSession::read_all(const QByteArray& handle, const DataSink& sink) {
    struct Request {
        quint64 offset;
        quint32 length;
    };
    std::map<quint32, Request> in_flight;
    // However this ends, the replies still owed are not taken for those of later requests.
    struct GiveUp {
        SftpSession* session;
        std::map<quint32, Request>* ids;
        ~GiveUp() { session->give_up(*ids); }
    } give_up_on_exit{this, &in_flight};
    std::deque<Request> retries;
    std::map<quint64, QByteArray> early; // arrived ahead of a gap
    quint64 next_offset = 0;             // next new request
    quint64 delivered = 0;               // bytes already given to sink
    bool at_end = false;

    const auto send_read = [&](const Request& request) {
        const quint32 id = next_id();
        QByteArray payload;
        put_u32(&payload, id);
        put_string(&payload, handle);
        put_u64(&payload, request.offset);
        put_u32(&payload, request.length);
        in_flight.emplace(id, request);
        return send_packet(SSH_FXP_READ, payload);
    };

    for (;;) {
        while (in_flight.size() < MAX_IN_FLIGHT && !retries.empty()) {
            if (!send_read(retries.front()))
                return false;
            retries.pop_front();
        }
        while (in_flight.size() < MAX_IN_FLIGHT && !at_end) {
            if (!send_read({next_offset, TRANSFER_CHUNK}))
                return false;
            next_offset += TRANSFER_CHUNK;
        }
        if (in_flight.empty())
            return early.empty();
        Packet reply;
        if (!read_reply(&reply))
            return false;
        const auto found = in_flight.find(reply.id);
        if (found == in_flight.end()) {
            broken_ = true;
            return false;
        }
        const Request request = found->second;
        in_flight.erase(found);
        Reader reader(reply.body);
        if (reply.type == SSH_FXP_STATUS) {
            if (reader.u32() != SSH_FX_EOF || !reader.ok())
                return false;
            // Nothing at or after this offset; later requests end the same way.
            at_end = true;
            continue;
        }
        if (reply.type != SSH_FXP_DATA)
            return false;
        QByteArray data = reader.string();
        if (!reader.ok() || static_cast<quint64>(data.size()) > request.length)
            return false;
        if (data.isEmpty()) {
            at_end = true;
            continue;
        }
        const auto got = static_cast<quint32>(data.size());
        if (got < request.length)
            retries.push_back({request.offset + got, request.length - got});
        early.emplace(request.offset, std::move(data));
        while (!early.empty() && early.begin()->first <= delivered) {
            auto first = early.begin();
            const quint64 skip = delivered - first->first;
            if (skip < static_cast<quint64>(first->second.size())) {
                const QByteArray piece = first->second.mid(static_cast<qsizetype>(skip));
                if (!sink(piece))
                    return false;
                delivered += static_cast<quint64>(piece.size());
            }
            early.erase(first);
        }
    }
}

std::optional<QByteArray> SftpSession::read_file(const QByteArray& path, qint64 max_bytes,
                                                 bool* too_large) {
    std::lock_guard guard(operation_mutex_);
    if (too_large != nullptr)
        *too_large = false;
    QByteArray open_payload = path_payload(path);
    put_u32(&open_payload, SSH_FXF_READ);
    put_u32(&open_payload, 0); // no attributes
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPEN, open_payload);
    if (!handle)
        return std::nullopt;
    QByteArray content;
    bool over = false;
    // Growing a large buffer piece by piece costs more than the transfer; the size the server
    // states is taken as a hint, bounded so that a false one cannot claim much memory. A file
    // that says it is too large is not read at all; one that grows past the limit (a device,
    // a lying server) is given up there.
    if (const std::optional<quint64> size = file_size(*handle)) {
        over = *size > static_cast<quint64>(max_bytes);
        content.reserve(static_cast<qsizetype>(
            std::min<quint64>({*size, MAX_RESERVE, static_cast<quint64>(max_bytes)})));
    }
    const bool read = !over && read_all(*handle, [&](const QByteArray& piece) {
        over = content.size() + piece.size() > max_bytes;
        if (over)
            return false;
        content.append(piece);
        return true;
    });
    const bool closed = close_handle(*handle);
    if (over && too_large != nullptr)
        *too_large = true;
    if (!read || !closed)
        return std::nullopt;
    return content;
}

bool SftpSession::download(const QByteArray& path, QIODevice& sink) {
    std::lock_guard guard(operation_mutex_);
    QByteArray open_payload = path_payload(path);
    put_u32(&open_payload, SSH_FXF_READ);
    put_u32(&open_payload, 0);
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPEN, open_payload);
    if (!handle)
        return false;
    const bool read = read_all(*handle, [&sink](const QByteArray& piece) {
        return sink.write(piece) == piece.size();
    });
    return close_handle(*handle) && read;
}

bool SftpSession::upload(QIODevice& source, const QByteArray& path) {
    std::lock_guard guard(operation_mutex_);
    QByteArray open_payload = path_payload(path);
    put_u32(&open_payload, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
    put_u32(&open_payload, 0);
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPEN, open_payload);
    if (!handle)
        return false;
    std::set<quint32> in_flight;
    quint64 offset = 0;
    bool ok = true;
    bool source_done = false;
    while (ok && (!source_done || !in_flight.empty())) {
        while (ok && !source_done && in_flight.size() < MAX_IN_FLIGHT) {
            const QByteArray data = source.read(TRANSFER_CHUNK);
            if (data.isEmpty()) {
                // read() gives an empty array at the end and on errors alike.
                source_done = true;
                ok = source.atEnd();
                break;
            }
            const quint32 id = next_id();
            QByteArray payload;
            put_u32(&payload, id);
            put_string(&payload, *handle);
            put_u64(&payload, offset);
            put_string(&payload, data);
            ok = send_packet(SSH_FXP_WRITE, payload);
            offset += static_cast<quint64>(data.size());
            in_flight.insert(id);
        }
        if (!ok || in_flight.empty())
            break;
        Packet reply;
        if (!read_reply(&reply))
            break;
        if (in_flight.erase(reply.id) == 0 || reply.type != SSH_FXP_STATUS) {
            broken_ = true;
            break;
        }
        Reader reader(reply.body);
        ok = reader.u32() == SSH_FX_OK && reader.ok();
    }
    // Replies still owed for writes in flight would be taken for later replies.
    give_up(in_flight);
    return close_handle(*handle) && ok && !broken_;
}

bool SftpSession::remove(const QByteArray& path) {
    std::lock_guard guard(operation_mutex_);
    return call_for_status(SSH_FXP_REMOVE, path_payload(path));
}

bool SftpSession::rename(const QByteArray& old_path, const QByteArray& new_path) {
    std::lock_guard guard(operation_mutex_);
    QByteArray payload = path_payload(old_path);
    put_string(&payload, new_path);
    return call_for_status(SSH_FXP_RENAME, payload);
}

bool SftpSession::make_directory(const QByteArray& path) {
    std::lock_guard guard(operation_mutex_);
    QByteArray payload = path_payload(path);
    put_u32(&payload, 0); // the server's default permissions
    return call_for_status(SSH_FXP_MKDIR, payload);
}
