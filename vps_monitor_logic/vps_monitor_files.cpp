// VPSMonitor's operations on the server's files: the nginx site configuration read and the SFTP
// file operations of the storage tab.

#include "directory_listing.h"
#include "shell_quote.h"
#include "ssh/sftp_session.h"
#include "utf8_text.h"
#include "vps_monitor.h"

#include <QFile>
#include <QSaveFile>
#include <utility>

namespace {

const QString SITES_ENABLED = QStringLiteral("/etc/nginx/sites-enabled/");

// Linux takes no path of PATH_MAX (4096) bytes or more, its terminating zero included, and no
// name of more than NAME_MAX (255) bytes in any file system it mounts read-write; sftp-server
// hands the path to the kernel as it comes. A longer one cannot name anything, and the server's
// answer to it says nothing useful (OpenSSH's sftp-server refuses a path past its own buffer as
// a malformed message), so it is refused here.
constexpr qsizetype MAX_PATH_BYTES = 4095;
constexpr qsizetype MAX_NAME_BYTES = 255;
// Looks after a folder delete whose first look failed for the connection's sake, not the
// folder's.
constexpr int DELETE_LOOKS = 3;

// The path as the bytes it came from (names are listed through decode_utf8_exact). An empty path
// is the login's folder, which OpenSSH's server lists only under the name ".".
QByteArray remote(const QString& path) {
    return path.isEmpty() ? QByteArrayLiteral(".") : encode_utf8_exact(path);
}

// The path's bytes for the server, or no value, with *why set, when no server takes it.
std::optional<QByteArray> remote_checked(const QString& path, FileFailure* why) {
    QByteArray bytes = remote(path);
    bool fits = bytes.size() <= MAX_PATH_BYTES;
    for (qsizetype start = 0; fits && start < bytes.size();) {
        qsizetype end = bytes.indexOf('/', start);
        if (end < 0)
            end = bytes.size();
        fits = end - start <= MAX_NAME_BYTES;
        start = end + 1;
    }
    if (fits)
        return bytes;
    if (why != nullptr)
        *why = {FileFailure::Cause::NameTooLong};
    return std::nullopt;
}

// Sets *why, when asked, and gives the operation's value.
template <typename Failed> Failed failing(FileFailure* why, FileFailure failure, Failed value) {
    if (why != nullptr)
        *why = std::move(failure);
    return value;
}

} // namespace

std::optional<QString> VPSMonitor::get_nginx_config(const QString& site) {
    return execute(QStringLiteral("cat ") + shell_quote(SITES_ENABLED + site));
}

QList<QStringList> VPSMonitor::list_dir(const QString& path, bool* truncated, FileFailure* why,
                                        TransferControl* control) {
    const std::optional<QByteArray> target = remote_checked(path, why);
    if (!target)
        return {};
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return {};
    const std::optional<QList<SftpEntry>> entries =
        files->list_directory(*target, truncated, why, control);
    if (!entries)
        return {};
    return listing_rows(*entries);
}

std::optional<bool> VPSMonitor::is_folder(const QString& path, FileFailure* why,
                                          TransferControl* control) {
    const std::optional<QByteArray> bytes = remote_checked(path, why);
    if (!bytes)
        return std::nullopt;
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return std::nullopt;
    FileFailure failure;
    const std::optional<SftpEntry> target = files->stat(*bytes, true, &failure, control);
    if (target)
        return failing(why, {}, std::optional(target->has_type(sftp::DIRECTORY_TYPE)));
    // Nothing at the end of the path: the entry itself may still be there, as a link.
    if (failure.cause == FileFailure::Cause::NoSuchFile) {
        const std::optional<SftpEntry> entry = files->stat(*bytes, false, nullptr, control);
        if (entry && entry->has_type(sftp::LINK_TYPE))
            failure = {FileFailure::Cause::DanglingLink};
    }
    return failing(why, failure, std::optional<bool>());
}

