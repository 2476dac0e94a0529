#pragma once

#include "file_failure.h"
#include "tree_transfer.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class SftpSession;
class SshConnection;

// The SFTP session of one transfer run, its own: one that broke (a cancelled read gives its
// channel up) is replaced by a new one on the same connection. The session it replaced is kept
// until the next replacement, as the monitor keeps its own (its channel stays open, so that the
// server still carries out the last requests it was sent).
class RunSession {
  public:
    RunSession(std::shared_ptr<SshConnection> connection, std::chrono::milliseconds reply_limit);
    ~RunSession();
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;
    // A working session, or null with *why set when none can be opened.
    SftpSession* get(FileFailure* why);

  private:
    std::shared_ptr<SshConnection> connection_;
    std::chrono::milliseconds reply_limit_;
    std::unique_ptr<SftpSession> files_;
    std::unique_ptr<SftpSession> retired_;
};

// One item of a run while it is walked and copied.
struct RunItem {
    TransferItem item;
    ItemReport report{};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    qint64 total = 0; // the bytes of the files found to copy

    // One more file or folder failed; the first failure is the one the report keeps.
    void fail(const FileFailure& why, const QString& name);
    // The report's state and time, once nothing of the item is left to do.
    void finish();
};

// One file the walk found to copy.
struct PlannedFile {
    QByteArray remote;
    QString local;
    QString name; // the item's name and the path below it, for the report
    std::optional<quint64> size;
    // Download: the local file of the name may be replaced. Upload: one on the server is, so
    // the file goes through SftpSession::upload() rather than the batch.
    bool replace = false;
    std::size_t item = 0; // its RunItem's place in the run
};

// Walks one item: makes its folders at the destination, asks about the files already there,
// and adds the files to copy to the plan. Links are counted and skipped, never followed, and
// so are named pipes, sockets and devices; the chosen file or folder itself is taken as the
// person chose it, through a link if it is one. Holds the bounds of tree_transfer.h.
class TreeWalk {
  public:
    TreeWalk(RunSession& session, TransferSource& source, RunItem& item, std::size_t index,
             std::vector<PlannedFile>& plan)
        : session_(session), source_(source), item_(item), index_(index), plan_(plan) {}
    void run();

  private:
    // The names in a remote folder, and whether each is a folder.
    using RemoteNames = std::map<QByteArray, bool>;
    struct Folder {
        QByteArray remote;
        QString local;
        QString name;
        int depth = 0;
        bool made = false; // made by this run: nothing is in it yet
    };

    void download();
    void upload();
    void walk_remote(Folder top);
    void walk_local(Folder top);
    // Counts an entry of a folder; false once past the entry bound.
    bool take_entry();
    // A folder that exists already is used; false when it cannot be.
    bool local_folder(const QString& path, const QString& name);
    // The entries of a remote folder: name and whether it is a folder. No value on failure.
    std::optional<RemoteNames> remote_names(const QByteArray& folder, const QString& name);
    bool remote_folder(Folder* folder, const RemoteNames& there, const QByteArray& own_name);
    void plan_download(const QByteArray& remote, const QString& local, const QString& name,
                       std::optional<quint64> size);
    void plan_upload(const QString& local, const QByteArray& remote, const QString& name,
                     const RemoteNames& there, const QByteArray& own_name, qint64 size);
    [[nodiscard]] bool cancelled() const { return item_.item.control->is_cancelled(); }

    RunSession& session_;
    TransferSource& source_;
    RunItem& item_;
    const std::size_t index_;
    std::vector<PlannedFile>& plan_;
    qint64 entries_ = 0;
};
