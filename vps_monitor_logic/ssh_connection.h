#pragma once

#include "terminal_size.h"
#include "wake_pipe.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

// The program's only door to libssh. One SshConnection is one authenticated SSH session that
// several threads may use at once: every libssh call on the session, its channels and its SFTP
// traffic runs under one lock, in short non-blocking steps; waiting for the server happens outside
// the lock. A server that falls silent while someone waits is detected and the connection is shut
// down, so that no call blocks for ever.
//
// Which thread uses what, what each lock guards, the order in which locks are taken and how
// shutdown wakes every waiter: docs/threads.md.

// libssh's own handle type, declared as libssh.h declares it; only ssh_connection.cpp includes
// libssh.
struct ssh_channel_struct;
typedef struct ssh_channel_struct* ssh_channel;

struct SshParams {
    QString host;
    QString user;
    int port = 22;
    QString key_path;         // absolute path of the one private key to offer
    QString known_hosts_path; // the user's known-hosts file, read and appended to
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds keepalive_interval{30000};
    // Silence after which a waiting call probes the server, and after which the connection is
    // given up. The defaults keep every waiting call within 20 s of the server going quiet.
    std::chrono::milliseconds probe_after{4000};
    std::chrono::milliseconds give_up_after{15000};
};

class SshConnection;
struct SshConnectionState;

// What ends a wait for the server early, besides the connection's end: the caller's stop flag,
// set from another thread, and a deadline. The default ends none.
struct WaitLimit {
    const std::atomic<bool>* stop = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    [[nodiscard]] bool stopped() const { return stop != nullptr && stop->load(); }
    [[nodiscard]] bool expired() const { return std::chrono::steady_clock::now() >= deadline; }
    [[nodiscard]] bool reached() const { return stopped() || expired(); }
};

// A channel on a connection: an exec'd command, an interactive shell or a subsystem. Safe for one
// reading thread and one writing thread at a time. Keeps its connection's state alive.
class SshChannel {
  public:
    ~SshChannel();
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    // True when output is waiting to be received (without waiting for it).
    [[nodiscard]] bool has_output();
    // Receives up to max_bytes of standard output that are waiting now; an empty array when none
    // is. No value once the channel or its connection has failed, or at the end of the output
    // when nothing is left.
    [[nodiscard]] std::optional<QByteArray> receive(int max_bytes);
    // Waits until output or the end of the output arrives; then as receive. No value at the end
    // of the output, on failure, or when the server falls silent.
    [[nodiscard]] std::optional<QByteArray> receive_wait(int max_bytes);
    // Waits until output arrives and copies up to max_bytes of it to dest; returns how many.
    // No value at the end of the output, on failure, when the server falls silent, or once the
    // limit is reached (checked at least every 100 ms while waiting). For a stream whose sender
    // is held back by the reader's requests (SFTP): it takes parts of what libssh holds, and a
    // max_bytes larger than that opens the channel's window as far.
    [[nodiscard]] std::optional<int> receive_into(char* dest, int max_bytes, WaitLimit limit = {});
    // Sends all of data; false when the channel or connection fails first, or once the limit is
    // reached; the deadline moves on by as much as it first allowed each time the server takes
    // a part. A limit reached after a part was sent lets the rest follow for up to 200 ms, so
    // that the receiver does not read the next message from the middle of this one. *sent, when
    // given, tells how much went out.
    [[nodiscard]] bool send(const QByteArray& data, WaitLimit limit = {},
                            qsizetype* sent = nullptr);
    // Standard output has ended and everything before the end has been received.
    [[nodiscard]] bool at_end();
    // Tells the server the new size of a shell's terminal (the window-change request), so that
    // what the shell lays out fits the view. It asks for no reply: it only queues a message and
    // never waits for the server. False when the channel or its connection has failed.
    [[nodiscard]] bool set_terminal_size(TerminalSize size);
    void close();

  private:
    friend class SshConnection;
    SshChannel(std::shared_ptr<SshConnectionState> state, ssh_channel handle);
    // receive, noting the connection's progress count as of the read.
    [[nodiscard]] std::optional<QByteArray> receive_noting(int max_bytes, uint64_t* seen);
    // Takes everything libssh holds for the channel into pending_ once pending_ is used up;
    // false on failure or at the end of the output. Under the connection's lock.
    [[nodiscard]] bool refill_locked(ssh_channel channel);

