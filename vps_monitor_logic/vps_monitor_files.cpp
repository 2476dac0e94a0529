// VPSMonitor's operations on the server's files: the nginx site configuration read and the SFTP
// file operations of the storage tab.

#include "directory_listing.h"
#include "sftp_session.h"
#include "shell_quote.h"
#include "utf8_text.h"
#include "vps_monitor.h"

#include <QFile>
#include <QSaveFile>

namespace {

const QString SITES_ENABLED = QStringLiteral("/etc/nginx/sites-enabled/");

// The path as the bytes it came from (names are listed through decode_utf8_exact). An empty path
// is the login's folder, which OpenSSH's server lists only under the name ".".
QByteArray remote(const QString& path) {
    return path.isEmpty() ? QByteArrayLiteral(".") : encode_utf8_exact(path);
}

} // namespace

std::optional<QString> VPSMonitor::get_nginx_config(const QString& site) {
    return execute(QStringLiteral("cat ") + shell_quote(SITES_ENABLED + site));
}

QList<QStringList> VPSMonitor::list_dir(const QString& path, bool* truncated) {
    const std::shared_ptr<SftpSession> files = file_session();
    if (!files)
        return {};
    const std::optional<QList<SftpEntry>> entries = files->list_directory(remote(path), truncated);
    if (!entries)
        return {};
    return listing_rows(*entries);
}

std::optional<QByteArray> VPSMonitor::get_file_bytes(const QString& remote_path, bool* too_large,
                                                     TransferControl* control) {
    const std::shared_ptr<SftpSession> files = file_session();
    if (!files)
        return std::nullopt;
    return files->read_file(remote(remote_path), PREVIEW_LIMIT, too_large, control);
}

bool VPSMonitor::download_file(const QString& remote_path, const QString& local_path,
                               TransferControl* control) {
    const std::shared_ptr<SftpSession> files = file_session();
    if (!files)
        return false;
    // The file appears under its name only once it is complete: a broken or cancelled transfer
    // leaves the earlier file, if any, as it was and no partial file behind.
    QSaveFile local(local_path);
    if (!local.open(QIODevice::WriteOnly))
        return false;
    if (!files->download(remote(remote_path), local, control)) {
        local.cancelWriting();
        return false;
    }
    return local.commit();
}

bool VPSMonitor::upload_file(const QString& local_path, const QString& remote_path,
                             TransferControl* control) {
    const std::shared_ptr<SftpSession> files = file_session();
    if (!files)
        return false;
    QFile local(local_path);
    if (!local.open(QIODevice::ReadOnly))
        return false;
    return files->upload(local, remote(remote_path), control);
}

bool VPSMonitor::delete_path(const QString& path, bool is_dir) {
    const std::shared_ptr<SftpSession> files = file_session();
    if (!files)
        return false;
    if (is_dir) {
        // Whether anything was removed is not known here; the caller's new listing shows it.
        (void)execute(QStringLiteral("rm -rf -- ") + shell_quote(path));
        return true;
    }
    return files->remove(remote(path));
}

bool VPSMonitor::rename_path(const QString& old_path, const QString& new_path) {
    const std::shared_ptr<SftpSession> files = file_session();
    return files && files->rename(remote(old_path), remote(new_path));
}

bool VPSMonitor::mkdir(const QString& path) {
    const std::shared_ptr<SftpSession> files = file_session();
    return files && files->make_directory(remote(path));
}
