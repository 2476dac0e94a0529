// Writing files: the pipelined write, and the upload that writes beside the file and then puts
// the new one in its place (sftp_replace.cpp), or writes over it.

#include "ssh/sftp_pipeline.h"
#include "ssh/sftp_session.h"

#include <QIODevice>
#include <QtEndian>
#include <map>

using namespace sftp;

namespace {

constexpr quint32 PERMISSION_BITS = 07777;
// The bits that a change of owner takes away.
constexpr quint32 SET_ID_BITS = 06000;

} // namespace

// Writes everything a source yields at a handle with several requests outstanding, until the
// end, a failure or a cancel. However it ends, the replies still owed are given up.
class SftpSession::PipelinedWrite {
  public:
    PipelinedWrite(SftpSession& session, const QByteArray& handle, QIODevice& source,
                   TransferControl* control)
        : session_(session), handle_(handle), source_(source), control_(control) {}
    ~PipelinedWrite() { session_.give_up(in_flight_); }
    PipelinedWrite(const PipelinedWrite&) = delete;
    PipelinedWrite& operator=(const PipelinedWrite&) = delete;

    bool run() {
        while (ok_ && (!source_done_ || !in_flight_.empty()) && !is_cancelled(control_)) {
            send_writes();
            if (!ok_ || in_flight_.empty() || !take_reply())
                break;
        }
        if (is_cancelled(control_))
            session_.fail(FileFailure::Cause::Cancelled);
        return ok_ && in_flight_.empty() && !session_.broken_ && !is_cancelled(control_);
    }

  private:
    // Sends what the source yields while there is room. A request is begun only when the
    // cancel has not come yet, so that a cancel seldom finds one half sent.
    void send_writes() {
        const quint32 length = session_.write_length_;
        while (ok_ && !source_done_ && in_flight_.size() < MAX_IN_FLIGHT &&
               sent_ + length <= bound_.bytes() && !is_cancelled(control_)) {
            const quint32 id = session_.next_id();
            QByteArray packet = start_packet(SSH_FXP_WRITE, id, handle_.size() + 16 + length);
            put_string(&packet, handle_);
            put_u64(&packet, offset_);
            put_u32(&packet, 0); // the data's length, once known
            const qsizetype header = packet.size();
            packet.resize(header + length);
            // The file's bytes go straight into the request.
            const qint64 got = source_.read(packet.data() + header, length);
            if (got <= 0) {
                // 0 at the end, -1 on an error; a file read to its end says so.
                source_done_ = true;
                ok_ = got == 0 && source_.atEnd();
                if (!ok_)
                    session_.fail(FileFailure::Cause::LocalRead);
                return;
            }
            packet.truncate(header + got);
            qToBigEndian(static_cast<quint32>(got), packet.data() + header - 4);
            ok_ = session_.send_request(packet);
            offset_ += static_cast<quint64>(got);
            sent_ += static_cast<quint64>(got);
            in_flight_.emplace(id, Request{static_cast<quint32>(got), InFlightBound::Clock::now()});
        }
    }

    // Takes the answer to a write; false when the stream ends or the reply cannot be placed.
    bool take_reply() {
        // The answer to the oldest write comes once the server has all of it. Everything sent
        // before it has been answered, so only its own bytes may still be on their way: over the
        // slowest link allowed for, 16 s for the largest write. A stalled upload is noticed
        // within the reply limit and that.
        const quint64 ahead = std::min<quint64>(sent_, session_.write_length_);
        Packet reply;
        if (!session_.read_reply(&reply, std::chrono::milliseconds(static_cast<qint64>(
                                             ahead * 1000 / static_cast<quint64>(SLOWEST_LINK)))))
            return false;
        const auto found = in_flight_.find(reply.id);
        if (found == in_flight_.end() || reply.type != SSH_FXP_STATUS) {
            session_.broken_ = true;
            session_.fail(FileFailure::Cause::BadReply);
            return false;
        }
        const Request request = found->second;
        in_flight_.erase(found);
        sent_ -= request.length;
        acknowledged_ += request.length;
        bound_.answered(request.sent, InFlightBound::Clock::now(), acknowledged_);
        ok_ = is_status(reply, SSH_FX_OK);
        if (!ok_)
            session_.fail_reply(reply);
        if (ok_ && control_ != nullptr)
            control_->done.store(static_cast<qint64>(acknowledged_), std::memory_order_relaxed);
        return true;
    }

