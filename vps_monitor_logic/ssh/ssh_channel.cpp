#include "ssh/ssh_channel.h"

#include "ssh/connection_state.h"
#include "ssh/libssh_handles.h"

#include <algorithm>
#include <cstring>

namespace {

// Between two openings of the window a read asks libssh for at most this much. libssh grows the
// window back to 1.2 MB whenever it falls below half that; asking for less never opens it further
// than libssh itself does.
constexpr int READ_AHEAD = 256 * 1024;
// A send passes libssh at most this much at a time.
constexpr int SEND_CHUNK = 64 * 1024;
// libssh reads the socket 4 KiB at a time, one read per call, and a channel shows data only once
// a whole SSH packet (up to 32 KiB) has come. A read goes on taking from the socket while it
// yields bytes, up to this many times, rather than sleeping on the socket between parts of a
// packet that are already there; the bound keeps the lock short for the other users.
constexpr int SOCKET_READS_PER_STEP = 32;
// How long a send that was stopped half-way may go on, to leave the stream whole.
constexpr std::chrono::milliseconds FINISH_AFTER_STOP{200};

} // namespace

SshChannel::SshChannel(std::shared_ptr<SshConnectionState> state, std::unique_ptr<Handle> handle,
                       ReceiveWindow window)
    : state_(std::move(state)), handle_(std::move(handle)), window_(window),
      received_since_top_up_(window.top_up_after) {}

SshChannel::~SshChannel() {
    close();
}

void SshChannel::close() {
    std::lock_guard guard(state_->lock);
    const ssh_channel channel = handle_->raw;
    // Closing the session has already freed every channel of it.
    if (channel != nullptr && !state_->closed) {
        if (ssh_channel_is_open(channel)) {
            if (is_command_)
                end_remote_command(channel);
            ssh_channel_close(channel);
        }
        std::erase(state_->commands, channel);
        ssh_channel_free(channel);
        state_->after_step_locked();
    }
    handle_->raw = nullptr;
}

bool SshChannel::has_output() {
    std::lock_guard guard(state_->lock);
    if (state_->closed || handle_->raw == nullptr)
        return false;
    if (taken_ < pending_.size())
        return true;
    const int waiting = ssh_channel_poll(handle_->raw, 0);
    state_->after_step_locked();
    return waiting > 0;
}

int SshChannel::hand_out_pending(char* dest, int room) {
    const auto count = static_cast<int>(std::min<qsizetype>(room, pending_.size() - taken_));
    std::memcpy(dest, pending_.constData() + taken_, static_cast<size_t>(count));
    taken_ += count;
    return count;
}

// libssh opens the channel's window to the server in full again at every read, whatever it still
// holds unread; read in small pieces, a fast sender (a shell printing without pause) would fill
// its buffer without end, until libssh gives up the buffer and the next call crashes on it. So a
// read that opens the window takes everything libssh holds, and asks for the whole window: asking
// for more than libssh holds also sets the window to that size. What the caller has no room for
// waits in pending_, and libssh reads (and opens the window) again only once the reader has taken
// it all, which keeps a slow reader's server waiting instead. A channel that opens its window only
// now and then (SFTP, whose server sends only what was asked for) reads straight into the
// caller's room in between.
int SshChannel::read_from_libssh_locked(char* dest, int room) {
    const ssh_channel channel = handle_->raw;
    const bool top_up = window_.size > 0 && received_since_top_up_ >= window_.top_up_after;
    int ask = std::min(room, READ_AHEAD);
    if (top_up) {
        const int waiting = ssh_channel_poll(channel, 0);
        if (waiting == SSH_ERROR)
            return READ_FAILED;
        if (waiting == SSH_EOF) // the end, and nothing left
            return READ_END;
        ask = std::max(waiting, window_.size);
    }
    char* into = dest;
    if (ask > room) {
        pending_.resize(ask);
        taken_ = 0;
        into = pending_.data();
    }
    int got = 0;
    for (int reads = 0; reads < SOCKET_READS_PER_STEP; ++reads) {
        const uint64_t before = state_->socket_counter.in_bytes;
        // Unlike ssh_channel_read_nonblocking, this read passes `ask` on to libssh, which opens
        // the window that far when it holds less; it does not wait (time-out 0).
        got = ssh_channel_read_timeout(channel, into, static_cast<uint32_t>(ask), 0, 0);
        if (got < 0) {
            got = READ_FAILED;
            break;
        }
        if (got > 0)
            break;
        if (ssh_channel_is_eof(channel) || !ssh_channel_is_open(channel)) {
            got = READ_END; // everything was read
            break;
        }
        // Nothing more on the socket for now: the caller sleeps until there is.
        if (state_->socket_counter.in_bytes == before)
            break;
    }
    if (window_.size > 0)
        received_since_top_up_ = (top_up ? 0 : received_since_top_up_) + std::max(got, 0);
    if (into != dest) {
        pending_.resize(std::max(got, 0)); // keeps the allocation for the next time
        if (got > 0)
            got = hand_out_pending(dest, room);
    }
    return got;
}

