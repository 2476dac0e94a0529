// The storage tab's actions on a row (open, download, delete) and its buttons that change the
// server's files (new folder, upload). Each runs as the tab's one job; one that worked lists the
// folder again, one that failed says in the status line what and why, and lists nothing, so
// that the words stay until the next action.

#include "background_jobs.h"
#include "dialog_seam.h"
#include "file_failure.h"
#include "file_preview_dialog.h"
#include "remote_path.h"
#include "storage_page.h"
#include "transfer_control.h"
#include "transfer_progress.h"
#include "upload_mode.h"
#include "utf8_text.h"
#include "vps_monitor.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>

namespace {

// What opening an entry found: a folder to enter (a link to one too), or the file's content.
struct FileRead {
    bool folder = false;
    bool too_large = false;
    bool empty = false;
    std::optional<PreviewContent> content;
    FileFailure why;
};

// The outcome of an action that changes the server's files.
struct Change {
    bool done = false;
    FileFailure why;
};

// A name in a sentence (a question, the status line, the progress): readable, and cut in the
// middle when long, so that no name stretches a box or the window.
QString brief(const QString& exact) {
    return readable_text_elided(exact);
}

// The whole readable name, for the details of a box whose text shows it cut; empty when the
// text shows it whole.
QString whole_when_cut(const QString& exact) {
    const QString whole = readable_text(exact);
    return whole == brief(exact) ? QString() : whole;
}

// A change whose request went out and was never answered: the server may have made it.
bool in_doubt(const FileFailure& why) {
    return why.cause == FileFailure::Cause::Cancelled || why.cause == FileFailure::Cause::TimedOut;
}

} // namespace

// Opens the entry: a folder, or a link to one, is entered; a file is shown. A listing tells a
// link only as a link, so the server is asked where the path leads first. An unreadable or empty
// file opens nothing and the status line says why; one past the preview limit says so in a
// message.
void StoragePage::preview_selected(const QString& name) {
    const QString shown = readable_text(name);
    const std::shared_ptr<TransferControl> control =
        begin_transfer(QStringLiteral("Reading ") + brief(name));
    if (!control)
        return;
    VPSMonitor* files = &files_;
    const QString path = remote_join(current_path_, name);
    jobs_.run<FileRead>(
        [files, path, shown, control] {
            FileRead read;
            const std::optional<bool> folder = files->is_folder(path, &read.why, control.get());
            read.folder = folder.value_or(false);
            if (!folder || read.folder)
                return read;
            const std::optional<QByteArray> bytes =
                files->get_file_bytes(path, &read.too_large, control.get(), &read.why);
            read.empty = bytes && bytes->isEmpty();
            if (bytes && !read.empty)
                read.content = FilePreviewDialog::prepare(shown, *bytes);
            return read;
        },
        [this, path, name, shown, control](const FileRead& read) {
            if (read.folder) {
                end_job();
                current_path_ = path;
                refresh_files();
                return;
            }
            if (read.empty)
                end_job(brief(name) + QStringLiteral(" is empty"));
            else if (!read.content && !read.too_large && !control->is_cancelled())
                end_job(QStringLiteral("preview ") + brief(name), read.why);
            else
                end_job();
            if (read.too_large) {
                // One arg() for both: a second would replace a "%1" that the name holds.
                DialogSeam::information(
                    this, QStringLiteral("Preview"),
                    QStringLiteral("'%1' is too large to preview (more than %2 MiB).")
                        .arg(brief(name),
                             QString::number(VPSMonitor::PREVIEW_LIMIT / (1024 * 1024))),
                    whole_when_cut(name));
                return;
            }
            if (!read.content)
                return;
            FilePreviewDialog dialog(shown, *read.content, preview_sheet_(), this);
            dialog.exec();
        });
}

// A failed download leaves no file, and an earlier one of that name as it was; the tab says why
// it failed, or that it was cancelled. The save dialog proposes the name with its controls and
// invisible characters as "_", so that no local name holds them unseen.
void StoragePage::download_selected(const QString& name) {
    if (!idle())
        return;
    const QString shown = brief(name);
    const QString local = DialogSeam::get_save_file_name(this, QStringLiteral("Save"),
                                                         local_folder(local_file_name(name)));
    remember_local(local);
    if (local.isEmpty())
        return;
    const std::shared_ptr<TransferControl> control =
        begin_transfer(QStringLiteral("Downloading ") + shown);
    if (!control)
        return;
    VPSMonitor* files = &files_;
    const QString path = remote_join(current_path_, name);
    jobs_.run<Change>(
        [files, path, local, control] {
            Change change;
            change.done = files->download_file(path, local, control.get(), &change.why);
            return change;
        },
        [this, control, shown, local](const Change& change) {
            if (control->is_cancelled())
                end_job(QStringLiteral("Download cancelled"));
            else if (!change.done)
                end_job(QStringLiteral("download ") + shown, change.why);
            else
                end_job(QStringLiteral("Downloaded %1 (%2)")
                            .arg(shown, TransferProgress::size_text(QFileInfo(local).size())));
        });
}