    SftpSession& session_;
    const QByteArray& handle_;
    QIODevice& source_;
    TransferControl* const control_;
    struct Request {
        quint32 length; // bytes it carries
        InFlightBound::Clock::time_point sent;
    };
    std::map<quint32, Request> in_flight_; // by request id
    InFlightBound bound_;
    quint64 offset_ = 0;
    quint64 sent_ = 0;         // bytes sent and not yet acknowledged
    quint64 acknowledged_ = 0; // bytes the server has written
    bool ok_ = true;
    bool source_done_ = false;
};

bool SftpSession::write_all(const QByteArray& handle, QIODevice& source, TransferControl* control) {
    PipelinedWrite write(*this, handle, source, control);
    return write.run();
}

std::optional<QByteArray> SftpSession::real_path(const QByteArray& path) {
    const std::optional<Packet> reply = call(SSH_FXP_REALPATH, path_payload(path));
    if (!reply)
        return std::nullopt;
    if (reply->type != SSH_FXP_NAME) {
        fail_reply(*reply);
        return std::nullopt;
    }
    const std::optional<QList<SftpEntry>> names = decode_names(reply->body, 1);
    if (!names || names->isEmpty() || names->first().name.isEmpty()) {
        fail(FileFailure::Cause::BadReply);
        return std::nullopt;
    }
    return names->first().name;
}

std::optional<SftpSession::UploadTarget> SftpSession::upload_target(const QByteArray& path) {
    const std::optional<SftpEntry> entry = attributes(path, false);
    if (!entry) {
        if (failure_.cause != FileFailure::Cause::NoSuchFile)
            return std::nullopt;
        failure_ = {};
        return UploadTarget{path, std::nullopt};
    }
    UploadTarget target{path, entry};
    if (entry->has_type(LINK_TYPE)) {
        // As sftp put does: the file the link leads to is written, and the link stays.
        target.existing = attributes(path, true);
        if (!target.existing) {
            if (failure_.cause == FileFailure::Cause::NoSuchFile)
                failure_ = {FileFailure::Cause::DanglingLink};
            return std::nullopt;
        }
        const std::optional<QByteArray> real = real_path(path);
        if (!real)
            return std::nullopt;
        target.path = *real;
    }
    if (target.existing->has_type(DIRECTORY_TYPE)) {
        fail(FileFailure::Cause::IsFolder);
        return std::nullopt;
    }
    return target;
}

bool SftpSession::may_write(const QByteArray& path) {
    QByteArray payload = path_payload(path);
    put_u32(&payload, SSH_FXF_WRITE);
    put_attributes(&payload, std::nullopt);
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPEN, payload);
    if (!handle)
        return false;
    if (cancelled()) {
        send_later(SSH_FXP_CLOSE, path_payload(*handle));
        fail(FileFailure::Cause::Cancelled);
        return false;
    }
    return close_handle(*handle);
}

std::optional<QByteArray> SftpSession::open_upload(const QByteArray& temporary,
                                                   std::optional<quint32> permissions) {
    QByteArray open_payload = path_payload(temporary);
    put_u32(&open_payload, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL);
    put_attributes(&open_payload, permissions);
    std::optional<QByteArray> handle = open_handle(SSH_FXP_OPEN, open_payload);
    // The server's umask may have taken bits from those asked for at the open. A server that
    // cannot set them still gets the upload.
    if (handle && permissions) {
        QByteArray payload = path_payload(*handle);
        put_attributes(&payload, permissions);
        const FileFailure before = failure_;
        if (!call_for_status(SSH_FXP_FSETSTAT, payload) && !broken_ && !cancelled())
            failure_ = before;
    }
    return handle;
}

bool SftpSession::give_owner(const QByteArray& handle, const SftpEntry& existing) {
    if (!existing.uid || !existing.gid)
        return true; // a server that does not say whose the file is
    const auto owned = [&] {
        const std::optional<Packet> reply = call(SSH_FXP_FSTAT, path_payload(handle));
        if (!reply || reply->type != SSH_FXP_ATTRS)
            return false;
        const std::optional<SftpEntry> now = decode_attributes(reply->body);
        return now && now->uid == existing.uid && now->gid == existing.gid;
    };
    if (owned())
        return true;
    QByteArray payload = path_payload(handle);
    put_u32(&payload, SSH_FILEXFER_ATTR_UIDGID);
    put_u32(&payload, *existing.uid);
    put_u32(&payload, *existing.gid);
    if (!call_for_status(SSH_FXP_FSETSTAT, payload) || !owned())
        return false;
    // A new owner takes the set-id bits away; they were the old file's.
    const quint32 permissions = existing.permissions.value_or(0) & PERMISSION_BITS;
    if ((permissions & SET_ID_BITS) == 0)
        return true;
    QByteArray again = path_payload(handle);
    put_attributes(&again, permissions);
    return call_for_status(SSH_FXP_FSETSTAT, again);
}

