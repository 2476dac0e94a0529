#include "sftp_session.h"

#include "ssh/ssh_connection.h"
#include "transfer_control.h"

#include <QIODevice>
#include <QRandomGenerator>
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
    SSH_FXP_FSETSTAT = 10,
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
    SSH_FXF_EXCL = 0x20,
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
// Room for one read: the channel's whole window, so that reads go straight to received_.
constexpr int RECEIVE_ROOM = SshChannel::RECEIVE_WINDOW;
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
// Bytes per second of the slowest link that an upload allows for, on top of the reply limit,
// while it waits for the server to have received what it sent.
constexpr quint64 SLOWEST_LINK = 16 * 1024;
// Replies in a row that carry no data before a read gives up: no server we know sends one.
constexpr int MAX_EMPTY_REPLIES = 2 * static_cast<int>(MAX_IN_FLIGHT);
// The part of a name that an upload's new file keeps, leaving room for its marks within the
// 255 bytes that file systems allow a name.
constexpr qsizetype TEMPORARY_NAME_KEEPS = 200;

constexpr quint32 TYPE_BITS = 0170000;
constexpr quint32 DIRECTORY_TYPE = 0040000;
constexpr quint32 PERMISSION_BITS = 07777;

using Clock = std::chrono::steady_clock;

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

bool is_cancelled(const TransferControl* control) {
    return control != nullptr && control->is_cancelled();
}

bool is_status(quint8 type, QByteArrayView body, quint32 code) {
    Reader reader(body);
    return type == SSH_FXP_STATUS && reader.u32() == code && reader.ok();
}

// A name beside path for an upload to be written under: hidden, marked as the program's, and
// unlike any other (EXCL makes sure of it).
QByteArray temporary_name(const QByteArray& path, const char* mark) {
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = path.first(slash + 1);
    const QByteArray name = path.sliced(slash + 1).first(
        std::min<qsizetype>(path.size() - slash - 1, TEMPORARY_NAME_KEEPS));
    return folder + '.' + name + ".vps-monitor-" +
           QByteArray::number(QRandomGenerator::global()->generate64(), 16) + '.' + mark;
}

} // namespace

struct SftpSession::Packet {
    quint8 type = 0;
    quint32 id = 0;
    QByteArrayView body; // after the request id; valid until the next read
};