void StoragePage::delete_item(const QString& name, bool is_dir) {
    if (!idle())
        return;
    const QMessageBox::StandardButton answer = DialogSeam::question(
        this, QStringLiteral("Delete"),
        QStringLiteral("Destroy '") + brief(name) + QStringLiteral("'?"),
        // No is the default: Delete then Return, or a stray Return, keeps the file.
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Question,
        whole_when_cut(name));
    if (answer != QMessageBox::Yes)
        return;
    const std::shared_ptr<TransferControl> control =
        begin_transfer(QStringLiteral("Deleting ") + brief(name));
    if (!control)
        return;
    VPSMonitor* files = &files_;
    const QString path = remote_join(current_path_, name);
    // A folder goes with "rm -rf", which is reported done whatever it did: only the check that
    // follows it says whether the folder is gone.
    jobs_.run<Change>(
        [files, path, is_dir, control] {
            Change change;
            change.done = files->delete_path(path, is_dir, &change.why, control.get()) &&
                          !change.why.failed();
            return change;
        },
        [this, name, shown = brief(name)](const Change& change) {
            if (in_doubt(change.why)) {
                // The server may have deleted it all the same: the listing says.
                end_job();
                list_to_learn(name,
                              change.why.cause == FileFailure::Cause::Cancelled
                                  ? QStringLiteral("Delete cancelled")
                                  : cannot(QStringLiteral("delete ") + shown, change.why),
                              QStringLiteral("Deleted ") + shown);
                return;
            }
            if (!change.done) {
                end_job(QStringLiteral("delete ") + shown, change.why);
                return;
            }
            end_job();
            list(QStringLiteral("Deleted ") + shown);
        });
}

// The name is taken as typed: spaces around it are part of it.
void StoragePage::new_folder() {
    if (!idle())
        return;
    const std::optional<QString> name =
        DialogSeam::get_text(this, QStringLiteral("New Folder"), QStringLiteral("Name:"));
    if (!name || name->isEmpty())
        return;
    const std::shared_ptr<TransferControl> control =
        begin_transfer(QStringLiteral("Creating ") + brief(*name));
    if (!control)
        return;
    VPSMonitor* files = &files_;
    const QString path = remote_join(current_path_, *name);
    jobs_.run<Change>(
        [files, path, control] {
            Change change;
            change.done = files->mkdir(path, &change.why, control.get());
            return change;
        },
        [this, made = *name, shown = brief(*name)](const Change& change) {
            if (in_doubt(change.why)) {
                // The server may have made it all the same: the listing says.
                end_job();
                list_to_learn(made, QStringLiteral("Created folder ") + shown,
                              change.why.cause == FileFailure::Cause::Cancelled
                                  ? QStringLiteral("New folder cancelled")
                                  : cannot(QStringLiteral("create folder ") + shown, change.why));
                return;
            }
            if (!change.done) {
                // OpenSSH's server answers a name already taken with its catch-all refusal.
                QString outcome = cannot(QStringLiteral("create folder ") + shown, change.why);
                if (change.why.cause == FileFailure::Cause::Refused)
                    outcome += QStringLiteral(" (it may already exist)");
                end_job(outcome, change.why.cause == FileFailure::Cause::ConnectionLost);
                return;
            }
            end_job();
            list(QStringLiteral("Created folder ") + shown);
        });
}