bool SftpSession::discard_upload(const QByteArray& temporary, QByteArray* leftover) {
    // Whatever ends the upload early, its file goes: at once while the session is in step, a
    // cancel not waiting for the answer; otherwise by the owner over a new session.
    if (broken_) {
        if (leftover != nullptr)
            *leftover = temporary;
    } else if (cancelled()) {
        send_later(SSH_FXP_REMOVE, path_payload(temporary));
    } else {
        (void)call_for_status(SSH_FXP_REMOVE, path_payload(temporary));
    }
    return false;
}

bool SftpSession::replace(QIODevice& source, const UploadTarget& target, TransferControl* control,
                          QByteArray* leftover) {
    const std::optional<SftpEntry>& existing = target.existing;
    // What the login may not write, sftp put would not write either.
    if (existing && !may_write(target.path)) {
        if (failure_.cause == FileFailure::Cause::Refused)
            failure_ = {FileFailure::Cause::PermissionDenied, failure_.status};
        return false;
    }
    const FileFailure unsafe{FileFailure::Cause::UnsafeReplace, 0, QString::fromUtf8(target.path)};
    const QByteArray temporary = temporary_name(target.path, "part");
    const std::optional<QByteArray> handle = open_upload(
        temporary, existing && existing->permissions
                       ? std::optional<quint32>(*existing->permissions & PERMISSION_BITS)
                       : std::nullopt);
    if (!handle) {
        // Refused, nothing was made; unanswered, the file may be there.
        using enum FileFailure::Cause;
        if (failure_.cause == Cancelled || failure_.cause == TimedOut)
            return discard_upload(temporary, leftover);
        // The folder takes no new files, though the file itself may be written.
        if (existing && (failure_.cause == PermissionDenied || failure_.cause == Refused))
            failure_ = unsafe;
        return false;
    }
    const bool owned = !existing || give_owner(*handle, *existing);
    const bool refused_owner = !owned && !broken_ && !cancelled();
    const bool written = owned && !broken_ && !cancelled() && write_all(*handle, source, control);
    if (!written || cancelled()) {
        // The writes already sent still land; the session stays in step without waiting for
        // their answers, unless a request was cut short.
        if (cancelled())
            send_later(SSH_FXP_CLOSE, path_payload(*handle));
        else if (!broken_)
            (void)close_handle(*handle);
        discard_upload(temporary, leftover);
        if (refused_owner)
            failure_ = unsafe;
        return false;
    }
    if (!close_handle(*handle) || !put_in_place(temporary, target.path, existing.has_value()))
        return discard_upload(temporary, leftover);
    return true;
}

bool SftpSession::write_in_place(QIODevice& source, const UploadTarget& target,
                                 TransferControl* control) {
    QByteArray payload = path_payload(target.path);
    put_u32(&payload, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
    put_attributes(&payload, std::nullopt);
    std::optional<QByteArray> handle;
    {
        // An open left unanswered may still have emptied the file: it is waited for.
        const CancelHeld held(this);
        handle = open_handle(SSH_FXP_OPEN, payload);
    }
    if (handle) {
        const bool written = !broken_ && !cancelled() && write_all(*handle, source, control);
        if (written) {
            // All of it is there: a cancel now is too late.
            const CancelHeld held(this);
            if (close_handle(*handle))
                return true;
        } else if (cancelled()) {
            send_later(SSH_FXP_CLOSE, path_payload(*handle));
        } else if (!broken_) {
            (void)close_handle(*handle);
        }
    } else if (!broken_) {
        return false; // refused: the file is as it was
    }
    const FileFailure under = failure_;
    failure_ = {FileFailure::Cause::CutShort,
                under.status,
                QString::fromUtf8(target.path),
                {},
                under.cause};
    return false;
}

bool SftpSession::upload(QIODevice& source, const QByteArray& path, TransferControl* control,
                         FileFailure* why, QByteArray* leftover, UploadMode mode) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
    const std::optional<UploadTarget> target = upload_target(path);
    if (target && control != nullptr && !source.isSequential())
        control->total.store(source.size() - source.pos(), std::memory_order_relaxed);
    const bool done =
        target && (mode == UploadMode::InPlace ? write_in_place(source, *target, control)
                                               : replace(source, *target, control, leftover));
    // One answer: done carries no failure, and a failure always says why.
    if (done)
        failure_ = {};
    else if (!failure_.failed())
        failure_ = {FileFailure::Cause::Refused};
    return done;
}
