// The stream of requests and replies under every operation of SftpSession: sending, framing
// what arrives, matching replies to the requests awaited, and the failure each end leaves.

#include "ssh/sftp_session.h"
#include "ssh/ssh_connection.h"

#include <cstring>
#include <utility>

using namespace sftp;

namespace {

constexpr int RECEIVE_CHUNK = 256 * 1024;
// Room for one read: the channel's whole window, so that reads go straight to received_.
constexpr int RECEIVE_ROOM = SshChannel::SUBSYSTEM_WINDOW;
// How often a wait that may be interrupted asks whether it should be.
constexpr std::chrono::milliseconds INTERRUPT_SLICE{100};

using Clock = std::chrono::steady_clock;

} // namespace

SftpSession::SftpSession(std::shared_ptr<SshChannel> channel, std::chrono::milliseconds reply_limit)
    : channel_(std::move(channel)), reply_limit_(reply_limit) {
    received_.reserve(RECEIVE_ROOM + RECEIVE_CHUNK);
}

SftpSession::~SftpSession() = default;

bool SftpSession::send_request(QByteArray& packet) {
    finish_packet(packet);
    const WaitLimit limit{stop_, Clock::now() + reply_limit_};
    qsizetype sent = 0;
    if (channel_->send(packet, limit, &sent)) {
        // The version request has no id; its reply is read on its own.
        if (packet.at(4) != static_cast<char>(SSH_FXP_INIT)) {
            awaited_.insert(request_id(packet));
            owed_.insert(request_id(packet));
        }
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

bool SftpSession::read_packet(Packet* packet, const WaitLimit& limit,
                              const std::function<bool()>* interrupted) {
    // The deadline is not moved on by each part of a reply, or a server that sends a byte now and
    // then would keep a request alive for ever. A large reply over a slow link earns time by what
    // it brings instead: a byte a second earns next to nothing.
    WaitLimit waiting = limit;
    const bool bounded = limit.deadline != Clock::time_point::max();
    qint64 arrived = 0; // bytes received during this wait
    for (;;) {
        const Frame frame = frame_packet(QByteArrayView(received_).sliced(received_pos_));
        if (frame.state == Frame::State::Bad) {
            broken_ = true;
            fail(FileFailure::Cause::BadReply);
            return false;
        }
        if (frame.state == Frame::State::Whole) {
            *packet = frame.packet;
            received_pos_ += frame.size;
            return true;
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
        // Asked to, the wait looks up every slice whether it should end early.
        WaitLimit slice = waiting;
        if (interrupted != nullptr)
            slice.deadline = std::min(waiting.deadline, Clock::now() + INTERRUPT_SLICE);
        const std::optional<int> got =
            channel_->receive_into(received_.data() + kept, RECEIVE_ROOM, slice);
        received_.resize(kept + got.value_or(0));
        if (!got && interrupted != nullptr && slice.expired() && !waiting.reached()) {
            if ((*interrupted)())
                return false; // nothing failed: the stream is in step
            continue;
        }
        if (got && *got > 0 && bounded) {
            arrived += *got;
            const auto earned =
                std::min(reply_limit_, std::chrono::milliseconds(arrived * 1000 / SLOWEST_LINK));
            waiting.deadline = limit.deadline + earned;
        }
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
    return read_reply_until(packet, {stop_, Clock::now() + reply_limit_ + allowance});
}

bool SftpSession::read_reply_until(Packet* packet, const WaitLimit& limit,
                                   const std::function<bool()>* interrupted) {
    for (;;) {
        if (!read_packet(packet, limit, interrupted))
            return false;
        const bool owed = owed_.erase(packet->id) > 0;
        if (awaited_.erase(packet->id) > 0)
            return true;
        if (owed)
            continue; // given up by an earlier operation or step
        // A reply to a request already answered or given up is dropped; one to a request that
        // was never sent means the two sides no longer agree.
        if (packet->id == 0 || packet->id > last_id_) {
            broken_ = true;
            fail(FileFailure::Cause::BadReply);
            return false;
        }
    }
}

void SftpSession::abandon_channel() {
    broken_ = true;
    awaited_.clear();
    owed_.clear();
    // The server stops sending once the channel is closed; the owner opens a new session.
    channel_->close();
}

void SftpSession::end_operation() {
    // Dropping the late replies as they come would do while the server still answers; one stuck
    // on a request (sftp-server blocked opening a named pipe) answers nothing after it, and the
    // next operation would wait out its reply limit and fail. A new channel costs a few round
    // trips. This one stays open until its owner drops the session: closed now, it would stop
    // the server reading what it was sent last (a cancelled upload's removal of its file).
    awaited_.clear();
    if (!owed_.empty() && !broken_) {
        owed_.clear();
        broken_ = true;
    }
}

void SftpSession::fail(FileFailure::Cause cause) {
    if (!failure_.failed())
        failure_.cause = cause;
}

void SftpSession::fail_reply(const Packet& reply) {
    // A reply of another kind, or a status without its code, reads as SSH_FX_OK: no status the
    // request could fail with.
    const std::optional<quint32> code =
        reply.type == SSH_FXP_STATUS ? decode_status(reply.body) : std::nullopt;
    const FileFailure status = FileFailure::from_status(code.value_or(SSH_FX_OK));
    if (!status.failed())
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
    if (is_status(*reply, SSH_FX_OK))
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
