// Reading whole files: the pipelined read, and the read into memory and into a local file built
// on it.

#include "ssh/sftp_pipeline.h"
#include "ssh/sftp_session.h"

#include <QIODevice>
#include <algorithm>
#include <deque>
#include <limits>
#include <map>

using namespace sftp;

namespace {

// A stated size is taken as a hint for the buffer of a read into memory, up to this much.
constexpr quint64 MAX_RESERVE = 256 * 1024 * 1024;
// Replies in a row that carry no data before a read gives up: no server we know sends one.
constexpr int MAX_EMPTY_REPLIES = 2 * static_cast<int>(MAX_IN_FLIGHT);

} // namespace

// Reads the file behind a handle with several requests outstanding and hands its bytes to the
// sink in order. A short reply is asked again for its missing part. A cancel gives the channel
// up: waiting for the data still on its way would hold the next operation for as long as it
// takes to arrive over a slow link, where a new session costs a few round trips.
class SftpSession::PipelinedRead {
  public:
    PipelinedRead(SftpSession& session, const QByteArray& handle, std::optional<quint64> size,
                  const DataSink& sink, TransferControl* control)
        : session_(session), handle_(handle), sink_(sink), control_(control),
          sized_(size && *size > 0), end_(sized_ ? *size : std::numeric_limits<quint64>::max()) {}
    // However the read ends, the replies still owed are not taken for those of later requests.
    ~PipelinedRead() { session_.give_up(in_flight_); }
    PipelinedRead(const PipelinedRead&) = delete;
    PipelinedRead& operator=(const PipelinedRead&) = delete;

    bool run() {
        for (;;) {
            if (is_cancelled(control_) || !send_reads())
                return stop_reading();
            if (in_flight_.empty())
                return finish();
            Packet reply;
            if (!session_.read_reply(&reply))
                return stop_reading();
            if (!take_reply(reply))
                return false;
        }
    }

  private:
    struct Request {
        quint64 offset;
        quint32 length;
        InFlightBound::Clock::time_point sent{};
    };

    bool room() const {
        return in_flight_.size() + early_.size() < MAX_IN_FLIGHT &&
               asked_ + early_bytes_ + session_.read_length_ <= bound_.bytes();
    }

    bool send_read(Request request) {
        request.sent = InFlightBound::Clock::now();
        const quint32 id = session_.next_id();
        QByteArray packet = start_packet(SSH_FXP_READ, id, handle_.size() + 16);
        put_string(&packet, handle_);
        put_u64(&packet, request.offset);
        put_u32(&packet, request.length);
        in_flight_.emplace(id, request);
        asked_ += request.length;
        return session_.send_request(packet);
    }

    // Asks again for what came short, then for new ranges, as far as there is room.
    bool send_reads() {
        while (room() && !retries_.empty()) {
            if (!send_read(retries_.front()))
                return false;
            retries_.pop_front();
        }
        while (room() && !at_end_ && next_offset_ < end_) {
            const auto length =
                static_cast<quint32>(std::min<quint64>(session_.read_length_, end_ - next_offset_));
            if (!send_read({next_offset_, length}))
                return false;
            next_offset_ += length;
        }
        return true;
    }

    // Whatever ends a cancelled read, the channel goes with it.
    bool stop_reading() {
        if (is_cancelled(control_)) {
            session_.fail(FileFailure::Cause::Cancelled);
            session_.abandon_channel();
        }
        return false;
    }

    // Nothing more was asked for: every byte up to the end has come, or a gap stayed.
    bool finish() {
        if (!early_.empty() || (sized_ && delivered_ != end_)) {
            session_.fail(FileFailure::Cause::BadReply);
            return false;
        }
        // A file read to its end without a stated size is now known to be this long.
        if (control_ != nullptr && !sized_)
            control_->total.store(static_cast<qint64>(delivered_), std::memory_order_relaxed);
        return true;
    }

    // False when the read fails here; true when it goes on.
    bool take_reply(const Packet& reply) {
        const auto found = in_flight_.find(reply.id);
        if (found == in_flight_.end()) {
            session_.broken_ = true;
            session_.fail(FileFailure::Cause::BadReply);
            return false;
        }
        const Request request = found->second;
        in_flight_.erase(found);
        asked_ -= request.length;
        answered_ += static_cast<quint64>(reply.body.size());
        bound_.answered(request.sent, InFlightBound::Clock::now(), answered_);
        if (reply.type == SSH_FXP_STATUS)
            return take_end(reply);
        if (reply.type != SSH_FXP_DATA) {
            session_.fail_reply(reply);
            return false;
        }
        const std::optional<QByteArrayView> data = decode_data(reply.body);
        if (!data || static_cast<quint64>(data->size()) > request.length) {
            session_.fail(FileFailure::Cause::BadReply);
            return false;
        }
        return take_data(request, *data);
    }

    bool take_end(const Packet& reply) {
        if (!is_status(reply, SSH_FX_EOF)) {
            session_.fail_reply(reply);
            return false;
        }
        // A file that ends before its stated size is not whole. Without one, nothing is at or
        // after this offset; later requests end the same way.
        if (sized_) {
            session_.fail(FileFailure::Cause::Incomplete);
            return false;
        }
        at_end_ = true;
        return true;
    }

