#include "sftp_session.h"

#include "ssh_connection.h"
#include "transfer_control.h"

#include <QIODevice>
#include <QtEndian>
#include <cstring>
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
    SSH_FXP_LSTAT = 7,
    SSH_FXP_FSTAT = 8,
    SSH_FXP_OPENDIR = 11,
    SSH_FXP_READDIR = 12,
    SSH_FXP_REMOVE = 13,
    SSH_FXP_MKDIR = 14,
    SSH_FXP_STAT = 17,
    SSH_FXP_RENAME = 18,
    SSH_FXP_STATUS = 101,
    SSH_FXP_HANDLE = 102,
    SSH_FXP_DATA = 103,
    SSH_FXP_NAME = 104,
    SSH_FXP_ATTRS = 105,
    SSH_FXP_EXTENDED = 200,
    SSH_FXP_EXTENDED_REPLY = 201,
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
// A read that asks for more than libssh holds also opens the channel's window that far; one in
// every WINDOW_TOP_UP bytes received does, so that the server may send this much ahead. libssh's
// own window (1.2 MB) held a download through a link of 50 ms round trip to about 12 MiB/s.
constexpr int RECEIVE_WINDOW = 4 * 1024 * 1024;
constexpr qint64 WINDOW_TOP_UP = 1024 * 1024;
// The request size every server takes; a server that states its limits gets larger ones, up to
// LARGEST_CHUNK (OpenSSH takes reads and writes of 255 KiB). Fewer, larger requests cost the
// server less per byte, and its work is most of what a transfer costs.
constexpr quint32 DEFAULT_CHUNK = 32 * 1024;
constexpr quint32 LARGEST_CHUNK = 256 * 1024;
// Room left in a write request for everything but its data (a handle is at most 256 bytes).
constexpr quint64 WRITE_OVERHEAD = 1024;
// Requests in flight, bounded in count and in bytes: more than the SSH channel's window (about
// 1.2 MiB) keeps the server reading ahead, and the bytes bound what a cancelled or failed read
// leaves on its way.
constexpr size_t MAX_IN_FLIGHT = 64;
constexpr quint64 MAX_BYTES_IN_FLIGHT = 4 * 1024 * 1024;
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
        if (!ok_ || static_cast<quint64>(data_.size() - pos_) < length)
            ok_ = false;
        return ok_;
    }
    QByteArrayView data_;
    qsizetype pos_ = 0;
    bool ok_ = true;
};

void read_attributes(Reader& reader, SftpEntry* entry) {
    const quint32 flags = reader.u32();
    if (flags & SSH_FILEXFER_ATTR_SIZE)
        entry->size = reader.u64();
    if (flags & SSH_FILEXFER_ATTR_UIDGID) {
        reader.u32();
        reader.u32();
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS)
        entry->permissions = reader.u32();
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        entry->access_time = reader.u32();
        reader.u32();
    }
    if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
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
    reader.string(); // the long name, an "ls -l" line meant for people
    read_attributes(reader, &entry);
    return entry;
}

QByteArray path_payload(const QByteArray& path) {
    QByteArray payload;
    put_string(&payload, path);
    return payload;
}

// A packet under construction: the length in front is filled in when it is sent. The version
// of SSH_FXP_INIT stands where other requests have their id.
QByteArray start_packet(quint8 type, quint32 id, qsizetype room = 64) {
    QByteArray packet;
    packet.reserve(9 + room);
    put_u32(&packet, 0);
    packet.append(static_cast<char>(type));
    put_u32(&packet, id);
    return packet;
}

bool cancelled(const TransferControl* control) {
    return control != nullptr && control->is_cancelled();
}

} // namespace

struct SftpSession::Packet {
    quint8 type = 0;
    quint32 id = 0;
    QByteArrayView body; // after the request id; valid until the next read
};

