// The storage page's actions on several entries at once: downloads and uploads of several files
// and whole folders, which go to the transfer queue, drops of local files on the table, and the
// delete of several rows, which is the page's own job as one delete is.

#include "background_jobs.h"
#include "dialog_seam.h"
#include "file_failure.h"
#include "remote_path.h"
#include "storage_page.h"
#include "transfer_control.h"
#include "transfer_queue.h"
#include "utf8_text.h"
#include "vps_monitor.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMimeData>
#include <QTableWidget>
#include <QUrl>

namespace {

// How many names a question about several entries shows; the details hold them all.
constexpr int NAMES_SHOWN = 5;

struct ManyDeleted {
    int failed = 0;
    QString first_failed;
    FileFailure first_failure;
    bool cancelled = false;
};

// "a, b, c, d, e and 7 more".
QString some_names(const QList<std::pair<QString, bool>>& entries) {
    QStringList shown;
    for (qsizetype i = 0; i < entries.size() && i < NAMES_SHOWN; ++i)
        shown.append(readable_text_elided(entries[i].first));
    QString text = shown.join(QStringLiteral(", "));
    if (entries.size() > NAMES_SHOWN)
        text += QStringLiteral(" and ") + TransferQueue::count(entries.size() - NAMES_SHOWN) +
                QStringLiteral(" more");
    return text;
}

QString items_words(qsizetype n) {
    return TransferQueue::count(n) + (n == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
}

} // namespace

QList<std::pair<QString, bool>> StoragePage::selected_entries() const {
    QModelIndexList rows = file_t->selectionModel()->selectedRows(0);
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QList<std::pair<QString, bool>> entries;
    for (const QModelIndex& index : rows) {
        const QTableWidgetItem* name = file_t->item(index.row(), 0);
        const QTableWidgetItem* type = file_t->item(index.row(), 1);
        if (name && type)
            entries.append(
                {name->data(Qt::UserRole).toString(), type->text() == QLatin1String("DIR")});
    }
    return entries;
}

// The entries go into the chosen folder under their names made safe as local names.
void StoragePage::download_selection() {
    const QList<std::pair<QString, bool>> entries = selected_entries();
    if (entries.isEmpty())
        return;
    const QString folder = DialogSeam::get_existing_directory(
        this, QStringLiteral("Download into folder"), local_folder(QString()));
    if (folder.isEmpty())
        return;
    last_local_folder_ = folder;
    QList<TransferItem> items;
    for (const auto& [name, is_dir] : entries) {
        TransferItem item;
        item.direction = TransferDirection::Download;
        item.source = remote_join(current_path_, name);
        item.destination = folder;
        items.append(item);
    }
    queue_->add(items);
}

void StoragePage::upload_folder() {
    const QString folder = DialogSeam::get_existing_directory(this, QStringLiteral("Upload folder"),
                                                              local_folder(QString()));
    if (folder.isEmpty())
        return;
    last_local_folder_ = QFileInfo(folder).absolutePath();
    upload_paths({folder}, current_path_);
}

void StoragePage::upload_paths(const QStringList& locals, const QString& folder) {
    QList<TransferItem> items;
    for (const QString& local : locals) {
        TransferItem item;
        item.direction = TransferDirection::Upload;
        item.source = local;
        item.destination = folder;
        items.append(item);
    }
    queue_->add(items);
}

// The listing ends with the queue's latest words, which may be a run's summary said after this
// item's end.
void StoragePage::transfer_landed(const QString& folder) {
    if (folder != current_path_ || busy_)
        return;
    // The row the person was on stays marked after the listing.
    const QTableWidgetItem* current = file_t->item(file_t->currentRow(), 0);
    if (current)
        mark_after_listing_ = current->data(Qt::UserRole).toString();
    list(QString(), [this](const QList<QStringList>&) { return queue_words_; });
}

void StoragePage::stop_transfers() {
    queue_->stop(TransferQueue::STOP_BOUND);
}

// One question for them all, No the default, as for one entry.
void StoragePage::delete_selection() {
    const QList<std::pair<QString, bool>> entries = selected_entries();
    if (entries.size() == 1)
        delete_item(entries[0].first, entries[0].second);
    if (entries.size() <= 1 || !idle())
        return;
    QStringList all;
    for (const auto& [name, is_dir] : entries)
        all.append(readable_text(name));
    const QMessageBox::StandardButton answer =
        DialogSeam::question(this, QStringLiteral("Delete"),
                             QStringLiteral("Delete %1 from the server?\n\n%2")
                                 .arg(items_words(entries.size()), some_names(entries)),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
                             QMessageBox::Question, all.join(QLatin1Char('\n')));
    if (answer == QMessageBox::Yes)
        start_delete_several(entries);
}

// The entries go one after another until the job is cancelled. A cancel, or a reply that never
// came, leaves it open whether the server deleted the entry: the listing that follows says how
// many are gone.
void StoragePage::start_delete_several(const QList<std::pair<QString, bool>>& entries) {
    const std::shared_ptr<TransferControl> control =
        begin_transfer(QStringLiteral("Deleting ") + items_words(entries.size()));
    if (!control)
        return;
    VPSMonitor* files = &files_;
    const QString folder = current_path_;
    jobs_.run<ManyDeleted>(
        [files, folder, entries, control] {
            ManyDeleted result;
            for (const auto& [name, is_dir] : entries) {
                if (control->is_cancelled()) {
                    result.cancelled = true;
                    break;
                }
                FileFailure why;
                if (files->delete_path(remote_join(folder, name), is_dir, &why, control.get()) &&
                    !why.failed())
                    continue;
                result.cancelled = why.cause == FileFailure::Cause::Cancelled;
                if (result.cancelled)
                    break;
                if (result.failed++ == 0) {
                    result.first_failed = name;
                    result.first_failure = why;
                }
                if (why.cause == FileFailure::Cause::NoConnection ||
                    why.cause == FileFailure::Cause::ConnectionLost)
                    break;
            }
            return result;
        },
        [this, entries](const ManyDeleted& result) {
            const FileFailure::Cause cause = result.first_failure.cause;
            if (result.failed > 0 && cause == FileFailure::Cause::NoConnection) {
                end_job(QString(), result.first_failure);
                return;
            }
            end_job();
            const qsizetype all = entries.size();
            list(QString(), [entries, result, all](const QList<QStringList>& rows) {
                qsizetype gone = 0;
                for (const auto& entry : entries) {
                    gone += std::none_of(rows.begin(), rows.end(), [&](const QStringList& row) {
                        return row.value(0) == entry.first;
                    });
                }
                if (gone == all)
                    return QStringLiteral("Deleted ") + items_words(all);
                if (result.cancelled)
                    return QStringLiteral("Delete cancelled: deleted %1 of %2")
                        .arg(TransferQueue::count(gone), items_words(all));
                QString text = QStringLiteral("Deleted %1 of %2")
                                   .arg(TransferQueue::count(gone), items_words(all));
                if (result.failed > 0)
                    text += QStringLiteral("; cannot delete ") +
                            readable_text_elided(result.first_failed) + QStringLiteral(": ") +
                            failure_reason(result.first_failure) +
                            QStringLiteral(" (%1 failed)").arg(TransferQueue::count(result.failed));
                return text;
            });
        });
}

QString StoragePage::drop_folder(const QPoint& pos) const {
    const QTableWidgetItem* item = file_t->itemAt(pos);
    if (!item)
        return current_path_;
    const QTableWidgetItem* name = file_t->item(item->row(), 0);
    const QTableWidgetItem* type = file_t->item(item->row(), 1);
    if (name && type && type->text() == QLatin1String("DIR"))
        return remote_join(current_path_, name->data(Qt::UserRole).toString());
    return current_path_;
}

bool StoragePage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == file_t->viewport())
        return drag_event(event);
    return QWidget::eventFilter(watched, event);
}