int SshChannel::read_locked(char* dest, int room, uint64_t* progress_seen) {
    if (state_->closed || handle_->raw == nullptr || room <= 0)
        return READ_FAILED;
    const int got = taken_ < pending_.size() ? hand_out_pending(dest, room)
                                             : read_from_libssh_locked(dest, room);
    state_->after_step_locked();
    *progress_seen = state_->progress_ticks;
    return state_->closed ? READ_FAILED : got;
}

int SshChannel::read(char* dest, int room, Wait wait, WaitLimit limit) {
    for (;;) {
        if (limit.reached())
            return READ_FAILED;
        uint64_t progress_seen = 0;
        int got = 0;
        {
            std::lock_guard guard(state_->lock);
            got = read_locked(dest, room, &progress_seen);
        }
        if (got != 0 || wait == Wait::no)
            return got;
        if (!state_->wait_for_server(progress_seen))
            return READ_FAILED;
    }
}

std::optional<QByteArray> SshChannel::receive(int max_bytes) {
    QByteArray data(std::max(max_bytes, 0), Qt::Uninitialized);
    const int got = read(data.data(), max_bytes, Wait::no);
    if (got < 0)
        return std::nullopt;
    data.resize(got);
    return data;
}

std::optional<int> SshChannel::receive_into(char* dest, int max_bytes, WaitLimit limit) {
    const int got = read(dest, max_bytes, Wait::for_output, limit);
    if (got <= 0)
        return std::nullopt;
    return got;
}

bool SshChannel::send(const QByteArray& data, WaitLimit limit, qsizetype* sent) {
    qsizetype done = 0;
    std::optional<Clock::time_point> stop_seen;
    // The deadline is for a server that takes nothing: each part it takes moves it on.
    const bool has_deadline = limit.deadline != Clock::time_point::max();
    const Clock::duration patience =
        has_deadline ? limit.deadline - Clock::now() : Clock::duration();
    qsizetype done_at_deadline = 0;
    // Stopped before its first byte, the data is not sent at all; once a part is out, the rest
    // gets a moment to follow, so that the stream the server reads stays whole.
    const auto stopping = [&] {
        if (has_deadline && done > done_at_deadline) {
            done_at_deadline = done;
            limit.deadline = Clock::now() + patience;
        }
        if (!limit.reached())
            return false;
        if (done == 0)
            return true;
        const auto now = Clock::now();
        if (!stop_seen)
            stop_seen = now;
        return now - *stop_seen >= FINISH_AFTER_STOP;
    };
    const bool ok = state_->run_steps(
        [&] {
            const ssh_channel channel = handle_->raw;
            if (channel == nullptr)
                return Step::failed;
            while (done < data.size()) {
                const auto left =
                    static_cast<uint32_t>(std::min<qsizetype>(data.size() - done, SEND_CHUNK));
                const int written = ssh_channel_write(channel, data.constData() + done, left);
                if (written < 0)
                    return Step::failed;
                if (written == 0)
                    return Step::again; // the server's window is full; wait for it to open
                done += written;
            }
            return Step::done;
        },
        stopping);
    if (sent != nullptr)
        *sent = done;
    return ok;
}

std::optional<qsizetype> SshChannel::send_some(const char* data, qsizetype size) {
    std::lock_guard guard(state_->lock);
    if (state_->closed || handle_->raw == nullptr)
        return std::nullopt;
    const auto part = static_cast<uint32_t>(std::min<qsizetype>(size, SEND_CHUNK));
    const int written = part == 0 ? 0 : ssh_channel_write(handle_->raw, data, part);
    state_->after_step_locked();
    if (written < 0 || state_->closed)
        return std::nullopt;
    return qsizetype(written);
}

bool SshChannel::set_terminal_size(TerminalSize size) {
    std::lock_guard guard(state_->lock);
    if (state_->closed || handle_->raw == nullptr || size.columns <= 0 || size.rows <= 0)
        return false;
    const int rc = ssh_channel_change_pty_size(handle_->raw, size.columns, size.rows);
    state_->after_step_locked();
    return rc == SSH_OK && !state_->closed;
}

bool SshChannel::at_end() {
    std::lock_guard guard(state_->lock);
    if (state_->closed || handle_->raw == nullptr)
        return true;
    return taken_ >= pending_.size() && ssh_channel_is_eof(handle_->raw) &&
           ssh_channel_poll(handle_->raw, 0) <= 0;
}