// The caller's cancel flag for the length of one transfer.
class SftpSession::StopScope {
  public:
    StopScope(SftpSession* session, TransferControl* control) : session_(session) {
        session_->stop_ = control != nullptr ? &control->cancelled : nullptr;
    }
    ~StopScope() { session_->stop_ = nullptr; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

  private:
    SftpSession* session_;
};

// Hands the first failure of one operation to its caller, however the operation returns.
class SftpSession::FailureScope {
  public:
    FailureScope(SftpSession* session, FileFailure* why) : session_(session), why_(why) {
        session_->failure_ = {};
    }
    ~FailureScope() {
        if (why_ != nullptr)
            *why_ = session_->failure_;
    }
    FailureScope(const FailureScope&) = delete;
    FailureScope& operator=(const FailureScope&) = delete;

  private:
    SftpSession* session_;
    FileFailure* why_;
};

std::unique_ptr<SftpSession> SftpSession::open(SshConnection& connection, QString* error) {
    std::shared_ptr<SshChannel> channel = connection.open_subsystem(QByteArrayLiteral("sftp"));
    if (!channel) {
        *error = QStringLiteral("The server refused the SFTP subsystem");
        return nullptr;
    }
    std::unique_ptr<SftpSession> session(new SftpSession(std::move(channel)));
    QByteArray init = start_packet(SSH_FXP_INIT, PROTOCOL_VERSION);
    Packet reply;
    // The version reply carries no request id: its first word is the version itself, and the
    // extensions the server offers follow.
    if (!session->send_request(init) || !session->read_packet(&reply) ||
        reply.type != SSH_FXP_VERSION) {
        *error = QStringLiteral("The SFTP subsystem did not start");
        return nullptr;
    }
    session->version_ = static_cast<int>(reply.id);
    session->adopt_limits(reply.body.toByteArray());
    if (session->broken_) {
        *error = QStringLiteral("The SFTP subsystem did not start");
        return nullptr;
    }
    return session;
}

SftpSession::SftpSession(std::shared_ptr<SshChannel> channel)
    : channel_(std::move(channel)), read_length_(DEFAULT_CHUNK), write_length_(DEFAULT_CHUNK) {
    received_.reserve(RECEIVE_WINDOW + RECEIVE_CHUNK);
}

SftpSession::~SftpSession() = default;

void SftpSession::adopt_limits(const QByteArray& extensions) {
    Reader offered(extensions);
    bool has_limits = false;
    while (offered.ok() && !offered.at_end()) {
        const QByteArrayView name = offered.string();
        offered.string(); // the extension's version
        has_limits = has_limits || name == QByteArrayView("limits@openssh.com");
    }
    if (!has_limits)
        return;
    const std::optional<Packet> reply =
        call(SSH_FXP_EXTENDED, path_payload(QByteArrayLiteral("limits@openssh.com")));
    if (!reply || reply->type != SSH_FXP_EXTENDED_REPLY)
        return;
    Reader reader(reply->body);
    const quint64 max_packet = reader.u64();
    const quint64 max_read = reader.u64();
    const quint64 max_write = reader.u64();
    if (!reader.ok())
        return;
    // Zero means the server sets no limit of its own; ours still holds. A server that takes less
    // than a default request gets what it takes.
    const auto length = [](quint64 limit) {
        return static_cast<quint32>(
            std::min<quint64>(limit == 0 ? LARGEST_CHUNK : limit, LARGEST_CHUNK));
    };
    read_length_ = std::max<quint32>(1, length(max_read));
    quint64 write_limit = max_write;
    if (max_packet > 0)
        write_limit =
            std::min<quint64>(write_limit == 0 ? max_packet : write_limit,
                              max_packet > WRITE_OVERHEAD ? max_packet - WRITE_OVERHEAD : 1);
    write_length_ = std::max<quint32>(1, length(write_limit));
}

bool SftpSession::send_request(QByteArray& packet) {
    qToBigEndian(static_cast<quint32>(packet.size() - 4), packet.data());
    qsizetype sent = 0;
    if (channel_->send(packet, stop_, &sent))
        return true;
    // A packet sent in part leaves the server reading the next one from its middle; one stopped
    // before its first byte leaves the stream as it was.
    if (sent > 0 || stop_ == nullptr || !stop_->load())
        broken_ = true;
    fail_stream();
    return false;
}

bool SftpSession::read_packet(Packet* packet) {
    for (;;) {
        const qsizetype available = received_.size() - received_pos_;
        if (available >= 4) {
            const quint32 length = qFromBigEndian<quint32>(received_.constData() + received_pos_);
            if (length < 5 || length > MAX_PACKET) {
                broken_ = true;
                fail(FileFailure::Cause::BadReply);
                return false;
            }
            if (static_cast<quint64>(available) >= 4ull + length) {
                const char* start = received_.constData() + received_pos_ + 4;
                packet->type = static_cast<quint8>(start[0]);
                packet->id = qFromBigEndian<quint32>(start + 1);
                packet->body = QByteArrayView(start + 5, length - 5);
                received_pos_ += 4 + length;
                return true;
            }
        }
        // What was taken goes before more is appended, so the buffer stays the size of about
        // two chunks; moved by hand, as removing from the front would leave the room there.
        const qsizetype kept = received_.size() - received_pos_;
        if (received_pos_ > 0) {
            std::memmove(received_.data(), received_.constData() + received_pos_,
                         static_cast<size_t>(kept));
            received_.truncate(kept);
            received_pos_ = 0;
        }
        const bool top_up = received_since_top_up_ >= WINDOW_TOP_UP;
        const int ask = top_up ? RECEIVE_WINDOW : RECEIVE_CHUNK;
        received_.resize(kept + ask);
        const std::optional<int> got = channel_->receive_into(received_.data() + kept, ask, stop_);
        received_.resize(kept + got.value_or(0));
        received_since_top_up_ = (top_up ? 0 : received_since_top_up_) + got.value_or(0);
        if (!got) {
            // A wait ended by the caller's cancel leaves the stream in step: what arrived is
            // kept, and the replies still owed are given up by the operation.
            if (stop_ == nullptr || !stop_->load())
                broken_ = true;
            fail_stream();
            return false;
        }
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

void SftpSession::abandon_channel() {
    broken_ = true;
    // The server stops sending once the channel is closed; the owner opens a new session.
    channel_->close();
}

void SftpSession::fail(FileFailure::Cause cause) {
    if (!failure_.failed())
        failure_.cause = cause;
}

void SftpSession::fail_reply(const Packet& reply) {
    Reader reader(reply.body);
    const FileFailure status =
        FileFailure::from_status(reply.type == SSH_FXP_STATUS ? reader.u32() : SSH_FX_OK);
    if (!reader.ok() || !status.failed())
        fail(FileFailure::Cause::BadReply);
    else if (!failure_.failed())
        failure_ = status;
}

void SftpSession::fail_stream() {
    fail(stop_ != nullptr && stop_->load() ? FileFailure::Cause::Cancelled
                                           : FileFailure::Cause::ConnectionLost);
}

std::optional<SftpSession::Packet> SftpSession::call(quint8 type, const QByteArray& payload) {
    if (broken_) {
        fail(FileFailure::Cause::ConnectionLost);
        return std::nullopt;
    }
    const quint32 id = next_id();
    QByteArray request = start_packet(type, id, payload.size());
    request.append(payload);
    if (!send_request(request))
        return std::nullopt;
    Packet reply;
    if (!read_reply(&reply))
        return std::nullopt;
    if (reply.id != id) {
        // Only one request is out: any other reply means the two sides no longer agree.
        broken_ = true;
        fail(FileFailure::Cause::BadReply);
        return std::nullopt;
    }
    return reply;
}

bool SftpSession::call_for_status(quint8 type, const QByteArray& payload) {
    const std::optional<Packet> reply = call(type, payload);
    if (!reply)
        return false;
    Reader reader(reply->body);
    if (reply->type == SSH_FXP_STATUS && reader.u32() == SSH_FX_OK && reader.ok())
        return true;
    fail_reply(*reply);
    return false;
}

std::optional<QByteArray> SftpSession::open_handle(quint8 type, const QByteArray& payload) {
    const std::optional<Packet> reply = call(type, payload);
    if (!reply)
        return std::nullopt;
    if (reply->type != SSH_FXP_HANDLE) {
        fail_reply(*reply);
        return std::nullopt;
    }
    Reader reader(reply->body);
    QByteArray handle = reader.string().toByteArray();
    if (!reader.ok()) {
        fail(FileFailure::Cause::BadReply);
        return std::nullopt;
    }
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

void SftpSession::close_handle_later(const QByteArray& handle) {
    if (broken_)
        return;
    const quint32 id = next_id();
    QByteArray request = start_packet(SSH_FXP_CLOSE, id, handle.size() + 4);
    put_string(&request, handle);
    if (send_request(request))
        abandoned_.insert(id);
}

std::optional<QList<SftpEntry>> SftpSession::list_directory(const QByteArray& path, bool* truncated,
                                                            FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const FailureScope failure(this, why);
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
            if (!complete)
                fail_reply(*reply);
            break;
        }
        if (reply->type != SSH_FXP_NAME) {
            fail_reply(*reply);
            break;
        }
        const quint32 count = reader.u32();
        for (quint32 i = 0; i < count && reader.ok() && entries.size() < MAX_LISTING_ENTRIES; ++i)
            entries.append(read_entry(reader));
        if (!reader.ok()) {
            fail(FileFailure::Cause::BadReply);
            break;
        }
    }
    if (!close_handle(*handle) || !complete)
        return std::nullopt;
    if (truncated != nullptr)
        *truncated = cut;
    return entries;
}

std::optional<SftpEntry> SftpSession::stat(const QByteArray& path, bool follow_links,
                                           FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const FailureScope failure(this, why);
    const std::optional<Packet> reply =
        call(follow_links ? SSH_FXP_STAT : SSH_FXP_LSTAT, path_payload(path));
    if (!reply)
        return std::nullopt;
    if (reply->type != SSH_FXP_ATTRS) {
        fail_reply(*reply);
        return std::nullopt;
    }
    Reader reader(reply->body);
    SftpEntry entry;
    read_attributes(reader, &entry);
    if (!reader.ok()) {
        fail(FileFailure::Cause::BadReply);
        return std::nullopt;
    }
    return entry;
}

// Reads the whole file behind handle with several requests outstanding and hands its bytes to
// sink in order. A short reply is asked again for its missing part. A cancel gives the channel
// up: waiting for the data still on its way would hold the next operation for as long as it
// takes to arrive over a slow link, where a new session costs a few round trips.
bool SftpSession::read_all(const QByteArray& handle, const DataSink& sink,
                           TransferControl* control) {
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
    const StopScope stop(this, control);
    std::deque<Request> retries;
    std::map<quint64, QByteArray> early; // arrived ahead of a gap
    quint64 next_offset = 0;             // next new request
    quint64 delivered = 0;               // bytes already given to sink
    quint64 asked = 0;                   // bytes asked for and not yet answered
    bool at_end = false;

    const auto room = [&] {
        return in_flight.size() < MAX_IN_FLIGHT && asked + read_length_ <= MAX_BYTES_IN_FLIGHT;
    };
    const auto send_read = [&](const Request& request) {
        const quint32 id = next_id();
        QByteArray packet = start_packet(SSH_FXP_READ, id, handle.size() + 16);
        put_string(&packet, handle);
        put_u64(&packet, request.offset);
        put_u32(&packet, request.length);
        in_flight.emplace(id, request);
        asked += request.length;
        return send_request(packet);
    };
    // Whatever ends a cancelled read, the channel goes with it.
    const auto stop_reading = [&] {
        if (cancelled(control)) {
            fail(FileFailure::Cause::Cancelled);
            abandon_channel();
        }
        return false;
    };
    const auto deliver = [&](QByteArrayView piece) {
        if (!sink(piece))
            return false;
        delivered += static_cast<quint64>(piece.size());
        if (control != nullptr)
            control->done.store(static_cast<qint64>(delivered), std::memory_order_relaxed);
        return true;
    };

    for (;;) {
        if (cancelled(control))
            return stop_reading();
        while (room() && !retries.empty()) {
            if (!send_read(retries.front()))
                return stop_reading();
            retries.pop_front();
        }
        while (room() && !at_end) {
            if (!send_read({next_offset, read_length_}))
                return stop_reading();
            next_offset += read_length_;
        }
        if (in_flight.empty()) {
            if (!early.empty())
                fail(FileFailure::Cause::BadReply); // a gap that no reply filled
            return early.empty();
        }
        Packet reply;
        if (!read_reply(&reply))
            return stop_reading();
        const auto found = in_flight.find(reply.id);
        if (found == in_flight.end()) {
            broken_ = true;
            fail(FileFailure::Cause::BadReply);
            return false;
        }
        const Request request = found->second;
        in_flight.erase(found);
        asked -= request.length;
        Reader reader(reply.body);
        if (reply.type == SSH_FXP_STATUS) {
            if (reader.u32() != SSH_FX_EOF || !reader.ok()) {
                fail_reply(reply);
                return false;
            }
            // Nothing at or after this offset; later requests end the same way.
            at_end = true;
            continue;
        }
        if (reply.type != SSH_FXP_DATA) {
            fail_reply(reply);
            return false;
        }
        const QByteArrayView data = reader.string();
        if (!reader.ok() || static_cast<quint64>(data.size()) > request.length) {
            fail(FileFailure::Cause::BadReply);
            return false;
        }
        if (data.isEmpty()) {
            at_end = true;
            continue;
        }
        const auto got = static_cast<quint32>(data.size());
        if (got < request.length)
            retries.push_back({request.offset + got, request.length - got});
        // Replies come in order from every server we know; the data then goes to the sink
        // straight from the receive buffer.
        if (request.offset == delivered) {
            if (!deliver(data))
                return false;
        } else {
            early.emplace(request.offset, data.toByteArray());
        }
        while (!early.empty() && early.begin()->first <= delivered) {
            auto first = early.begin();
            const quint64 skip = delivered - first->first;
            if (skip < static_cast<quint64>(first->second.size()) &&
                !deliver(QByteArrayView(first->second).sliced(static_cast<qsizetype>(skip))))
                return false;
            early.erase(first);
        }
    }
}

std::optional<QByteArray> SftpSession::read_file(const QByteArray& path, qint64 max_bytes,
                                                 bool* too_large, TransferControl* control,
                                                 FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const FailureScope failure(this, why);
    if (too_large != nullptr)
        *too_large = false;
    if (cancelled(control)) {
        fail(FileFailure::Cause::Cancelled);
        return std::nullopt;
    }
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
        if (control != nullptr && *size <= static_cast<quint64>(max_bytes))
            control->total.store(static_cast<qint64>(*size), std::memory_order_relaxed);
    }
    const auto keep = [&](QByteArrayView piece) {
        over = content.size() + piece.size() > max_bytes;
        if (over)
            return false;
        content.append(piece);
        return true;
    };
    const bool read = !over && read_all(*handle, keep, control);
    const bool closed = close_handle(*handle);
    if (over && too_large != nullptr)
        *too_large = true;
    if (!read || !closed)
        return std::nullopt;
    return content;
}

bool SftpSession::download(const QByteArray& path, QIODevice& sink, TransferControl* control,
                           FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const FailureScope failure(this, why);
    if (cancelled(control)) {
        fail(FileFailure::Cause::Cancelled);
        return false;
    }
    QByteArray open_payload = path_payload(path);
    put_u32(&open_payload, SSH_FXF_READ);
    put_u32(&open_payload, 0);
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPEN, open_payload);
    if (!handle)
        return false;
    if (control != nullptr) {
        if (const std::optional<quint64> size = file_size(*handle))
            control->total.store(static_cast<qint64>(*size), std::memory_order_relaxed);
    }
    const bool read = read_all(
        *handle,
        [this, &sink](QByteArrayView piece) {
            if (sink.write(piece.data(), piece.size()) == piece.size())
                return true;
            fail(FileFailure::Cause::LocalWrite);
            return false;
        },
        control);
    return close_handle(*handle) && read;
}