// Only local files and folders are taken; the status line says where they would land while the
// drag is over the table, and what it said before once the drag leaves.
bool StoragePage::drag_event(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::DragLeave) {
        if (before_drag_)
            files_status->setText(*std::exchange(before_drag_, std::nullopt));
        return true;
    }
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    auto* drop = static_cast<QDropEvent*>(event);
    QStringList locals;
    bool all_local = drop->mimeData()->hasUrls();
    for (const QUrl& url : drop->mimeData()->urls()) {
        all_local = all_local && url.isLocalFile();
        locals.append(url.toLocalFile());
    }
    if (!before_drag_)
        before_drag_ = files_status->text();
    if (!all_local || locals.isEmpty()) {
        files_status->setText(QStringLiteral("Only local files and folders can be dropped here"));
        drop->ignore();
        if (type == QEvent::Drop)
            before_drag_.reset();
        return true;
    }
    const QString folder = drop_folder(drop->position().toPoint());
    if (type != QEvent::Drop) {
        files_status->setText(QStringLiteral("Drop to upload into ") +
                              readable_text_elided(folder));
        drop->acceptProposedAction();
        return true;
    }
    drop->acceptProposedAction();
    files_status->setText(*std::exchange(before_drag_, std::nullopt));
    upload_paths(locals, folder);
    return true;
}
