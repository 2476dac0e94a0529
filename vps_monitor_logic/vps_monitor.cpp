#include "vps_monitor.h"

#include "key_path.h"
#include "probe_script.h"
#include "ssh/sftp_session.h"
#include "ssh/ssh_connection.h"
#include "transfer_control.h"
#include "utf8_text.h"

#include <QDir>
#include <QFileInfo>
#include <chrono>

namespace {

// libssh would find the home folder through the password database; the program follows HOME
// like every other path it shows the user.
QString user_known_hosts_path() {
    return QDir::homePath() + QStringLiteral("/.ssh/known_hosts");
}

bool missing(const std::optional<QString>& value) {
    return !value || value->isEmpty();
}

} // namespace

VPSMonitor::VPSMonitor(std::optional<QString> host, std::optional<QString> user,
                       const std::optional<QString>& key_path, int port)
    : host_(std::move(host)), user_(std::move(user)), port_(port),
      key_path_(expand_key_path(key_path)) {}

VPSMonitor::~VPSMonitor() {
    disconnect();
}

std::shared_ptr<SshConnection> VPSMonitor::client() const {
    std::lock_guard guard(handles_mutex_);
    return client_;
}

std::shared_ptr<SftpSession> VPSMonitor::sftp() const {
    std::lock_guard guard(handles_mutex_);
    return sftp_;
}

std::shared_ptr<SftpSession> VPSMonitor::file_session(FileFailure* why, TransferControl* control) {
    FileFailure failure;
    std::shared_ptr<SftpSession> files = reopened_session(control, &failure);
    if (!files && why != nullptr)
        *why = failure;
    return files;
}

std::shared_ptr<SftpSession> VPSMonitor::reopened_session(TransferControl* control,
                                                          FileFailure* why) {
    using enum FileFailure::Cause;
    std::shared_ptr<SftpSession> files = sftp();
    if (files && !files->broken())
        return files;
    std::lock_guard reopening(reopen_mutex_);
    files = sftp();
    if (files && !files->broken())
        return files; // replaced meanwhile
    const std::shared_ptr<SshConnection> connection = client();
    if (!connection || !connection->is_open()) {
        *why = {connection ? ConnectionLost : NoConnection};
        return nullptr;
    }
    QString error;
    std::shared_ptr<SftpSession> fresh =
        SftpSession::open(*connection, &error, file_reply_limit_.load(),
                          control != nullptr ? &control->cancelled : nullptr);
    if (!fresh) {
        *why = {control != nullptr && control->is_cancelled() ? Cancelled
                : !connection->is_open()                      ? ConnectionLost
                                                              : NoFileService};
        return nullptr;
    }
    std::shared_ptr<SftpSession> dropped; // freed after the lock, last
    std::lock_guard guard(handles_mutex_);
    // connect() or disconnect() may have replaced the connection or the session meanwhile.
    if (client_ != connection) {
        *why = {client_ ? ConnectionLost : NoConnection};
        return nullptr;
    }
    if (sftp_ == files) {
        dropped = std::exchange(retired_, std::move(sftp_));
        sftp_ = std::move(fresh);
    }
    return sftp_;
}

bool VPSMonitor::has_client() const {
    return client() != nullptr;
}

bool VPSMonitor::has_sftp() const {
    return sftp() != nullptr;
}

quint64 VPSMonitor::begin_attempt(const std::shared_ptr<ConnectAbort>& attempt) {
    std::shared_ptr<SshConnection> connection;
    std::shared_ptr<SftpSession> files;
    std::shared_ptr<SftpSession> retired;
    quint64 number = 0;
    {
        std::lock_guard guard(handles_mutex_);
        number = ++connection_number_;
        if (attempt_)
            attempt_->abort();
        attempt_ = attempt;
        connection = std::move(client_);
        files = std::move(sftp_);
        retired = std::move(retired_);
        client_.reset();
        sftp_.reset();
        retired_.reset();
    }
    files.reset();
    retired.reset();
    if (connection)
        connection->close();
    return number;
}

bool VPSMonitor::adopt(quint64 number, const std::shared_ptr<ConnectAbort>& attempt,
                       const std::shared_ptr<SshConnection>& connection) {
    std::lock_guard guard(handles_mutex_);
    if (attempt_ == attempt)
        attempt_.reset();
    // From here only the stored connection's close reaches its socket: disconnect() calls
    // abort() under this lock, and the attempt is no longer current.
    attempt->set_socket(-1);
    if (connection_number_ != number || !connection)
        return false;
    client_ = connection;
    return true;
}