// Writes everything source yields at handle with several requests outstanding, until the end,
// a failure or a cancel. However it ends, the replies still owed are given up.
bool SftpSession::write_all(const QByteArray& handle, QIODevice& source, TransferControl* control) {
    const StopScope stop(this, control);
    std::map<quint32, quint32> in_flight; // request id -> bytes it carries
    quint64 offset = 0;
    quint64 sent = 0;         // bytes sent and not yet acknowledged
    quint64 acknowledged = 0; // bytes the server has written
    bool ok = true;
    bool source_done = false;
    while (ok && (!source_done || !in_flight.empty()) && !cancelled(control)) {
        // A request is begun only when the cancel has not come yet, so that a cancel seldom
        // finds one half sent.
        while (ok && !source_done && in_flight.size() < MAX_IN_FLIGHT &&
               sent + write_length_ <= MAX_BYTES_IN_FLIGHT && !cancelled(control)) {
            const quint32 id = next_id();
            QByteArray packet = start_packet(SSH_FXP_WRITE, id, handle.size() + 16 + write_length_);
            put_string(&packet, handle);
            put_u64(&packet, offset);
            put_u32(&packet, 0); // the data's length, once known
            const qsizetype header = packet.size();
            packet.resize(header + write_length_);
            // The file's bytes go straight into the request.
            const qint64 got = source.read(packet.data() + header, write_length_);
            if (got <= 0) {
                // 0 at the end, -1 on an error; a file read to its end says so.
                source_done = true;
                ok = got == 0 && source.atEnd();
                if (!ok)
                    fail(FileFailure::Cause::LocalRead);
                break;
            }
            packet.truncate(header + got);
            qToBigEndian(static_cast<quint32>(got), packet.data() + header - 4);
            ok = send_request(packet);
            offset += static_cast<quint64>(got);
            sent += static_cast<quint64>(got);
            in_flight.emplace(id, static_cast<quint32>(got));
        }
        if (!ok || in_flight.empty())
            break;
        Packet reply;
        if (!read_reply(&reply))
            break;
        const auto found = in_flight.find(reply.id);
        if (found == in_flight.end() || reply.type != SSH_FXP_STATUS) {
            broken_ = true;
            fail(FileFailure::Cause::BadReply);
            break;
        }
        sent -= found->second;
        acknowledged += found->second;
        in_flight.erase(found);
        Reader reader(reply.body);
        ok = reader.u32() == SSH_FX_OK && reader.ok();
        if (!ok)
            fail_reply(reply);
        if (ok && control != nullptr)
            control->done.store(static_cast<qint64>(acknowledged), std::memory_order_relaxed);
    }
    give_up(in_flight);
    if (cancelled(control))
        fail(FileFailure::Cause::Cancelled);
    return ok && in_flight.empty() && !broken_;
}

