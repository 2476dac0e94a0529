#include "ssh/ssh_connection.h"

#include "ssh/connection_state.h"
#include "ssh/handshake.h"
#include "ssh/libssh_handles.h"

#include <algorithm>

namespace {

// Standard error is shown nowhere, but it shares the channel's window with standard output: libssh
// hands it to this callback as it arrives, which drops it, so that it never has to be read (a
// read of it would cost a look at the socket each time standard output has nothing). Standard
// output is left to the reads. Without state, and alive as long as the program, so that a channel
// libssh keeps after its free (until the server's close) never reaches a callback that is gone.
int drop_standard_error(ssh_session, ssh_channel, void*, uint32_t length, int is_stderr, void*) {
    return is_stderr != 0 ? static_cast<int>(length) : 0;
}

ssh_channel_callbacks_struct& standard_error_dropper() {
    static ssh_channel_callbacks_struct callbacks = [] {
        ssh_channel_callbacks_struct made{};
        ssh_callbacks_init(&made);
        made.channel_data_function = drop_standard_error;
        return made;
    }();
    return callbacks;
}

// A command's output is read this much at a time.
constexpr int COMMAND_READ = 64 * 1024;
// How long a close waits to hand the server its last requests (the end of running commands).
constexpr std::chrono::milliseconds FLUSH_BEFORE_CLOSE{50};

} // namespace

std::unique_ptr<SshConnection> SshConnection::open(const SshParams& params, QString* error,
                                                   ConnectAbort* abort) {
    std::shared_ptr<SshConnectionState> state = establish_connection(params, error, abort);
    if (!state)
        return nullptr;
    return std::unique_ptr<SshConnection>(new SshConnection(std::move(state)));
}

SshConnection::SshConnection(std::shared_ptr<SshConnectionState> state)
    : state_(std::move(state)) {}

SshConnection::~SshConnection() {
    close();
}

void SshConnection::close() {
    std::lock_guard guard(state_->lock);
    if (state_->closed)
        return;
    for (ssh_channel command : state_->commands)
        end_remote_command(command);
    if (!state_->commands.empty())
        state_->flush_locked(FLUSH_BEFORE_CLOSE);
    ssh_disconnect(state_->session.get());
    state_->mark_closed_locked();
}

std::optional<QString> SshConnection::host_key_warning() const {
    return state_->host_key_warning;
}

std::optional<QString> SshConnection::lost_reason() const {
    std::lock_guard guard(state_->lock);
    return state_->lost_reason;
}

bool SshConnection::is_open() const {
    return !state_->is_closed();
}

quint64 SshConnection::wait_count() const {
    return state_->waits.load();
}

std::shared_ptr<SshChannel> SshConnection::open_channel(const ChannelKind& kind, WaitLimit limit) {
    const auto reached = [&limit] { return limit.reached(); };
    auto handle = std::make_unique<SshChannel::Handle>();
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed)
            return nullptr;
        handle->raw = ssh_channel_new(state_->session.get());
        if (handle->raw == nullptr)
            return nullptr;
        if (ssh_set_channel_callbacks(handle->raw, &standard_error_dropper()) != SSH_OK) {
            ssh_channel_free(handle->raw);
            return nullptr;
        }
    }
    const ssh_channel raw = handle->raw;
    // A command's output is read as fast as it comes, within libssh's own window; a shell or a
    // subsystem may send far more, and gets a wider one.
    SshChannel::ReceiveWindow window;
    if (std::holds_alternative<Shell>(kind))
        window = {SshChannel::RECEIVE_WINDOW, 0};
    else if (std::holds_alternative<Subsystem>(kind))
        window = {SshChannel::SUBSYSTEM_WINDOW, SshChannel::SUBSYSTEM_TOP_UP};
    // From here the wrapper owns the handle and frees it on every failure path.
    std::shared_ptr<SshChannel> channel(new SshChannel(state_, std::move(handle), window));
    if (!state_->run_steps([&] { return step_of(ssh_channel_open_session(raw)); }, reached))
        return nullptr;
    bool ok = false;
    if (const auto* shell = std::get_if<Shell>(&kind)) {
        // The console shows the shell's bytes as they come and interprets no escape sequences;
        // a "dumb" terminal keeps programs from sending them (colours, bracketed paste).
        const TerminalSize size = shell->size;
        ok = state_->run_steps(
                 [&] {
                     return step_of(
                         ssh_channel_request_pty_size(raw, "dumb", size.columns, size.rows));
                 },
                 reached) &&
             state_->run_steps([&] { return step_of(ssh_channel_request_shell(raw)); }, reached);
    } else if (const auto* exec = std::get_if<Exec>(&kind)) {
        channel->is_command_ = true;
        {
            std::lock_guard guard(state_->lock);
            state_->commands.push_back(raw);
        }
        ok = state_->run_steps(
            [&] { return step_of(ssh_channel_request_exec(raw, exec->command.constData())); },
            reached);
    } else if (const auto* subsystem = std::get_if<Subsystem>(&kind)) {
        ok = state_->run_steps(
            [&] {
                return step_of(ssh_channel_request_subsystem(raw, subsystem->name.constData()));
            },
            reached);
    }
    if (!ok)
        return nullptr;
    return channel;
}

std::optional<QByteArray> SshConnection::run_command(const QByteArray& cmd, qsizetype max_output) {
    const std::shared_ptr<SshChannel> channel = open_channel(Exec{cmd});
    if (!channel)
        return std::nullopt;
    QByteArray output;
    for (;;) {
        const qsizetype old_size = output.size();
        output.resize(old_size + COMMAND_READ);
        const int got =
            channel->read(output.data() + old_size, COMMAND_READ, SshChannel::Wait::for_output);
        output.resize(old_size + std::max(got, 0));
        if (got == SshChannel::READ_END)
            return output;
        // Past the limit the command is given up (the channel's close ends it); the connection
        // stays for the next one.
        if (got == SshChannel::READ_FAILED || output.size() > max_output)
            return std::nullopt;
    }
}

std::shared_ptr<SshChannel> SshConnection::open_shell(TerminalSize size) {
    return open_channel(Shell{size});
}

std::shared_ptr<SshChannel> SshConnection::open_subsystem(const QByteArray& name, WaitLimit limit) {
    return open_channel(Subsystem{name}, limit);
}
