// Writing files: the pipelined write, and the upload that writes beside the file and then puts
// the new one in its place.

#include "ssh/sftp_pipeline.h"
#include "ssh/sftp_session.h"

#include <QIODevice>
#include <QRandomGenerator>
#include <QtEndian>
#include <algorithm>
#include <map>

using namespace sftp;

namespace {

// The part of a name that an upload's new file keeps, leaving room for its marks within the
// 255 bytes that file systems allow a name.
constexpr qsizetype TEMPORARY_NAME_KEEPS = 200;

constexpr quint32 TYPE_BITS = 0170000;
constexpr quint32 DIRECTORY_TYPE = 0040000;
constexpr quint32 PERMISSION_BITS = 07777;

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
    const std::optional<quint32> permissions =
        existing && existing->permissions
            ? std::optional<quint32>(*existing->permissions & PERMISSION_BITS)
            : std::nullopt;
    const QByteArray temporary = temporary_name(path, "part");
    const std::optional<QByteArray> handle = open_upload(temporary, permissions);
    if (!handle)
        // Refused, nothing was made; unanswered, the file may be there.
        return failure_.cause == FileFailure::Cause::Cancelled ||
                       failure_.cause == FileFailure::Cause::TimedOut
                   ? discard_upload(temporary, leftover)
                   : false;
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
        return discard_upload(temporary, leftover);
    }
    if (!close_handle(*handle) || !put_in_place(temporary, path, existing.has_value()))
        return discard_upload(temporary, leftover);
    return true;
}
