#pragma once

#include "file_failure.h"
#include "stats_parser.h"
#include "stats_snapshot.h"
#include "terminal_size.h"
#include "upload_mode.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class ConnectAbort;
class SshChannel;
class SshConnection;
class SftpSession;
class TransferSource;
struct TransferControl;

// The program's only access to the server: one SSH connection authenticated with one key file,
// with an SFTP channel on it. Shared by the poll thread, the interface thread, the shell reader
// and the jobs the user starts (file work, the nginx read, the reboot); docs/threads.md. No
// operation lets an error reach its caller: each returns its failure value (false, an empty list or
// no value) when there is no connection or its work fails.
class VPSMonitor {
  public:
    VPSMonitor(std::optional<QString> host = std::nullopt,
               std::optional<QString> user = std::nullopt,
               const std::optional<QString>& key_path = std::nullopt, int port = 22);
    ~VPSMonitor();
    VPSMonitor(const VPSMonitor&) = delete;
    VPSMonitor& operator=(const VPSMonitor&) = delete;

    // Connection, commands, polls and the shell: vps_monitor.cpp.
    // Replaces any earlier connection with a new one; (true, "Connected") or (false, reason).
    [[nodiscard]] std::pair<bool, QString> connect();
    // Closes the SFTP channel and the connection; true also when nothing was open. Returns at
    // once, from any thread: a connect() under way on another thread fails soon after, and no
    // connection it makes stays open or stored. Called for its effect; the answer is always true.
    bool disconnect();
    // Runs one command line on a new channel and returns its standard output as text. The
    // command is sent through encode_utf8_exact, so a listed name in it keeps its bytes.
    [[nodiscard]] std::optional<QString> execute(const QString& cmd);
    // One poll of the server.
    [[nodiscard]] std::optional<StatsSnapshot> get_stats();
    // An interactive shell channel on the connection, on a terminal of that size.
    [[nodiscard]] std::shared_ptr<SshChannel> get_shell(TerminalSize size = {});

    // The nginx configuration read and the file operations: vps_monitor_files.cpp.
    // The configuration file of an enabled nginx site, read with a shell command.
    [[nodiscard]] std::optional<QString> get_nginx_config(const QString& site);
    // Each file operation below also says why it failed in *why, when asked: no connection, the
    // connection lost, the status the server sent, a request the server left unanswered past
    // the file reply limit, the local file; Cause::None when it worked. Those that take a
    // TransferControl stop, failing, soon after it is cancelled, at every step. A connection
    // without a working SFTP channel opens a new one for the next file operation.
    // Rows [name, "DIR" or "FILE", size text, date text] of a remote folder, folders first;
    // empty on any failure, never a partial listing. A folder with more entries than a listing
    // holds gives its first ones and sets *truncated. Names are exact (decode_utf8_exact), and
    // every path below goes to the server through encode_utf8_exact; the empty path is the
    // login's folder.
    [[nodiscard]] QList<QStringList> list_dir(const QString& path, bool* truncated = nullptr,
                                              FileFailure* why = nullptr,
                                              TransferControl* control = nullptr);
    // Whether the path leads to a folder, following links, as a listing (which shows a link as
    // the link itself) cannot tell; no value on failure. A link that leads nowhere fails with
    // FileFailure::Cause::DanglingLink.
    [[nodiscard]] std::optional<bool> is_folder(const QString& path, FileFailure* why = nullptr,
                                                TransferControl* control = nullptr);
    // More than a preview shows; the whole file is held in memory.
    static constexpr qint64 PREVIEW_LIMIT = 16 * 1024 * 1024;
    // The whole file for a preview; no value on failure or past PREVIEW_LIMIT, which also sets
    // *too_large.
    [[nodiscard]] std::optional<QByteArray> get_file_bytes(const QString& remote_path,
                                                           bool* too_large = nullptr,
                                                           TransferControl* control = nullptr,
                                                           FileFailure* why = nullptr);
    // A preview or download reads regular files only (Cause::NotRegularFile: a named pipe,
    // socket or device is never opened) and one version of them: a file rewritten while it is
    // read fails with Cause::Changed (SftpSession::read_file).
    // Transfers report their progress to control. A download takes its name only when
    // complete: a failed or cancelled one leaves no file and an earlier file of that name as it
    // was. An upload replaces the remote file only once all of it is written; a failed or
    // cancelled one leaves the remote file as it was and no partial file behind, or says where
    // the server left its old content (SftpSession::upload). True exactly when *why says no
    // failure. A file that cannot be replaced safely fails with UnsafeReplace; the caller may
    // then ask to write over it with UploadMode::InPlace.
    [[nodiscard]] bool download_file(const QString& remote_path, const QString& local_path,
                                     TransferControl* control = nullptr,
                                     FileFailure* why = nullptr);
    [[nodiscard]] bool upload_file(const QString& local_path, const QString& remote_path,
                                   TransferControl* control = nullptr, FileFailure* why = nullptr,
                                   UploadMode mode = UploadMode::Replace);
    // A folder is removed with "rm -rf" and reported removed whatever happened; *why says
    // FileFailure::Cause::StillThere when the folder is there afterwards (a look that fails for
    // the connection's sake is made again, a few times, over a new session when needed). A
    // file, or a link of any kind, is removed itself, never what a link leads to. These, like
    // the transfers, stop soon after control is cancelled, failing with Cause::Cancelled; a
    // path no server takes fails with Cause::NameTooLong before anything is sent.
    [[nodiscard]] bool delete_path(const QString& path, bool is_dir = false,
                                   FileFailure* why = nullptr, TransferControl* control = nullptr);
    // Without replace, a name already taken is refused (OpenSSH's server answers Refused); with
    // it, what has the new name is replaced where the server can rename over it in one step
    // (OpenSSH's posix-rename; a folder only takes the place of an empty one), and refused
    // (Unsupported) where it cannot.
    [[nodiscard]] bool rename_path(const QString& old_path, const QString& new_path,
                                   FileFailure* why = nullptr, TransferControl* control = nullptr,
                                   bool replace = false);
    [[nodiscard]] bool mkdir(const QString& path, FileFailure* why = nullptr,
                             TransferControl* control = nullptr);
    // Copies the source's items (tree_transfer.h), files and whole folders, many files in
    // flight at once, on an SFTP channel of its own opened for the run and closed after it, so
    // that listings and the other operations above never wait behind it. Every file is copied
    // as one file is: it takes its name only when whole, and replaces a file there only as
    // upload_file() does. Walking a folder follows no link. Returns once next_item() gives no
    // item and every item given has finished; each item given is reported started and
    // finished, Failed with the cause when the channel cannot be opened.
    void transfer(TransferSource& source);

