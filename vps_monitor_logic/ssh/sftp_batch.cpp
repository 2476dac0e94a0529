// Many files in one operation: the files and requests in flight across them (sftp_batch.h).

#include "ssh/sftp_batch.h"

#include <algorithm>

using namespace sftp;

namespace {

// Files under way, for each one the server may hold open.
constexpr size_t FILES_ALIVE_PER_HANDLE = 4;

} // namespace

SftpSession::Batch::Batch(SftpSession& session, const NextFile& next, const FileFinished& finished)
    : session_(session), next_(next), finished_(finished),
      files_alive_(FILES_ALIVE_PER_HANDLE * session.batch_open_files_) {}

SftpSession::Batch::~Batch() {
    // Replies still owed are dropped when they come; the operation's end gives the session up
    // when any are.
    session_.give_up(in_flight_);
}

bool SftpSession::Batch::run() {
    std::optional<WaitLimit> waiting;
    const std::function<bool()> interrupted = [this] { return any_cancelled(); };
    for (;;) {
        if (!drop_cancelled() || !start_files())
            return broke();
        for (const auto& file : files_)
            if (!file->reported && !advance(*file))
                return broke();
        forget_finished();
        const bool live = std::any_of(files_.begin(), files_.end(),
                                      [](const auto& file) { return !file->reported; });
        // Once every file has its answer, what is still owed is cleaning up. Closes and
        // removals come at once and are waited for, so that the session stays in step and no
        // temporary outlives the batch; data still on its way after a cancel is not waited
        // for (the server carries out what it was sent all the same).
        if (!live && exhausted_ && (in_flight_.empty() || bytes_in_flight_ > 0))
            return true;
        if (in_flight_.empty()) {
            // Every file under way waits for a reply; none can be missing one.
            session_.broken_ = true;
            session_.fail(FileFailure::Cause::BadReply);
            return broke();
        }
        // The reply limit runs from when the wait began, whatever the cancels looked at meanwhile.
        if (!waiting)
            waiting = WaitLimit{nullptr, Clock::now() + session_.reply_limit_ + allowance()};
        Packet reply;
        if (!session_.read_reply_until(&reply, *waiting, &interrupted)) {
            if (session_.broken_)
                return broke();
            continue; // a cancel came
        }
        waiting.reset();
        if (!take(reply))
            return broke();
    }
}

bool SftpSession::Batch::any_cancelled() const {
    return std::any_of(files_.begin(), files_.end(), [this](const auto& file) {
        return !file->reported && is_cancelled(file->item.control) && stoppable(*file);
    });
}

bool SftpSession::Batch::drop_cancelled() {
    for (const auto& file : files_)
        if (!file->reported && is_cancelled(file->item.control) && stoppable(*file) &&
            !fail_file(*file, {FileFailure::Cause::Cancelled}))
            return false;
    return true;
}

bool SftpSession::Batch::start_files() {
    const auto handles = [this] {
        return static_cast<quint32>(std::count_if(
            files_.begin(), files_.end(), [](const auto& file) { return file->holds_handle; }));
    };
    while (!exhausted_ && files_.size() < files_alive_ && handles() < session_.batch_open_files_ &&
           in_flight_.size() < MOST_REQUESTS) {
        std::optional<BatchFile> item = next_();
        if (!item) {
            exhausted_ = true;
            break;
        }
        files_.push_back(make_file(std::move(*item)));
        File& file = *files_.back();
        if (is_cancelled(file.item.control))
            report(file, {FileFailure::Cause::Cancelled});
        else if (!begin(file))
            return false;
    }
    return true;
}

bool SftpSession::Batch::take(const Packet& reply) {
    const auto found = in_flight_.find(reply.id);
    if (found == in_flight_.end()) {
        session_.broken_ = true;
        session_.fail(FileFailure::Cause::BadReply);
        return false;
    }
    const Request request = found->second;
    in_flight_.erase(found);
    File& file = *request.file;
    --file.outstanding;
    bytes_in_flight_ -= request.length;
    if (request.type == SSH_FXP_READ || request.type == SSH_FXP_WRITE) {
        answered_ += request.length;
        bound_.answered(request.sent, Clock::now(), answered_);
    }
    // A refused OPEN holds nothing on the server.
    if (request.type == SSH_FXP_OPEN && reply.type != SSH_FXP_HANDLE)
        file.holds_handle = false;
    if (!file.reported)
        return take_reply(file, request, reply);
    if (request.type == SSH_FXP_OPEN && reply.type == SSH_FXP_HANDLE) {
        const std::optional<QByteArray> handle = decode_handle(reply.body);
        if (!handle) {
            session_.broken_ = true;
            session_.fail(FileFailure::Cause::BadReply);
            return false;
        }
        return handle_after_end(file, *handle);
    }
    return true;
}

void SftpSession::Batch::forget_finished() {
    std::erase_if(files_,
                  [](const auto& file) { return file->reported && file->outstanding == 0; });
}

bool SftpSession::Batch::broke() {
    // The session's failure (the channel, the reply limit, a reply out of step) is every
    // unfinished file's.
    const FileFailure why =
        session_.failure_.failed() ? session_.failure_ : FileFailure{FileFailure::Cause::BadReply};
    for (const auto& file : files_) {
        if (file->reported)
            continue;
        (void)abandon(*file);
        report(*file, why);
    }
    return false;
}

QByteArray SftpSession::Batch::begin_request(quint8 type, qsizetype room, quint32* id) {
    *id = session_.next_id();
    return start_packet(type, *id, room);
}

bool SftpSession::Batch::send(File& file, QByteArray& packet, quint32 id, Request request) {
    if (session_.broken_) {
        session_.fail(FileFailure::Cause::ConnectionLost);
        return false;
    }
    request.file = &file;
    request.sent = Clock::now();
    if (!session_.send_request(packet))
        return false;
    in_flight_.emplace(id, request);
    ++file.outstanding;
    bytes_in_flight_ += request.length;
    return true;
}

bool SftpSession::Batch::send_simple(File& file, quint8 type, const QByteArray& payload) {
    quint32 id = 0;
    QByteArray packet = begin_request(type, payload.size(), &id);
    packet.append(payload);
    return send(file, packet, id, {nullptr, type});
}

bool SftpSession::Batch::room(quint32 bytes) const {
    return in_flight_.size() < MOST_REQUESTS && bytes_in_flight_ + bytes <= bound_.bytes();
}

void SftpSession::Batch::report(File& file, const FileFailure& failure) {
    if (file.reported)
        return;
    file.reported = true;
    finished_(file.item, failure);
}

bool SftpSession::Batch::fail_file(File& file, const FileFailure& failure) {
    if (file.reported)
        return true;
    const bool ok = abandon(file);
    report(file, failure);
    return ok;
}

FileFailure SftpSession::Batch::failure_of(const Packet& reply) {
    const std::optional<quint32> code =
        reply.type == SSH_FXP_STATUS ? decode_status(reply.body) : std::nullopt;
    const FileFailure status = FileFailure::from_status(code.value_or(SSH_FX_OK));
    return status.failed() ? status : FileFailure{FileFailure::Cause::BadReply};
}

void SftpSession::Batch::add_done(File& file, quint64 bytes) {
    if (file.item.control != nullptr)
        file.item.control->done.fetch_add(static_cast<qint64>(bytes), std::memory_order_relaxed);
}
