#pragma once

#include "transfer_control.h"

#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cstddef>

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

inline bool is_cancelled(const TransferControl* control) {
    return control != nullptr && control->is_cancelled();
}

} // namespace sftp
