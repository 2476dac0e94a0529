#pragma once

#include "ssh/libssh_handles.h"
#include "ssh/ssh_connection.h"
#include "wake_pipe.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

using Clock = std::chrono::steady_clock;

// Longest single sleep of a waiting call; bounds how late it notices a closed connection or a
// caller's stop flag.
inline constexpr std::chrono::milliseconds POLL_SLICE{100};

// What one non-blocking step under the connection's lock came to.
enum class Step { done, again, failed };

// A libssh call's return code as a step.
Step step_of(int rc);

// libssh's last error on the session, as text (empty when it has none).
QString session_error(ssh_session session);

// Without a terminal, OpenSSH leaves a command running when its channel or the connection
// closes; a command given up before its end gets a TERM signal, which reaches its whole process
// group, so that abandoned commands do not pile up on the server. Servers that do not take
// signals ignore the request.
void end_remote_command(ssh_channel channel);

// Everything one connection shares between its users and its channels. The session is freed
// when the last channel and the connection object are gone.
struct SshConnectionState {
    SshParams params;
    SessionPtr session;
    socket_t fd = SSH_INVALID_SOCKET;

    // Lock order (docs/threads.md): SftpSession's operation lock, then `lock`, then `wait_mutex`;
    // `wait_mutex` is never held while `lock` is taken.
    //
    // Guards every libssh call on the session and its channels (an SshChannel's handle and its
    // pending output included), and the fields below it. Held for one non-blocking step, never
    // across a wait for the server; close() holds it for at most FLUSH_BEFORE_CLOSE.
    std::mutex lock;
    bool closed = false;
    std::optional<QString> lost_reason;
    ssh_counter_struct socket_counter{};
    std::optional<QString> host_key_warning; // set once by open(), read-only afterwards
    // Exec'd commands whose channels are open, ended on the server when the connection closes.
    std::vector<ssh_channel> commands;
    uint64_t seen_in_bytes = 0;
    Clock::time_point last_heard;
    Clock::time_point last_keepalive;
    Clock::time_point probe_sent;
    bool probe_outstanding = false;

    // Only one waiter sleeps on the socket at a time; the others wait on wait_cv for its news.
    // Guards `someone_on_socket` and every change of `progress_ticks`; taken after `lock` or
    // alone, and held only for a few instructions (never across the sleep on the socket).
    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    bool someone_on_socket = false;
    // Counts progress: data taken from the socket, a sleeper waking, the close. A caller notes it
    // at the end of its step and waits only while it has not changed, so no wake-up falls in
    // between. Changed under wait_mutex; atomic so that a step can note it under `lock` alone.
    std::atomic<uint64_t> progress_ticks{0};
    // Wakes the one waiter sleeping on the socket (`someone_on_socket`) when the connection
    // closes or another user made progress. Written under `lock`, drained by the sleeper.
    WakePipe wake_pipe;
    // `closed`, readable without `lock`: set once, under it.
    std::atomic<bool> closed_flag{false};
    // How often a caller came to wait for the server; for the benchmarks.
    std::atomic<quint64> waits{0};

    SshConnectionState() = default;
    ~SshConnectionState();
    SshConnectionState(const SshConnectionState&) = delete;
    SshConnectionState& operator=(const SshConnectionState&) = delete;

    [[nodiscard]] bool is_closed() const { return closed_flag.load(std::memory_order_acquire); }

    void mark_closed_locked();
    // Gives the connection up for `reason` (kept for lost_reason()), without a goodbye.
    void mark_lost_locked(const QString& reason);
    void wake_waiters_locked();
    // After every step under the lock: note what arrived and whether the session still lives.
    void after_step_locked();
    // Keep-alive on its interval, and a probe that the server must answer when it has been quiet
    // while someone waits; no answer to the probe in time gives the connection up.
    void keep_alive_locked();
    // libssh writes a packet only once a poll has found the socket writable, so what was sent
    // last waits in its buffer. Before the socket closes, that is written out, waiting at most
    // `limit` for the socket.
    void flush_locked(std::chrono::milliseconds limit);
    void send_keepalive_locked();

    // Sleeps until the server sends something, another waiter reports progress since the
    // caller's step saw `progress_seen`, or one slice has passed. False once the connection is
    // closed.
    bool wait_for_server(uint64_t progress_seen);

    // Repeats a non-blocking step under the lock until it is done or fails, waiting for the
    // server in between; gives up once stop() says so.
    template <typename F, typename Stop> bool run_steps(F&& step, Stop&& stop) {
        for (;;) {
            if (stop())
                return false;
            Step result = Step::failed;
            uint64_t progress_seen = 0;
            {
                std::lock_guard guard(lock);
                if (closed)
                    return false;
                result = step();
                after_step_locked();
                if (closed)
                    return false;
                progress_seen = progress_ticks;
            }
            if (result == Step::done)
                return true;
            if (result == Step::failed)
                return false;
            if (!wait_for_server(progress_seen))
                return false;
        }
    }
};
