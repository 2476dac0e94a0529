#pragma once

#include "ssh/connect_abort.h"
#include "ssh/ssh_channel.h"
#include "terminal_size.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

// The program's only door to libssh. One SshConnection is one authenticated SSH session that
// several threads may use at once: every libssh call on the session, its channels and its SFTP
// traffic runs under one lock, in short non-blocking steps; waiting for the server happens outside
// the lock. A server that falls silent while someone waits is detected and the connection is shut
// down, so that no call blocks for ever.
//
// Which thread uses what, what each lock guards, the order in which locks are taken and how
// shutdown wakes every waiter: docs/threads.md.

struct SshParams {
    QString host;
    QString user;
    int port = 22;
    QString key_path;         // absolute path of the one private key to offer
    QString known_hosts_path; // the user's known-hosts file, read and appended to
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds keepalive_interval{30000};
    // Silence after which a waiting call probes the server, and after which the connection is
    // given up. The defaults end every waiting call within about 15 s of the server going quiet
    // (give_up_after, and at most a slice of 100 ms to notice).
    std::chrono::milliseconds probe_after{4000};
    std::chrono::milliseconds give_up_after{15000};
};

struct SshConnectionState;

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

    // Ends the commands still running, sends the disconnect message and closes the socket,
    // waiting for nobody: callers still inside an operation get their failure value, and every
    // later call fails at once. Does nothing the second time.
    void close();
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
    // The three kinds of channel the program opens.
    struct Exec {
        QByteArray command;
    };
    struct Shell {
        TerminalSize size;
    };
    struct Subsystem {
        QByteArray name;
    };
    using ChannelKind = std::variant<Exec, Shell, Subsystem>;

    explicit SshConnection(std::shared_ptr<SshConnectionState> state);
    [[nodiscard]] std::shared_ptr<SshChannel> open_channel(const ChannelKind& kind,
                                                           WaitLimit limit = {});
    std::shared_ptr<SshConnectionState> state_;
};