std::optional<QByteArray> VPSMonitor::get_file_bytes(const QString& remote_path, bool* too_large,
                                                     TransferControl* control, FileFailure* why) {
    const std::optional<QByteArray> bytes = remote_checked(remote_path, why);
    if (!bytes)
        return std::nullopt;
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return std::nullopt;
    return files->read_file(*bytes, PREVIEW_LIMIT, too_large, control, why);
}

bool VPSMonitor::download_file(const QString& remote_path, const QString& local_path,
                               TransferControl* control, FileFailure* why) {
    const std::optional<QByteArray> bytes = remote_checked(remote_path, why);
    if (!bytes)
        return false;
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return false;
    // The file appears under its name only once it is complete: a broken or cancelled transfer
    // leaves the earlier file, if any, as it was and no partial file behind.
    QSaveFile local(local_path);
    if (!local.open(QIODevice::WriteOnly))
        return failing(why, {FileFailure::Cause::LocalWrite}, false);
    if (!files->download(*bytes, local, control, why)) {
        local.cancelWriting();
        return false;
    }
    return local.commit() || failing(why, {FileFailure::Cause::LocalWrite}, false);
}

bool VPSMonitor::upload_file(const QString& local_path, const QString& remote_path,
                             TransferControl* control, FileFailure* why, UploadMode mode) {
    const std::optional<QByteArray> bytes = remote_checked(remote_path, why);
    if (!bytes)
        return false;
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return false;
    QFile local(local_path);
    if (!local.open(QIODevice::ReadOnly))
        return failing(why, {FileFailure::Cause::LocalRead}, false);
    QByteArray leftover;
    if (files->upload(local, *bytes, control, why, &leftover, mode))
        return true;
    // The channel broke with the upload's unfinished file on the server: a new session
    // removes it.
    if (!leftover.isEmpty()) {
        if (const std::shared_ptr<SftpSession> fresh = file_session())
            (void)fresh->remove(leftover);
    }
    return false;
}

bool VPSMonitor::delete_path(const QString& path, bool is_dir, FileFailure* why,
                             TransferControl* control) {
    const std::optional<QByteArray> bytes = remote_checked(path, why);
    if (!bytes)
        return false;
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return false;
    if (!is_dir)
        return files->remove(*bytes, why, control);
    // What rm could not remove shows in no output we read; whether the folder is gone afterwards
    // is what counts, looked at without following a link.
    if (!execute(QStringLiteral("rm -rf -- ") + shell_quote(path)))
        return failing(why, {FileFailure::Cause::ConnectionLost}, true);
    return failing(why, folder_left(*bytes, control), true);
}

FileFailure VPSMonitor::folder_left(const QByteArray& path, TransferControl* control) {
    // A look that timed out or lost its channel says nothing of the folder: rm has run, and
    // saying it could not delete a folder that is gone would be false. Each look goes over a
    // working session, a new one when the last broke.
    FileFailure failure;
    for (int look = 0; look < DELETE_LOOKS; ++look) {
        const std::shared_ptr<SftpSession> files = file_session(&failure, control);
        if (files) {
            failure = {};
            if (files->stat(path, false, &failure, control))
                return {FileFailure::Cause::StillThere};
        }
        switch (failure.cause) {
        case FileFailure::Cause::NoSuchFile:
            return {};
        case FileFailure::Cause::TimedOut:
        case FileFailure::Cause::ConnectionLost:
        case FileFailure::Cause::NoFileService:
        case FileFailure::Cause::BadReply:
            continue;
        default:
            return failure;
        }
    }
    return failure;
}

bool VPSMonitor::rename_path(const QString& old_path, const QString& new_path, FileFailure* why,
                             TransferControl* control, bool replace) {
    const std::optional<QByteArray> from = remote_checked(old_path, why);
    const std::optional<QByteArray> to = from ? remote_checked(new_path, why) : std::nullopt;
    if (!to)
        return false;
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    return files && files->rename(*from, *to, why, control, replace);
}

bool VPSMonitor::mkdir(const QString& path, FileFailure* why, TransferControl* control) {
    const std::optional<QByteArray> bytes = remote_checked(path, why);
    if (!bytes)
        return false;
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    return files && files->make_directory(*bytes, why, control);
}
