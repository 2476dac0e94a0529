#pragma once

#include "ssh/sftp_wire.h"
#include "transfer_control.h"

#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>

// What the pipelined read and write of SftpSession share.
namespace sftp {

// Requests in flight, bounded in count, and in bytes by an InFlightBound.
constexpr size_t MAX_IN_FLIGHT = 64;

// How many bytes a transfer keeps in flight: enough to keep the link busy for a round trip, and
// no more than a stated bound. It starts at 4 MiB, which fills a loopback or nearby link, and
// grows (doubling at most, up to MOST) while the rate the transfer reaches, times the shortest
// round trip a request has taken, says the link holds more than half of what is in flight: a
// distant server needs rate x round trip in flight to be kept busy. A link limited by anything
// else (its bandwidth, the server's disk) keeps the rate down, and the bound stays where it is,
// so that a transfer never queues more ahead of a poll's answer than the link needs. The bytes
// bound what a cancelled or failed read leaves on its way, and what the server may send ahead of
// a gap in its replies.
class InFlightBound {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr quint64 FIRST = 4 * 1024 * 1024;
    static constexpr quint64 MOST = 16 * 1024 * 1024;

    [[nodiscard]] quint64 bytes() const { return bytes_; }

    // A reply came at `now` to a request sent at `sent`; `done` bytes of the transfer have been
    // answered so far.
    void answered(Clock::time_point sent, Clock::time_point now, quint64 done) {
        shortest_trip_ = std::min(shortest_trip_, now - sent);
        if (!sampling_) {
            sampling_ = true;
            sample_start_ = now;
            sample_done_ = done;
            return;
        }
        // The rate is taken over a whole window's worth of replies, so that one burst of them
        // says little.
        if (done - sample_done_ < bytes_)
            return;
        const double seconds = std::chrono::duration<double>(now - sample_start_).count();
        const double trip = std::chrono::duration<double>(shortest_trip_).count();
        if (seconds > 0) {
            const double rate = static_cast<double>(done - sample_done_) / seconds;
            const double wanted = 2 * rate * trip;
            if (wanted > static_cast<double>(bytes_))
                bytes_ = std::min({MOST, 2 * bytes_, static_cast<quint64>(wanted)});
        }
        sample_start_ = now;
        sample_done_ = done;
    }

  private:
    quint64 bytes_ = FIRST;
    Clock::duration shortest_trip_ = Clock::duration::max();
    bool sampling_ = false;
    Clock::time_point sample_start_;
    quint64 sample_done_ = 0;
};

// The size the server states for an open file, when it is one a file can have: a size past
// what qint64 holds is no file's, and is taken as unknown (the file is then read to its end).
inline std::optional<quint64> stated_size(const std::optional<SftpEntry>& attributes) {
    if (!attributes || !attributes->size ||
        *attributes->size > static_cast<quint64>(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return attributes->size;
}

// Whether the file after the last read is the one that was opened, as far as its size and time
// tell. A file that grew was appended to (a log), and what was read is what it held when it
// opened. One that shrank, or kept its size under a new time, was rewritten: what was read may
// be part old and part new. A size of 0 is a generated file (/proc), whose time says nothing.
inline bool same_version(const SftpEntry& before, const SftpEntry& after) {
    if (!before.size || !after.size || *before.size == 0)
        return true;
    // A file that grew may have been appended to, or rewritten in place with more: the two look
    // alike, and the second leaves part old, part new. Only the same size and time is one version.
    return *after.size == *before.size && before.modify_time == after.modify_time;
}

inline bool is_cancelled(const TransferControl* control) {
    return control != nullptr && control->is_cancelled();
}

} // namespace sftp