bool VPSMonitor::adopt(quint64 number, std::shared_ptr<SftpSession> files) {
    std::lock_guard guard(handles_mutex_);
    if (connection_number_ != number)
        return false;
    sftp_ = std::move(files);
    return true;
}

std::pair<bool, QString> VPSMonitor::connect() {
    if (missing(host_) || missing(user_) || missing(key_path_))
        return {false, QStringLiteral("Missing connection details.")};
    if (!QFileInfo::exists(*key_path_))
        return {false, QStringLiteral("Key not found: ") + *key_path_};

    const auto attempt = std::make_shared<ConnectAbort>();
    const quint64 number = begin_attempt(attempt);
    const QString cancelled = QStringLiteral("Connection attempt cancelled");

    SshParams params;
    params.host = *host_;
    params.user = *user_;
    params.port = port_;
    params.key_path = *key_path_;
    params.known_hosts_path = user_known_hosts_path();
    QString error;
    std::shared_ptr<SshConnection> connection = SshConnection::open(params, &error, attempt.get());
    if (!adopt(number, attempt, connection)) {
        // Made just as disconnect() ran: it must not outlive this call.
        if (connection) {
            connection->close();
            return {false, cancelled};
        }
        return {false, error};
    }
    // Keep-alive runs inside the connection from here on. A failed SFTP start leaves the
    // connection usable for commands, so polls go on while the file operations fail. A
    // disconnect() meanwhile closes the connection, which ends the start at once.
    std::shared_ptr<SftpSession> files =
        SftpSession::open(*connection, &error, file_reply_limit_.load());
    if (!files) {
        std::lock_guard guard(handles_mutex_);
        return {false, connection_number_ == number ? error : cancelled};
    }
    if (!adopt(number, std::move(files)))
        return {false, cancelled};
    return {true, QStringLiteral("Connected")};
}

bool VPSMonitor::disconnect() {
    std::shared_ptr<SshConnection> connection;
    std::shared_ptr<SftpSession> files;
    std::shared_ptr<SftpSession> retired;
    {
        std::lock_guard guard(handles_mutex_);
        ++connection_number_;
        if (attempt_) {
            attempt_->abort();
            attempt_.reset();
        }
        connection = std::move(client_);
        files = std::move(sftp_);
        retired = std::move(retired_);
        client_.reset();
        sftp_.reset();
        retired_.reset();
    }
    // The SFTP channels go first, then the session; a call still using either holds its own
    // reference and fails once the session is closed.
    files.reset();
    retired.reset();
    if (connection)
        connection->close();
    return true;
}

std::optional<QString> VPSMonitor::execute(const QString& cmd) {
    const std::shared_ptr<SshConnection> connection = client();
    if (!connection)
        return std::nullopt;
    // A path in the command (a folder to remove) keeps the bytes its name was listed with.
    const std::optional<QByteArray> output = connection->run_command(encode_utf8_exact(cmd));
    if (!output)
        return std::nullopt;
    return decode_utf8_dropping_invalid(*output);
}

std::optional<StatsSnapshot> VPSMonitor::get_stats() {
    const int poll = ++fetch_counter_;
    const std::optional<QString> output = execute(probe::line_for_poll(poll));
    if (!output || output->isEmpty())
        return std::nullopt;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ParsedPoll parsed = parse_probe_output(*output, net_state_, now);
    net_state_ = parsed.state;
    return std::move(parsed.snapshot);
}

std::shared_ptr<SshChannel> VPSMonitor::get_shell(TerminalSize size) {
    const std::shared_ptr<SshConnection> connection = client();
    if (!connection)
        return nullptr;
    return connection->open_shell(size);
}

std::optional<QString> VPSMonitor::connection_lost() const {
    const std::shared_ptr<SshConnection> connection = client();
    if (!connection)
        return std::nullopt;
    return connection->lost_reason();
}

std::optional<QString> VPSMonitor::host_key_warning() const {
    const std::shared_ptr<SshConnection> connection = client();
    if (!connection)
        return std::nullopt;
    return connection->host_key_warning();
}