    // The session's state and settings: vps_monitor.cpp.
    // Set once an established connection has broken (closed by the server, silent server); the
    // text says why. No value while connected, before any connection and after disconnect().
    [[nodiscard]] std::optional<QString> connection_lost() const;
    // Set when the connected server's host key could not be recorded in the known-hosts file:
    // the connection works, but later ones are not checked against this key.
    [[nodiscard]] std::optional<QString> host_key_warning() const;

    const std::optional<QString>& host() const { return host_; }
    const std::optional<QString>& user() const { return user_; }
    int port() const { return port_; }
    const std::optional<QString>& key_path() const { return key_path_; }
    // Written by the poll thread; atomic because the window and tests read it from theirs.
    int fetch_counter() const { return fetch_counter_.load(); }
    [[nodiscard]] bool has_client() const;
    [[nodiscard]] bool has_sftp() const;
    // How long the server may leave an SFTP request unanswered (SftpSession::REPLY_LIMIT unless
    // set); it also bounds the SFTP start in connect(). For the next session opened.
    void set_file_reply_limit(std::chrono::milliseconds limit) { file_reply_limit_ = limit; }

  private:
    std::shared_ptr<SshConnection> client() const;
    std::shared_ptr<SftpSession> sftp() const;
    // The SFTP session for the next file operation: one whose stream broke is replaced by a new
    // one on the same connection, so that a failed operation never spoils the next. Null, with
    // *why set, when there is none.
    std::shared_ptr<SftpSession> file_session(FileFailure* why = nullptr,
                                              TransferControl* control = nullptr);
    std::shared_ptr<SftpSession> reopened_session(TransferControl* control, FileFailure* why);
    // What a look at path after "rm -rf" finds: nothing failed when the folder is gone.
    FileFailure folder_left(const QByteArray& path, TransferControl* control);

    std::optional<QString> host_;
    std::optional<QString> user_;
    int port_;
    std::optional<QString> key_path_;

    // Takes the place of whatever was connected and makes the attempt the current one; returns
    // its connection number.
    quint64 begin_attempt(const std::shared_ptr<ConnectAbort>& attempt);
    // Stores what the attempt made when it is still the current one; false when a
    // disconnect() or a newer connect() came in between.
    bool adopt(quint64 number, const std::shared_ptr<ConnectAbort>& attempt,
               const std::shared_ptr<SshConnection>& connection);
    bool adopt(quint64 number, std::shared_ptr<SftpSession> files);

    // Guards the handles, the connection number and the attempt; never held while talking to the
    // server. Operations take a counted reference, so a connection outlives every call that is
    // still using it. Taken before the attempt's own lock (disconnect() aborts it under this
    // one), never while a connection's lock is held. Lock order: docs/threads.md.
    mutable std::mutex handles_mutex_;
    std::shared_ptr<SshConnection> client_;
    std::shared_ptr<SftpSession> sftp_;
    // The session sftp_ last replaced, kept until the next replacement or disconnect(): one
    // given up with replies owed still has its channel open, so that the server carries out
    // what it was sent last (a cancelled upload's removal of its file) rather than dying at the
    // close before it reads it. Dropped outside the lock, as every handle.
    std::shared_ptr<SftpSession> retired_;
    // Counts connect() and disconnect() calls: a connection is stored only by the attempt whose
    // number is still current.
    quint64 connection_number_ = 0;
    // The connect() under way, which disconnect() ends.
    std::shared_ptr<ConnectAbort> attempt_;
    // Held while a broken SFTP session is replaced, so that only one thread replaces it; the new
    // session opens under it. Taken before handles_mutex_ (docs/threads.md).
    std::mutex reopen_mutex_;

    std::atomic<std::chrono::milliseconds> file_reply_limit_{std::chrono::milliseconds(20000)};

    // Poll state, changed only by the poll thread.
    NetRateState net_state_;
    std::atomic<int> fetch_counter_{0};
};
