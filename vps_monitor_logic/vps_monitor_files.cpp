// VPSMonitor's operations on the server's files: the nginx site configuration read and the SFTP
// file operations of the storage tab.

#include "directory_listing.h"
#include "shell_quote.h"
#include "ssh/sftp_session.h"
#include "utf8_text.h"
#include "vps_monitor.h"

#include <QFile>
#include <QSaveFile>

namespace {

const QString SITES_ENABLED = QStringLiteral("/etc/nginx/sites-enabled/");

constexpr quint32 TYPE_BITS = 0170000;
constexpr quint32 DIRECTORY_TYPE = 0040000;
constexpr quint32 LINK_TYPE = 0120000;

// The path as the bytes it came from (names are listed through decode_utf8_exact). An empty path
// is the login's folder, which OpenSSH's server lists only under the name ".".
QByteArray remote(const QString& path) {
    return path.isEmpty() ? QByteArrayLiteral(".") : encode_utf8_exact(path);
}

bool has_type(const SftpEntry& entry, quint32 type) {
    return entry.permissions && (*entry.permissions & TYPE_BITS) == type;
}

// Sets *why, when asked, and gives the operation's value.
template <typename Failed> Failed failing(FileFailure* why, FileFailure failure, Failed value) {
    if (why != nullptr)
        *why = failure;
    return value;
}

} // namespace

std::optional<QString> VPSMonitor::get_nginx_config(const QString& site) {
    return execute(QStringLiteral("cat ") + shell_quote(SITES_ENABLED + site));
}

QList<QStringList> VPSMonitor::list_dir(const QString& path, bool* truncated, FileFailure* why,
                                        TransferControl* control) {
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return {};
    const std::optional<QList<SftpEntry>> entries =
        files->list_directory(remote(path), truncated, why, control);
    if (!entries)
        return {};
    return listing_rows(*entries);
}

std::optional<bool> VPSMonitor::is_folder(const QString& path, FileFailure* why,
                                          TransferControl* control) {
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return std::nullopt;
    FileFailure failure;
    const std::optional<SftpEntry> target = files->stat(remote(path), true, &failure, control);
    if (target)
        return failing(why, {}, std::optional(has_type(*target, DIRECTORY_TYPE)));
    // Nothing at the end of the path: the entry itself may still be there, as a link.
    if (failure.cause == FileFailure::Cause::NoSuchFile) {
        const std::optional<SftpEntry> entry = files->stat(remote(path), false, nullptr, control);
        if (entry && has_type(*entry, LINK_TYPE))
            failure = {FileFailure::Cause::DanglingLink};
    }
    return failing(why, failure, std::optional<bool>());
}

std::optional<QByteArray> VPSMonitor::get_file_bytes(const QString& remote_path, bool* too_large,
                                                     TransferControl* control, FileFailure* why) {
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return std::nullopt;
    return files->read_file(remote(remote_path), PREVIEW_LIMIT, too_large, control, why);
}

bool VPSMonitor::download_file(const QString& remote_path, const QString& local_path,
                               TransferControl* control, FileFailure* why) {
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return false;
    // The file appears under its name only once it is complete: a broken or cancelled transfer
    // leaves the earlier file, if any, as it was and no partial file behind.
    QSaveFile local(local_path);
    if (!local.open(QIODevice::WriteOnly))
        return failing(why, {FileFailure::Cause::LocalWrite}, false);
    if (!files->download(remote(remote_path), local, control, why)) {
        local.cancelWriting();
        return false;
    }
    return local.commit() || failing(why, {FileFailure::Cause::LocalWrite}, false);
}

bool VPSMonitor::upload_file(const QString& local_path, const QString& remote_path,
                             TransferControl* control, FileFailure* why, UploadMode mode) {
    const std::shared_ptr<SftpSession> files = file_session(why, control);
    if (!files)
        return false;
    QFile local(local_path);
    if (!local.open(QIODevice::ReadOnly))
        return failing(why, {FileFailure::Cause::LocalRead}, false);
    QByteArray leftover;
    if (files->upload(local, remote(remote_path), control, why, &leftover, mode))
        return true;
    // The channel broke with the upload's unfinished file on the server: a new session
    // removes it.
    if (!leftover.isEmpty()) {
        if (const std::shared_ptr<SftpSession> fresh = file_session())
            (void)fresh->remove(leftover);
    }
    return false;
}

bool VPSMonitor::delete_path(const QString& path, bool is_dir, FileFailure* why) {
    const std::shared_ptr<SftpSession> files = file_session(why);
    if (!files)
        return false;
    if (!is_dir)
        return files->remove(remote(path), why);
    // What rm could not remove shows in no output we read; whether the folder is gone afterwards
    // is what counts, looked at without following a link.
    if (!execute(QStringLiteral("rm -rf -- ") + shell_quote(path)))
        return failing(why, {FileFailure::Cause::ConnectionLost}, true);
    FileFailure failure;
    if (files->stat(remote(path), false, &failure))
        failure = {FileFailure::Cause::StillThere};
    else if (failure.cause == FileFailure::Cause::NoSuchFile)
        failure = {};
    return failing(why, failure, true);
}

bool VPSMonitor::rename_path(const QString& old_path, const QString& new_path, FileFailure* why) {
    const std::shared_ptr<SftpSession> files = file_session(why);
    return files && files->rename(remote(old_path), remote(new_path), why);
}

bool VPSMonitor::mkdir(const QString& path, FileFailure* why) {
    const std::shared_ptr<SftpSession> files = file_session(why);
    return files && files->make_directory(remote(path), why);
}