    bool take_data(const Request& request, QByteArrayView data) {
        // No data is no end: only the end-of-file status ends a file. The range is asked again,
        // a bounded number of times.
        if (data.isEmpty()) {
            if (++empty_replies_ > MAX_EMPTY_REPLIES) {
                session_.fail(FileFailure::Cause::Incomplete);
                return false;
            }
            retries_.push_back(request);
            return true;
        }
        empty_replies_ = 0;
        const auto got = static_cast<quint32>(data.size());
        if (got < request.length)
            retries_.push_back({request.offset + got, request.length - got});
        // Replies come in order from every server we know; the data then goes to the sink
        // straight from the receive buffer.
        if (request.offset == delivered_) {
            if (!deliver(data))
                return false;
        } else if (early_.emplace(request.offset, data.toByteArray()).second) {
            early_bytes_ += got;
        }
        return deliver_early();
    }

    // Hands on what came ahead of a gap, once the gap is filled.
    bool deliver_early() {
        while (!early_.empty() && early_.begin()->first <= delivered_) {
            auto first = early_.begin();
            const quint64 skip = delivered_ - first->first;
            early_bytes_ -= static_cast<quint64>(first->second.size());
            if (skip < static_cast<quint64>(first->second.size()) &&
                !deliver(QByteArrayView(first->second).sliced(static_cast<qsizetype>(skip))))
                return false;
            early_.erase(first);
        }
        return true;
    }

    bool deliver(QByteArrayView piece) {
        if (!sink_(piece))
            return false;
        delivered_ += static_cast<quint64>(piece.size());
        if (control_ != nullptr)
            control_->done.store(static_cast<qint64>(delivered_), std::memory_order_relaxed);
        return true;
    }

    SftpSession& session_;
    const QByteArray& handle_;
    const DataSink& sink_;
    TransferControl* const control_;
    // Nothing is asked for past the stated size, so a server cannot make the file longer.
    const bool sized_;
    const quint64 end_;
    std::map<quint32, Request> in_flight_;
    std::deque<Request> retries_;
    // Bytes that arrived ahead of a gap; they count against what may be in flight, so that a
    // reply that never comes holds back new requests rather than letting this grow.
    std::map<quint64, QByteArray> early_;
    quint64 early_bytes_ = 0;
    quint64 next_offset_ = 0; // next new request
    quint64 delivered_ = 0;   // bytes already given to the sink
    quint64 asked_ = 0;       // bytes asked for and not yet answered
    quint64 answered_ = 0;    // bytes of the replies so far
    InFlightBound bound_;
    bool at_end_ = false;   // the server said end of file (only without a stated size)
    int empty_replies_ = 0; // in a row
};

bool SftpSession::read_all(const QByteArray& handle, std::optional<quint64> size,
                           const DataSink& sink, TransferControl* control) {
    PipelinedRead read(*this, handle, size, sink, control);
    return read.run();
}

std::optional<QByteArray> SftpSession::open_regular_file(const QByteArray& path) {
    const std::optional<SftpEntry> target = attributes(path, true);
    if (!target)
        return std::nullopt;
    if (target->permissions && !target->has_type(REGULAR_TYPE)) {
        fail(FileFailure::Cause::NotRegularFile);
        return std::nullopt;
    }
    QByteArray open_payload = path_payload(path);
    put_u32(&open_payload, SSH_FXF_READ);
    put_u32(&open_payload, 0); // no attributes
    return open_handle(SSH_FXP_OPEN, open_payload);
}

bool SftpSession::still_as_read(const QByteArray& handle, const std::optional<SftpEntry>& before) {
    if (!before)
        return true;
    const std::optional<SftpEntry> after = handle_attributes(handle);
    if (!after)
        return !failure_.failed() && !broken_; // the server does not say
    if (same_version(*before, *after))
        return true;
    fail(FileFailure::Cause::Changed);
    return false;
}

std::optional<QByteArray> SftpSession::read_file(const QByteArray& path, qint64 max_bytes,
                                                 bool* too_large, TransferControl* control,
                                                 FileFailure* why) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
    if (too_large != nullptr)
        *too_large = false;
    const std::optional<QByteArray> handle = open_regular_file(path);
    if (!handle)
        return std::nullopt;
    QByteArray content;
    bool over = false;
    // Growing a large buffer piece by piece costs more than the transfer; the size the server
    // states is taken as a hint, bounded so that a false one cannot claim much memory. A file
    // that says it is too large is not read at all; one that grows past the limit (a device,
    // a lying server) is given up there.
    const std::optional<SftpEntry> before = handle_attributes(*handle);
    const std::optional<quint64> size = stated_size(before);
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
    const bool read = !over && !broken_ && read_all(*handle, size, keep, control) &&
                      still_as_read(*handle, before);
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
    const std::optional<QByteArray> handle = open_regular_file(path);
    if (!handle)
        return false;
    const std::optional<SftpEntry> before = handle_attributes(*handle);
    const std::optional<quint64> size = stated_size(before);
    if (control != nullptr && size && *size > 0)
        control->total.store(static_cast<qint64>(*size), std::memory_order_relaxed);
    const auto write = [this, &sink](QByteArrayView piece) {
        if (sink.write(piece.data(), piece.size()) == piece.size())
            return true;
        fail(FileFailure::Cause::LocalWrite);
        return false;
    };
    const bool read =
        !broken_ && read_all(*handle, size, write, control) && still_as_read(*handle, before);
    return close_handle(*handle) && read;
}
