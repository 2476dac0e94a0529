/*
 * Lets several callers share one libssh session without waiting inside the library. After a step
 * under the lock, after_step_locked turns newly read bytes or a dead session into a change of
 * progress_ticks, and a caller that must wait passes the count it saw to wait_for_server. There
 * one caller polls the socket and the wake pipe while the others sleep on the condition variable.
 * A loss, whether a dead session or an unanswered probe, goes through mark_closed_locked, which
 * wakes them.
 */
#include "ssh/connection_state.h"

#include <poll.h>

Step step_of(int rc) {
    if (rc == SSH_OK)
        return Step::done;
    if (rc == SSH_AGAIN)
        return Step::again;
    return Step::failed;
}

QString session_error(ssh_session session) {
    return QString::fromUtf8(ssh_get_error(session));
}

void end_remote_command(ssh_channel channel) {
    if (ssh_channel_is_open(channel) && !ssh_channel_is_eof(channel))
        ssh_channel_request_send_signal(channel, "TERM");
}

SshConnectionState::~SshConnectionState() {
    if (session && !closed)
        ssh_disconnect(session.get());
}

void SshConnectionState::mark_closed_locked() {
    closed = true;
    // Stored before the wake-up, because woken waiters read this flag without the lock.
    closed_flag.store(true, std::memory_order_release);
    wake_waiters_locked();
}

void SshConnectionState::mark_lost_locked(const QString& reason) {
    // The first reason stands; a later loss neither replaces it nor disconnects again.
    if (closed)
        return;
    lost_reason = reason;
    ssh_silent_disconnect(session.get());
    mark_closed_locked();
}

void SshConnectionState::wake_waiters_locked() {
    bool sleeper_to_wake = false;
    {
        std::lock_guard guard(wait_mutex);
        ++progress_ticks;
        sleeper_to_wake = someone_on_socket;
    }
    wait_cv.notify_all();
    if (sleeper_to_wake)
        wake_pipe.wake();
}

void SshConnectionState::after_step_locked() {
    if (closed)
        return;
    if (socket_counter.in_bytes != seen_in_bytes) {
        seen_in_bytes = socket_counter.in_bytes;
        last_heard = Clock::now();
        probe_outstanding = false;
        // These bytes have left the socket and may belong to another caller's channel, so its poll
        // would not report them.
        wake_waiters_locked();
    }
    if (!ssh_is_connected(session.get())) {
        QString reason = session_error(session.get());
        mark_lost_locked(reason.isEmpty() ? QStringLiteral("Connection lost")
                                          : QStringLiteral("Connection lost: ") + reason);
    }
}

void SshConnectionState::keep_alive_locked() {
    const auto now = Clock::now();
    // The probe gets what remains of the limit: with probe_after 10 s and give_up_after 30 s, 20 s
    // from its sending.
    if (probe_outstanding && now - probe_sent >= params.give_up_after - params.probe_after) {
        mark_lost_locked(QStringLiteral("Connection lost: the server stopped answering"));
        return;
    }
    const bool quiet = now - last_heard >= params.probe_after;
    const bool keepalive_due = now - last_keepalive >= params.keepalive_interval;
    if ((quiet && !probe_outstanding) || keepalive_due) {
        // The probe counts as outstanding before it is sent: the server's answer may be read
        // during the send itself, and must then clear the flag rather than be overwritten.
        if (quiet && !probe_outstanding) {
            probe_outstanding = true;
            probe_sent = now;
        }
        last_keepalive = now;
        send_keepalive_locked();
    }
}

void SshConnectionState::flush_locked(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd writable{fd, POLLOUT, 0};
        // Time left is cut to whole milliseconds, so under 1 ms counts as none.
        if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) <= 0)
            return;
        if (ssh_blocking_flush(session.get(), 0) == SSH_ERROR)
            return;
    }
}

void SshConnectionState::send_keepalive_locked() {
    // libssh remembers an unanswered global request and skips sending while it does; a second
    // call then sends. The counter tells whether a packet went out.
    const uint64_t before = socket_counter.out_bytes;
    ssh_send_keepalive(session.get());
    if (socket_counter.out_bytes == before)
        ssh_send_keepalive(session.get());
    after_step_locked();
}

bool SshConnectionState::wait_for_server(uint64_t progress_seen) {
    short events = POLLIN;
    {
        std::lock_guard guard(lock);
        if (closed)
            return false;
        keep_alive_locked();
        // Sending the keep-alive also runs after_step_locked, which may have closed the
        // connection.
        if (closed)
            return false;
        // Asked for only with output pending; an idle socket is usually writable and would end
        // each poll at once.
        if (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING)
            events |= POLLOUT;
    }
    waits.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock wait_guard(wait_mutex);
    // Progress since the caller's step may be its reply, so it retries without sleeping.
    if (progress_ticks != progress_seen)
        return !is_closed();
    if (someone_on_socket) {
        wait_cv.wait_for(wait_guard, POLL_SLICE, [&] { return progress_ticks != progress_seen; });
        return !is_closed();
    }
    someone_on_socket = true;
    // Released for the poll, so that wake_waiters_locked can see the sleeper and write to the
    // pipe.
    wait_guard.unlock();
    pollfd fds[2] = {{fd, events, 0}, {wake_pipe.read_end(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(POLL_SLICE.count()));
    if (fds[1].revents & POLLIN)
        wake_pipe.drain();
    wait_guard.lock();
    someone_on_socket = false;
    // Counted even after a time-out, so that the others return, retry their steps, and one can
    // take over the socket.
    ++progress_ticks;
    wait_guard.unlock();
    wait_cv.notify_all();
    return !is_closed();
}