    // Up to max_bytes of standard output into dest without waiting: the count (0 when none is
    // waiting), or a negative value at the end of the output or on failure. Notes the
    // connection's progress count as of the read. Called under the connection's lock.
    [[nodiscard]] int read_into_locked(char* dest, int max_bytes, uint64_t* seen);
    std::shared_ptr<SshConnectionState> state_;
    // Owned; freed by close(), or with the session once the connection is closed. Used and
    // cleared under the connection's lock.
    ssh_channel handle_;
    bool is_command_ = false; // an exec'd command, ended on the server when given up
    // Output taken from libssh and not yet handed out, from taken_ on; the reading thread's
    // (touched under the connection's lock, by one reader at a time).
    QByteArray pending_;
    qsizetype taken_ = 0;
};

// Lets another thread end a connection attempt at once: abort() wakes the attempt's wait and
// shuts its socket down, so that the server sees the connection end before abort() returns and
// the attempt fails at its next step. After a successful attempt it still reaches the new
// connection's socket, until the owner has taken the connection and calls set_socket(-1).
class ConnectAbort {
  public:
    ConnectAbort();
    ~ConnectAbort();
    ConnectAbort(const ConnectAbort&) = delete;
    ConnectAbort& operator=(const ConnectAbort&) = delete;

    // Any thread, any time, without waiting.
    void abort();
    [[nodiscard]] bool aborted() const { return aborted_.load(std::memory_order_acquire); }

    // The attempt's socket, or -1. The attempt forgets its socket here before closing it, so
    // that abort() never reaches a descriptor that has been reused.
    void set_socket(int fd);
    // Sleeps until fd is ready for events, abort() is called, or timeout_ms pass.
    void wait(int fd, short events, int timeout_ms) const;

  private:
    // Guards socket_, so that abort() never shuts down a descriptor the attempt has let go.
    // Taken after VPSMonitor's handles lock; a leaf: nothing else is locked under it.
    std::mutex mutex_;
    int socket_ = -1;
    // Wakes wait(); written by abort() from any thread. Without it a wait still ends within
    // its slice; only the wake-up is slower.
    WakePipe wake_pipe_;
    std::atomic<bool> aborted_{false};
};

class SshConnection {
  public:
    // Connects, verifies the host key against params.known_hosts_path (an unknown host is
    // recorded; a changed, differently typed or unreadable entry refuses the server) and
    // authenticates with the one key file. On failure returns null and sets *error. The whole
    // attempt takes at most params.connect_timeout; abort, when given, ends it at once from
    // another thread (the message then says it was cancelled).
    [[nodiscard]] static std::unique_ptr<SshConnection>
    open(const SshParams& params, QString* error, ConnectAbort* abort = nullptr);
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // More than any real command of the program prints (a poll is some tens of KiB); it bounds
    // what a broken or hostile server can make the program hold.
    static constexpr qsizetype MAX_COMMAND_OUTPUT = 8 * 1024 * 1024;

    // Runs cmd on a new channel without a pseudo-terminal and returns its whole standard output;
    // standard error is read and dropped. No value when the channel fails, the connection
    // breaks before the end of the output, or the output grows past max_output bytes; a command
    // given up is ended on the server. The connection stays usable in the last case.
    [[nodiscard]] std::optional<QByteArray> run_command(const QByteArray& cmd,
                                                        qsizetype max_output = MAX_COMMAND_OUTPUT);
    // An interactive shell channel on a terminal of that size; null on failure.
    [[nodiscard]] std::shared_ptr<SshChannel> open_shell(TerminalSize size = {});
    // A channel running the named subsystem (for example "sftp"); null on failure, or once the
    // limit is reached before the server has started it.
    [[nodiscard]] std::shared_ptr<SshChannel> open_subsystem(const QByteArray& name,
                                                             WaitLimit limit = {});

    // Sends the disconnect message and closes the socket, waiting for nobody: callers still
    // inside an operation get their failure value. Returns false when the session could not be
    // closed cleanly. Called for its effect: a caller that is giving the connection up has no use
    // for the answer.
    bool close();
    // The connection broke after it was established (closed socket, silent server, protocol
    // error), with the reason; no value while it works or after close().
    [[nodiscard]] std::optional<QString> lost_reason() const;
    // Set when the server was accepted but its host key could not be recorded, so that later
    // connections are not checked against it; the text says why.
    [[nodiscard]] std::optional<QString> host_key_warning() const;
    [[nodiscard]] bool is_open() const;

    // Counts how often the client woke to wait for the server; used by the benchmarks.
    [[nodiscard]] quint64 wait_count() const;

  private:
    explicit SshConnection(std::shared_ptr<SshConnectionState> state);
    [[nodiscard]] std::shared_ptr<SshChannel> open_channel(const QByteArray* exec,
                                                           const QByteArray* subsystem,
                                                           const TerminalSize* shell,
                                                           WaitLimit limit = {});
    std::shared_ptr<SshConnectionState> state_;
};
