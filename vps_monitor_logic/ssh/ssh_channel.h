#pragma once

#include "terminal_size.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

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
//
// Every read (receive, receive_into, and a command's output in SshConnection::run_command) takes
// the same path, so that output read one way and then another keeps its order.
class SshChannel {
  public:
    // What a shell channel lets the server send ahead of its reader. On a distant server a
    // channel's output is bound by its window divided by the round trip: libssh's own (1.2 MB)
    // held one through a link of 50 ms to about 12 MiB/s.
    static constexpr int RECEIVE_WINDOW = 4 * 1024 * 1024;
    // A subsystem's window, opened again each time this much of it has been read: SFTP's server
    // sends only what was asked for, and a transfer asks for up to 16 MiB at a time
    // (sftp::InFlightBound::MOST), which the window always leaves room for, with the replies'
    // headers.
    static constexpr int SUBSYSTEM_TOP_UP = 1024 * 1024;
    static constexpr int SUBSYSTEM_WINDOW = 16 * 1024 * 1024 + 2 * SUBSYSTEM_TOP_UP;

    ~SshChannel();
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    // True when output is waiting to be received (without waiting for it).
    [[nodiscard]] bool has_output();
    // Receives up to max_bytes of standard output that are waiting now; an empty array when none
    // is. No value once the channel or its connection has failed, or at the end of the output
    // when nothing is left.
    [[nodiscard]] std::optional<QByteArray> receive(int max_bytes);
    // Waits until output arrives and copies up to max_bytes of it to dest; returns how many.
    // No value at the end of the output, on failure, when the server falls silent, or once the
    // limit is reached (checked at least every 100 ms while waiting). Room for the channel's
    // whole window lets the reads that open the channel's window go straight to dest; with less,
    // those reads pass through the channel's own buffer.
    [[nodiscard]] std::optional<int> receive_into(char* dest, int max_bytes, WaitLimit limit = {});
    // Sends all of data; false when the channel or connection fails first, or once the limit is
    // reached; the deadline moves on by as much as it first allowed each time the server takes
    // a part. A limit reached after a part was sent lets the rest follow for up to 200 ms, so
    // that the receiver does not read the next message from the middle of this one. *sent, when
    // given, tells how much went out.
    [[nodiscard]] bool send(const QByteArray& data, WaitLimit limit = {},
                            qsizetype* sent = nullptr);
    // Sends what the server's window takes now of the size bytes at data, without waiting:
    // one step under the connection's lock. Returns how many bytes went (0 while the window is
    // full), no value once the channel or its connection has failed.
    [[nodiscard]] std::optional<qsizetype> send_some(const char* data, qsizetype size);
    // Standard output has ended and everything before the end has been received.
    [[nodiscard]] bool at_end();
    // Tells the server the new size of a shell's terminal (the window-change request), so that
    // what the shell lays out fits the view. It asks for no reply: it only queues a message and
    // never waits for the server. False when the channel or its connection has failed.
    [[nodiscard]] bool set_terminal_size(TerminalSize size);
    void close();

  private:
    friend class SshConnection;
    // libssh's channel (ssh/libssh_handles.h).
    struct Handle;
    // How far the channel opens its window to the server, and how often: see
    // read_from_libssh_locked. A size of 0 keeps libssh's own window.
    struct ReceiveWindow {
        int size = 0;
        // Bytes received between two openings; 0 opens it at every read from libssh.
        qint64 top_up_after = 0;
    };
    // What a read came to besides a count of bytes (0: nothing waiting yet).
    static constexpr int READ_END = -1;
    static constexpr int READ_FAILED = -2;
    enum class Wait { no, for_output };

    SshChannel(std::shared_ptr<SshConnectionState> state, std::unique_ptr<Handle> handle,
               ReceiveWindow window);

    // The one read path: up to room bytes of standard output into dest, what the channel holds
    // first. With Wait::for_output it waits until output arrives, the end, a failure, or the
    // limit (READ_FAILED); otherwise it returns 0 when nothing is waiting.
    [[nodiscard]] int read(char* dest, int room, Wait wait, WaitLimit limit = {});
    // One step of read under the connection's lock; notes the connection's progress count as
    // of the read.
    [[nodiscard]] int read_locked(char* dest, int room, uint64_t* progress_seen);
    [[nodiscard]] int read_from_libssh_locked(char* dest, int room);
    // Moves what pending_ holds to dest, up to room bytes; returns how many.
    int hand_out_pending(char* dest, int room);

    std::shared_ptr<SshConnectionState> state_;
    // Owned; its libssh channel is freed by close(), or with the session once the connection is
    // closed. Used and cleared under the connection's lock.
    std::unique_ptr<Handle> handle_;
    const ReceiveWindow window_;
    qint64 received_since_top_up_ = 0; // set to window_.top_up_after: the first read opens it
    bool is_command_ = false;          // an exec'd command, ended on the server when given up
    // Output taken from libssh and not yet handed out, from taken_ on; the reading thread's
    // (touched under the connection's lock, by one reader at a time). Only a read that asks
    // libssh for more than its caller has room for leaves anything here.
    QByteArray pending_;
    qsizetype taken_ = 0;
};
