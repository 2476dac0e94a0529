#include "ssh/sftp_session.h"

#include "ssh/ssh_connection.h"
#include "transfer_control.h"

using namespace sftp;

namespace {

// The largest request a server that states its limits gets (OpenSSH takes reads and writes of
// 255 KiB). Fewer, larger requests cost the server less per byte, and its work is most of what
// a transfer costs.
constexpr quint32 LARGEST_CHUNK = 256 * 1024;
// Room left in a write request for everything but its data (a handle is at most 256 bytes).
constexpr quint64 WRITE_OVERHEAD = 1024;

using Clock = std::chrono::steady_clock;

} // namespace

SftpSession::OperationScope::OperationScope(SftpSession* session, FileFailure* why,
                                            TransferControl* control)
    : session_(session), why_(why) {
    session_->failure_ = {};
    session_->stop_ = control != nullptr ? &control->cancelled : nullptr;
}

SftpSession::OperationScope::~OperationScope() {
    session_->stop_ = nullptr;
    session_->end_operation();
    if (why_ != nullptr)
        *why_ = session_->failure_;
}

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
    if (started)
        session->adopt_extensions(decode_extensions(reply.body));
    session->stop_ = nullptr;
    if (!started || session->broken_) {
        *error = start_limit.stopped() ? QStringLiteral("Cancelled")
                                       : QStringLiteral("The SFTP subsystem did not start");
        session->abandon_channel();
        return nullptr;
    }
    return session;
}

void SftpSession::adopt_extensions(const QList<QByteArray>& offered) {
    posix_rename_ = offered.contains(QByteArrayLiteral("posix-rename@openssh.com"));
    if (!offered.contains(QByteArrayLiteral("limits@openssh.com")))
        return;
    const std::optional<Packet> reply =
        call(SSH_FXP_EXTENDED, path_payload(QByteArrayLiteral("limits@openssh.com")));
    if (!reply || reply->type != SSH_FXP_EXTENDED_REPLY)
        return;
    const std::optional<Limits> limits = decode_limits(reply->body);
    if (!limits)
        return;
    // A batch keeps a quarter of the handles the server allows open at most, leaving the rest
    // to whatever else the login runs.
    if (limits->max_open_handles > 0)
        batch_open_files_ = static_cast<quint32>(
            std::clamp<quint64>(limits->max_open_handles / 4, 1, MOST_BATCH_FILES_OPEN));
    // Zero means the server sets no limit of its own; ours still holds. A server that takes less
    // than a default request gets what it takes.
    const auto length = [](quint64 limit) {
        return static_cast<quint32>(
            std::min<quint64>(limit == 0 ? LARGEST_CHUNK : limit, LARGEST_CHUNK));
    };
    read_length_ = std::max<quint32>(1, length(limits->max_read));
    quint64 write_limit = limits->max_write;
    if (const quint64 max_packet = limits->max_packet; max_packet > 0)
        write_limit =
            std::min<quint64>(write_limit == 0 ? max_packet : write_limit,
                              max_packet > WRITE_OVERHEAD ? max_packet - WRITE_OVERHEAD : 1);
    write_length_ = std::max<quint32>(1, length(write_limit));
}

std::optional<QByteArray> SftpSession::open_handle(quint8 type, const QByteArray& payload) {
    const std::optional<Packet> reply = call(type, payload);
    if (!reply)
        return std::nullopt;
    if (reply->type != SSH_FXP_HANDLE) {
        fail_reply(*reply);
        return std::nullopt;
    }
    std::optional<QByteArray> handle = decode_handle(reply->body);
    if (!handle)
        fail(FileFailure::Cause::BadReply);
    return handle;
}

std::optional<SftpEntry> SftpSession::handle_attributes(const QByteArray& handle) {
    const std::optional<Packet> reply = call(SSH_FXP_FSTAT, path_payload(handle));
    if (!reply || reply->type != SSH_FXP_ATTRS)
        return std::nullopt;
    return decode_attributes(reply->body);
}

bool SftpSession::close_handle(const QByteArray& handle) {
    return call_for_status(SSH_FXP_CLOSE, path_payload(handle));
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
    std::optional<SftpEntry> entry = decode_attributes(reply->body);
    if (!entry)
        fail(FileFailure::Cause::BadReply);
    return entry;
}

std::optional<SftpEntry> SftpSession::stat(const QByteArray& path, bool follow_links,
                                           FileFailure* why, TransferControl* control) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
    return attributes(path, follow_links);
}

bool SftpSession::remove(const QByteArray& path, FileFailure* why, TransferControl* control) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
    return call_for_status(SSH_FXP_REMOVE, path_payload(path));
}

bool SftpSession::rename(const QByteArray& old_path, const QByteArray& new_path, FileFailure* why,
                         TransferControl* control, bool replace) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
    if (replace && !posix_rename_) {
        fail(FileFailure::Cause::Unsupported);
        return false;
    }
    return rename_to(old_path, new_path, replace);
}

bool SftpSession::make_directory(const QByteArray& path, FileFailure* why,
                                 TransferControl* control) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
    QByteArray payload = path_payload(path);
    put_u32(&payload, 0); // the server's default permissions
    return call_for_status(SSH_FXP_MKDIR, payload);
}