// One operation: the caller's cancel flag for its length, and its first failure handed to the
// caller however it returns.
class SftpSession::OperationScope {
  public:
    OperationScope(SftpSession* session, FileFailure* why, TransferControl* control = nullptr)
        : session_(session), why_(why) {
        session_->failure_ = {};
        session_->stop_ = control != nullptr ? &control->cancelled : nullptr;
    }
    ~OperationScope() {
        session_->stop_ = nullptr;
        if (why_ != nullptr)
            *why_ = session_->failure_;
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

  private:
    SftpSession* session_;
    FileFailure* why_;
};

std::unique_ptr<SftpSession> SftpSession::open(SshConnection& connection, QString* error,
                                               std::chrono::milliseconds reply_limit,
                                               const std::atomic<bool>* stop) {
    const WaitLimit start_limit{stop, Clock::now() + reply_limit};
    std::shared_ptr<SshChannel> channel =
        connection.open_subsystem(QByteArrayLiteral("sftp"), start_limit);
    if (!channel) {
        *error = start_limit.stopped()   ? QStringLiteral("Cancelled")
                 : start_limit.expired() ? QStringLiteral("The SFTP subsystem did not start")
                                         : QStringLiteral("The server refused the SFTP subsystem");
        return nullptr;
    }
    std::unique_ptr<SftpSession> session(new SftpSession(std::move(channel), reply_limit));
    session->stop_ = stop;
    QByteArray init = start_packet(SSH_FXP_INIT, PROTOCOL_VERSION);
    Packet reply;
    // The version reply carries no request id: its first word is the version itself, and the
    // extensions the server offers follow.
    const bool started = session->send_request(init) && session->read_packet(&reply, start_limit) &&
                         reply.type == SSH_FXP_VERSION;
    if (started) {
        session->version_ = static_cast<int>(reply.id);
        session->adopt_extensions(reply.body.toByteArray());
    }
    session->stop_ = nullptr;
    if (!started || session->broken_) {
        *error = start_limit.stopped() ? QStringLiteral("Cancelled")
                                       : QStringLiteral("The SFTP subsystem did not start");
        session->abandon_channel();
        return nullptr;
    }
    return session;
}

SftpSession::SftpSession(std::shared_ptr<SshChannel> channel, std::chrono::milliseconds reply_limit)
    : channel_(std::move(channel)), reply_limit_(reply_limit), read_length_(DEFAULT_CHUNK),
      write_length_(DEFAULT_CHUNK) {
    received_.reserve(RECEIVE_ROOM + RECEIVE_CHUNK);
}

SftpSession::~SftpSession() = default;

void SftpSession::adopt_extensions(const QByteArray& extensions) {
    Reader offered(extensions);
    bool has_limits = false;
    while (offered.ok() && !offered.at_end()) {
        const QByteArrayView name = offered.string();
        offered.string(); // the extension's version
        if (!offered.ok())
            break;
        has_limits = has_limits || name == QByteArrayView("limits@openssh.com");
        posix_rename_ = posix_rename_ || name == QByteArrayView("posix-rename@openssh.com");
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
    const WaitLimit limit{stop_, Clock::now() + reply_limit_};
    qsizetype sent = 0;
    if (channel_->send(packet, limit, &sent)) {
        // The version request has no id; its reply is read on its own.
        if (packet.at(4) != static_cast<char>(SSH_FXP_INIT))
            awaited_.insert(qFromBigEndian<quint32>(packet.constData() + 5));
        return true;
    }
    // A packet sent in part leaves the server reading the next one from its middle; one stopped
    // by a cancel before its first byte leaves the stream as it was. A server that takes
    // nothing for the whole limit is given up.
    if (sent > 0 || !limit.stopped())
        broken_ = true;
    fail_stream(limit);
    if (broken_ && !limit.stopped())
        abandon_channel();
    return false;
}

bool SftpSession::read_packet(Packet* packet, const WaitLimit& limit) {
    // A reply that is arriving is no silence: each part of it moves the deadline on, so that
    // a large reply over a slow link is not given up half-way.
    WaitLimit waiting = limit;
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
        received_.resize(kept + RECEIVE_ROOM);
        const std::optional<int> got =
            channel_->receive_into(received_.data() + kept, RECEIVE_ROOM, waiting);
        received_.resize(kept + got.value_or(0));
        if (got && *got > 0 && limit.deadline != Clock::time_point::max())
            waiting.deadline = std::max(waiting.deadline, Clock::now() + reply_limit_);
        if (!got) {
            // A wait ended by the caller's cancel leaves the stream in step: what arrived is
            // kept, and the replies still owed are given up by the operation. A server that
            // leaves a request unanswered past the limit is given up, channel and all, so that
            // nothing more of it is read or waited for.
            if (!waiting.stopped())
                broken_ = true;
            fail_stream(waiting);
            if (broken_ && waiting.expired())
                abandon_channel();
            return false;
        }
    }
}

bool SftpSession::read_reply(Packet* packet, std::chrono::milliseconds allowance) {
    const WaitLimit limit{stop_, Clock::now() + reply_limit_ + allowance};
    for (;;) {
        if (!read_packet(packet, limit))
            return false;
        if (awaited_.erase(packet->id) > 0)
            return true;
        // A reply to a request already answered or given up is dropped; one to a request that
        // was never sent means the two sides no longer agree.
        if (packet->id == 0 || packet->id > last_id_) {
            broken_ = true;
            fail(FileFailure::Cause::BadReply);
            return false;
        }
    }
}

template <typename Ids> void SftpSession::give_up(const Ids& ids) {
    for (const auto& entry : ids) {
        if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, quint32>)
            awaited_.erase(entry);
        else
            awaited_.erase(entry.first);
    }
}