bool SftpSession::upload(QIODevice& source, const QByteArray& path, TransferControl* control,
                         FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const FailureScope failure(this, why);
    if (cancelled(control)) {
        fail(FileFailure::Cause::Cancelled);
        return false;
    }
    QByteArray open_payload = path_payload(path);
    put_u32(&open_payload, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
    put_u32(&open_payload, 0);
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPEN, open_payload);
    if (!handle)
        return false;
    if (control != nullptr && !source.isSequential())
        control->total.store(source.size() - source.pos(), std::memory_order_relaxed);
    const bool written = write_all(*handle, source, control);
    if (cancelled(control)) {
        // The writes already sent still land; the session stays in step without waiting for
        // their answers, unless the cancel cut a request short.
        if (broken_)
            abandon_channel();
        else
            close_handle_later(*handle);
        return false;
    }
    return close_handle(*handle) && written;
}

bool SftpSession::remove(const QByteArray& path, FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const FailureScope failure(this, why);
    return call_for_status(SSH_FXP_REMOVE, path_payload(path));
}

bool SftpSession::rename(const QByteArray& old_path, const QByteArray& new_path, FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const FailureScope failure(this, why);
    QByteArray payload = path_payload(old_path);
    put_string(&payload, new_path);
    return call_for_status(SSH_FXP_RENAME, payload);
}

bool SftpSession::make_directory(const QByteArray& path, FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const FailureScope failure(this, why);
    QByteArray payload = path_payload(path);
    put_u32(&payload, 0); // the server's default permissions
    return call_for_status(SSH_FXP_MKDIR, payload);
}