// A file of the same name in the listing is replaced only when the user says so; a folder of
// that name, or a link to one, is never replaced. A listing shows a link as a file, so the server
// is asked first where a listed file of that name leads. A cancelled upload is told, and the
// listing shows that nothing changed.
void StoragePage::upload_file() {
    if (!idle())
        return;
    const QStringList chosen =
        DialogSeam::get_open_file_names(this, QStringLiteral("Upload"), local_folder(QString()));
    const QString local = chosen.value(0);
    remember_local(local);
    if (local.isEmpty())
        return;
    // Several files go to the queue, each an item; one goes as it always went.
    if (chosen.size() > 1) {
        upload_paths(chosen, current_path_);
        return;
    }
    const QString file_name = QFileInfo(local).fileName();
    const std::optional<bool> listed_as_folder = listed_folder(file_name);
    if (!listed_as_folder) {
        upload_checked(local, false);
        return;
    }
    if (*listed_as_folder) {
        say(QStringLiteral("Cannot upload ") + brief(file_name) +
            QStringLiteral(": a folder of that name exists"));
        return;
    }
    const std::shared_ptr<TransferControl> control =
        begin_transfer(QStringLiteral("Checking ") + brief(file_name));
    if (!control)
        return;
    VPSMonitor* files = &files_;
    const QString remote = remote_join(current_path_, file_name);
    jobs_.run<FileRead>(
        [files, remote, control] {
            FileRead read;
            read.folder = files->is_folder(remote, &read.why, control.get()).value_or(false);
            return read;
        },
        [this, local](const FileRead& read) {
            const QString shown = brief(QFileInfo(local).fileName());
            if (read.why.cause == FileFailure::Cause::Cancelled) {
                end_job(QStringLiteral("Upload cancelled")); // only a look-up was made
                return;
            }
            // A link that leads nowhere is replaced as a file would be.
            if (read.why.failed() && read.why.cause != FileFailure::Cause::DanglingLink) {
                end_job(QStringLiteral("upload ") + shown, read.why);
                return;
            }
            if (read.folder) {
                end_job(QStringLiteral("Cannot upload ") + shown +
                        QStringLiteral(": a folder of that name exists"));
                return;
            }
            end_job();
            upload_checked(local, true);
        });
}

void StoragePage::upload_checked(const QString& local, bool exists) {
    const QString file_name = QFileInfo(local).fileName();
    const QString shown = brief(file_name);
    if (exists && DialogSeam::question(
                      this, QStringLiteral("Upload"),
                      QStringLiteral("Replace '") + shown + QStringLiteral("' on the server?"),
                      // No is the default: a stray Return keeps the server's file.
                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Question,
                      whole_when_cut(file_name)) != QMessageBox::Yes) {
        say(QStringLiteral("Upload cancelled"));
        return;
    }
    start_upload(local, remote_join(current_path_, file_name), UploadMode::Replace);
}

// A file that cannot be replaced safely (its owner would change, or its folder takes no new
// files) is written over in place only when the user says so. A cancel is said to have changed
// nothing only when the server's file is as it was; every other end says what the server holds.
void StoragePage::start_upload(const QString& local, const QString& remote, UploadMode mode) {
    const QString file_name = QFileInfo(local).fileName();
    const QString shown = brief(file_name);
    const std::shared_ptr<TransferControl> control =
        begin_transfer(QStringLiteral("Uploading ") + shown);
    if (!control)
        return;
    VPSMonitor* files = &files_;
    jobs_.run<Change>(
        [files, local, remote, control, mode] {
            Change change;
            change.done = files->upload_file(local, remote, control.get(), &change.why, mode);
            return change;
        },
        [this, local, remote, mode, file_name, shown](const Change& change) {
            if (change.done) {
                end_job();
                list(QStringLiteral("Uploaded ") + shown);
                return;
            }
            if (change.why.cause == FileFailure::Cause::UnsafeReplace &&
                mode == UploadMode::Replace) {
                end_job();
                if (DialogSeam::question(
                        this, QStringLiteral("Upload"), unsafe_replace_question(shown),
                        // No is the default: a stray Return keeps the file whole.
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Question,
                        whole_when_cut(file_name)) == QMessageBox::Yes)
                    start_upload(local, remote, UploadMode::InPlace);
                else
                    say(QStringLiteral("Upload cancelled"));
                return;
            }
            if (change.why.cause != FileFailure::Cause::Cancelled) {
                end_job(QStringLiteral("upload ") + shown, change.why);
                return;
            }
            end_job();
            list(QStringLiteral("Upload cancelled"));
            DialogSeam::information(
                this, QStringLiteral("Upload"),
                QStringLiteral("The upload of '%1' was cancelled; nothing on the server was "
                               "changed.")
                    .arg(shown),
                whole_when_cut(file_name));
        });
}

QString StoragePage::local_folder(const QString& file) const {
    if (last_local_folder_.isEmpty())
        return file;
    return file.isEmpty() ? last_local_folder_ : QDir(last_local_folder_).filePath(file);
}

void StoragePage::remember_local(const QString& chosen) {
    if (!chosen.isEmpty())
        last_local_folder_ = QFileInfo(chosen).absolutePath();
}