void SftpSession::abandon_channel() {
    broken_ = true;
    awaited_.clear();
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

void SftpSession::fail_stream(const WaitLimit& limit) {
    using enum FileFailure::Cause;
    fail(limit.stopped() ? Cancelled : limit.expired() ? TimedOut : ConnectionLost);
}

bool SftpSession::cancelled() const {
    return stop_ != nullptr && stop_->load();
}

std::optional<SftpSession::Packet> SftpSession::call(quint8 type, const QByteArray& payload) {
    if (broken_) {
        fail(FileFailure::Cause::ConnectionLost);
        return std::nullopt;
    }
    if (cancelled()) {
        fail(FileFailure::Cause::Cancelled);
        return std::nullopt;
    }
    const quint32 id = next_id();
    QByteArray request = start_packet(type, id, payload.size());
    request.append(payload);
    if (!send_request(request))
        return std::nullopt;
    Packet reply;
    if (!read_reply(&reply)) {
        // A cancel leaves the session in step; the reply is dropped when it comes.
        awaited_.erase(id);
        return std::nullopt;
    }
    if (reply.id != id) {
        // Only one request is awaited: any other reply means the two sides no longer agree.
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
    if (is_status(reply->type, reply->body, SSH_FX_OK))
        return true;
    fail_reply(*reply);
    return false;
}

void SftpSession::send_later(quint8 type, const QByteArray& payload) {
    if (broken_)
        return;
    const quint32 id = next_id();
    QByteArray request = start_packet(type, id, payload.size());
    request.append(payload);
    // Sent whatever the cancel says: it is what a cancel leaves to do.
    const std::atomic<bool>* const stop = std::exchange(stop_, nullptr);
    if (send_request(request))
        awaited_.erase(id);
    stop_ = stop;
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

std::optional<QList<SftpEntry>> SftpSession::list_directory(const QByteArray& path, bool* truncated,
                                                            FileFailure* why,
                                                            TransferControl* control) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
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
            break;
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
    // A cancelled listing still closes its handle, without waiting for the answer.
    if (cancelled()) {
        send_later(SSH_FXP_CLOSE, path_payload(*handle));
        return std::nullopt;
    }
    if (!close_handle(*handle) || !complete)
        return std::nullopt;
    if (truncated != nullptr)
        *truncated = cut;
    return entries;
}

std::optional<SftpEntry> SftpSession::attributes(const QByteArray& path, bool follow_links) {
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

std::optional<SftpEntry> SftpSession::stat(const QByteArray& path, bool follow_links,
                                           FileFailure* why, TransferControl* control) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
    return attributes(path, follow_links);
}

// Reads the file behind handle with several requests outstanding and hands its bytes to sink in
// order. A short reply is asked again for its missing part. A cancel gives the channel up:
// waiting for the data still on its way would hold the next operation for as long as it takes
// to arrive over a slow link, where a new session costs a few round trips.
bool SftpSession::read_all(const QByteArray& handle, std::optional<quint64> size,
                           const DataSink& sink, TransferControl* control) {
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
    // Nothing is asked for past the stated size, so a server cannot make the file longer.
    const bool sized = size && *size > 0;
    const quint64 end = sized ? *size : std::numeric_limits<quint64>::max();
    std::deque<Request> retries;
    // Bytes that arrived ahead of a gap; they count against what may be in flight, so that a
    // reply that never comes holds back new requests rather than letting this grow.
    std::map<quint64, QByteArray> early;
    quint64 early_bytes = 0;
    quint64 next_offset = 0; // next new request
    quint64 delivered = 0;   // bytes already given to sink
    quint64 asked = 0;       // bytes asked for and not yet answered
    bool at_end = false;     // the server said end of file (only without a stated size)
    int empty_replies = 0;   // in a row

    const auto room = [&] {
        return in_flight.size() + early.size() < MAX_IN_FLIGHT &&
               asked + early_bytes + read_length_ <= MAX_BYTES_IN_FLIGHT;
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
        if (is_cancelled(control)) {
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
        if (is_cancelled(control))
            return stop_reading();
        while (room() && !retries.empty()) {
            if (!send_read(retries.front()))
                return stop_reading();
            retries.pop_front();
        }
        while (room() && !at_end && next_offset < end) {
            const auto length =
                static_cast<quint32>(std::min<quint64>(read_length_, end - next_offset));
            if (!send_read({next_offset, length}))
                return stop_reading();
            next_offset += length;
        }
        if (in_flight.empty()) {
            // Nothing more was asked for: every byte up to the end has come, or a gap stayed.
            if (!early.empty() || (sized && delivered != end)) {
                fail(FileFailure::Cause::BadReply);
                return false;
            }
            // A file read to its end without a stated size is now known to be this long.
            if (control != nullptr && !sized)
                control->total.store(static_cast<qint64>(delivered), std::memory_order_relaxed);
            return true;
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
            // A file that ends before its stated size is not whole. Without one, nothing is at
            // or after this offset; later requests end the same way.
            if (sized) {
                fail(FileFailure::Cause::Incomplete);
                return false;
            }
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
        // No data is no end: only the end-of-file status ends a file. The range is asked again,
        // a bounded number of times.
        if (data.isEmpty()) {
            if (++empty_replies > MAX_EMPTY_REPLIES) {
                fail(FileFailure::Cause::Incomplete);
                return false;
            }
            retries.push_back(request);
            continue;
        }
        empty_replies = 0;
        const auto got = static_cast<quint32>(data.size());
        if (got < request.length)
            retries.push_back({request.offset + got, request.length - got});
        // Replies come in order from every server we know; the data then goes to the sink
        // straight from the receive buffer.
        if (request.offset == delivered) {
            if (!deliver(data))
                return false;
        } else if (early.emplace(request.offset, data.toByteArray()).second) {
            early_bytes += got;
        }
        while (!early.empty() && early.begin()->first <= delivered) {
            auto first = early.begin();
            const quint64 skip = delivered - first->first;
            early_bytes -= static_cast<quint64>(first->second.size());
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
    const OperationScope operation(this, why, control);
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
    const std::optional<quint64> size = file_size(*handle);
    if (size) {
        over = *size > static_cast<quint64>(max_bytes);
        content.reserve(static_cast<qsizetype>(
            std::min<quint64>({*size, MAX_RESERVE, static_cast<quint64>(max_bytes)})));
        if (control != nullptr && !over && *size > 0)
            control->total.store(static_cast<qint64>(*size), std::memory_order_relaxed);
    }
    const auto keep = [&](QByteArrayView piece) {
        over = content.size() + piece.size() > max_bytes;
        if (over)
            return false;
        content.append(piece);
        return true;
    };
    const bool read = !over && !broken_ && read_all(*handle, size, keep, control);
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
    const OperationScope operation(this, why, control);
    QByteArray open_payload = path_payload(path);
    put_u32(&open_payload, SSH_FXF_READ);
    put_u32(&open_payload, 0);
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPEN, open_payload);
    if (!handle)
        return false;
    const std::optional<quint64> size = file_size(*handle);
    if (control != nullptr && size && *size > 0)
        control->total.store(static_cast<qint64>(*size), std::memory_order_relaxed);
    const bool read =
        !broken_ && read_all(
                        *handle, size,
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
    std::map<quint32, quint32> in_flight; // request id -> bytes it carries
    quint64 offset = 0;
    quint64 sent = 0;         // bytes sent and not yet acknowledged
    quint64 acknowledged = 0; // bytes the server has written
    bool ok = true;
    bool source_done = false;
    while (ok && (!source_done || !in_flight.empty()) && !is_cancelled(control)) {
        // A request is begun only when the cancel has not come yet, so that a cancel seldom
        // finds one half sent.
        while (ok && !source_done && in_flight.size() < MAX_IN_FLIGHT &&
               sent + write_length_ <= MAX_BYTES_IN_FLIGHT && !is_cancelled(control)) {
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
        // The answer to the oldest write comes once the server has all of it, behind what was
        // sent before it: over a slow link that takes a while.
        Packet reply;
        if (!read_reply(&reply,
                        std::chrono::milliseconds(static_cast<qint64>(sent * 1000 / SLOWEST_LINK))))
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
        ok = is_status(reply.type, reply.body, SSH_FX_OK);
        if (!ok)
            fail_reply(reply);
        if (ok && control != nullptr)
            control->done.store(static_cast<qint64>(acknowledged), std::memory_order_relaxed);
    }
    give_up(in_flight);
    if (is_cancelled(control))
        fail(FileFailure::Cause::Cancelled);
    return ok && in_flight.empty() && !broken_ && !is_cancelled(control);
}

bool SftpSession::put_in_place(const QByteArray& temporary, const QByteArray& path, bool existed) {
    if (posix_rename_) {
        QByteArray payload = path_payload(QByteArrayLiteral("posix-rename@openssh.com"));
        put_string(&payload, temporary);
        put_string(&payload, path);
        return call_for_status(SSH_FXP_EXTENDED, payload);
    }
    const auto rename_to = [this](const QByteArray& from, const QByteArray& to) {
        QByteArray payload = path_payload(from);
        put_string(&payload, to);
        return call_for_status(SSH_FXP_RENAME, payload);
    };
    if (!existed)
        return rename_to(temporary, path);
    // The plain rename does not replace a file. The old one steps aside under a name of its own
    // and comes back when the new one cannot take its place, so that the name never loses
    // its content; it is removed once the new file is in place.
    const QByteArray aside = temporary_name(path, "old");
    if (!rename_to(path, aside))
        return false;
    if (!rename_to(temporary, path)) {
        (void)rename_to(aside, path);
        return false;
    }
    (void)call_for_status(SSH_FXP_REMOVE, path_payload(aside));
    return true;
}

bool SftpSession::upload(QIODevice& source, const QByteArray& path, TransferControl* control,
                         FileFailure* why, QByteArray* leftover) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
    // What is at the path now: a file keeps its permission bits, a folder is not replaced.
    const std::optional<SftpEntry> existing = attributes(path, true);
    if (!existing) {
        if (failure_.cause != FileFailure::Cause::NoSuchFile)
            return false;
        failure_ = {};
    } else if (existing->permissions && (*existing->permissions & TYPE_BITS) == DIRECTORY_TYPE) {
        fail(FileFailure::Cause::IsFolder);
        return false;
    }
    const bool keeps_permissions = existing && existing->permissions;
    const quint32 permissions =
        keeps_permissions ? existing->permissions.value_or(0) & PERMISSION_BITS : 0;
    const QByteArray temporary = temporary_name(path, "part");
    const auto attributes_payload = [&](QByteArray* payload) {
        if (keeps_permissions) {
            put_u32(payload, SSH_FILEXFER_ATTR_PERMISSIONS);
            put_u32(payload, permissions);
        } else {
            put_u32(payload, 0);
        }
    };
    // Whatever ends the upload early, its file goes: at once while the session is in step, a
    // cancel not waiting for the answer; otherwise by the owner over a new session.
    const auto clean_up = [&] {
        if (broken_) {
            if (leftover != nullptr)
                *leftover = temporary;
        } else if (cancelled()) {
            send_later(SSH_FXP_REMOVE, path_payload(temporary));
        } else {
            (void)call_for_status(SSH_FXP_REMOVE, path_payload(temporary));
        }
        return false;
    };
    QByteArray open_payload = path_payload(temporary);
    put_u32(&open_payload, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL);
    attributes_payload(&open_payload);
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPEN, open_payload);
    if (!handle)
        // Refused, nothing was made; unanswered, the file may be there.
        return failure_.cause == FileFailure::Cause::Cancelled ||
                       failure_.cause == FileFailure::Cause::TimedOut
                   ? clean_up()
                   : false;
    // The server's umask may have taken bits from those asked for at the open. A server that
    // cannot set them still gets the upload.
    if (keeps_permissions) {
        QByteArray payload = path_payload(*handle);
        attributes_payload(&payload);
        const FileFailure before = failure_;
        if (!call_for_status(SSH_FXP_FSETSTAT, payload) && !broken_ && !cancelled())
            failure_ = before;
    }
    if (control != nullptr && !source.isSequential())
        control->total.store(source.size() - source.pos(), std::memory_order_relaxed);
    const bool written = !broken_ && !cancelled() && write_all(*handle, source, control);
    if (!written || cancelled()) {
        // The writes already sent still land; the session stays in step without waiting for
        // their answers, unless a request was cut short.
        if (cancelled())
            send_later(SSH_FXP_CLOSE, path_payload(*handle));
        else if (!broken_)
            (void)close_handle(*handle);
        return clean_up();
    }
    if (!close_handle(*handle) || !put_in_place(temporary, path, existing.has_value()))
        return clean_up();
    return true;
}

bool SftpSession::remove(const QByteArray& path, FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why);
    return call_for_status(SSH_FXP_REMOVE, path_payload(path));
}

bool SftpSession::rename(const QByteArray& old_path, const QByteArray& new_path, FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why);
    QByteArray payload = path_payload(old_path);
    put_string(&payload, new_path);
    return call_for_status(SSH_FXP_RENAME, payload);
}

bool SftpSession::make_directory(const QByteArray& path, FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why);
    QByteArray payload = path_payload(path);
    put_u32(&payload, 0); // the server's default permissions
    return call_for_status(SSH_FXP_MKDIR, payload);
}
