// The storage page: its widgets, its one job at a time, the listing and the ways through
// folders. The actions on a row and the buttons that change files: storage_actions.cpp.
// Names and the current path are held exactly as listed (decode_utf8_exact) and shown in their
// readable form; only the exact form goes back to the server. When an action fails, the status
// line beside the path says what failed and why, so that a refusal never looks like an empty
// folder or like nothing.

#include "storage_page.h"

#include "background_jobs.h"
#include "elided_label.h"
#include "file_failure.h"
#include "file_table_keys.h"
#include "remote_path.h"
#include "transfer_control.h"
#include "transfer_progress.h"
#include "transfer_queue.h"
#include "utf8_text.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

const QString DIR_TYPE = QStringLiteral("DIR");

// Exact name and type of the row that holds the item.
std::pair<QString, QString> row_entry(const QTableWidget* table, const QTableWidgetItem* item) {
    const int row = item->row();
    const QTableWidgetItem* name = table->item(row, 0);
    const QTableWidgetItem* type = table->item(row, 1);
    return {name ? name->data(Qt::UserRole).toString() : QString(),
            type ? type->text() : QString()};
}

// The name cells of rows [from, to) show the readable form and keep the exact name for
// row_entry.
void keep_exact_names(QTableWidget* table, const QList<QStringList>& rows, qsizetype from,
                      qsizetype to) {
    for (qsizetype row = from; row < to && row < table->rowCount(); ++row) {
        QTableWidgetItem* name = table->item(int(row), 0);
        if (!name || rows[row].isEmpty())
            continue;
        name->setData(Qt::UserRole, rows[row][0]);
        name->setText(readable_text(rows[row][0]));
    }
}

bool about_connection(const FileFailure& why) {
    return why.cause == FileFailure::Cause::NoConnection ||
           why.cause == FileFailure::Cause::ConnectionLost;
}

QString folder_words(const QString& path) {
    return path.isEmpty() ? QStringLiteral("the login folder") : readable_text_elided(path);
}

// How long the page may spend putting listed rows into the table in one turn of its event
// loop, and how many rows go in between two looks at the clock. Put in at once, a folder of
// 20,000 entries held the window for about a tenth of a second.
constexpr int FILL_BUDGET_MS = 8;
constexpr qsizetype FILL_STEP = 128;

struct Listing {
    QList<QStringList> rows;
    bool truncated = false;
    FileFailure why;
};

} // namespace

StoragePage::StoragePage(VPSMonitor& files, BackgroundJobs& jobs,
                         std::function<QString()> preview_sheet, QWidget* parent)
    : QWidget(parent), files_(files), jobs_(jobs), preview_sheet_(std::move(preview_sheet)) {
    setObjectName(QStringLiteral("storage_page"));
    build();
}

void StoragePage::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0); // the tab around it has the margins

    auto* path_row = new QHBoxLayout;
    path_edit = new ElidedLabel(QStringLiteral("/"), Qt::ElideLeft); // never widens the window
    path_edit->setObjectName(QStringLiteral("path_edit"));
    path_edit->setAccessibleDescription(QStringLiteral("Current folder"));
    path_edit->setTextFormat(Qt::PlainText); // a name may look like markup
    path_edit->setStyleSheet(QStringLiteral("background: #111; padding: 10px; color: #EEE; "
                                            "border: 1px solid #333; border-radius: 4px;"));
    path_row->addWidget(path_edit, 1);
    files_status = new QLabel;
    files_status->setObjectName(QStringLiteral("files_status"));
    files_status->setAccessibleName(QStringLiteral("Storage status"));
    files_status->setTextFormat(Qt::PlainText);
    path_row->addWidget(files_status);
    layout->addLayout(path_row);

    auto* buttons = new QHBoxLayout;
    const struct {
        const char* text;
        const char* name;
        void (StoragePage::*action)();
    } actions[] = {{"UP", "up_btn", &StoragePage::path_up},
                   {"NEW FOLDER", "new_folder_btn", &StoragePage::new_folder},
                   {"UPLOAD", "upload_btn", &StoragePage::upload_file},
                   {"UPLOAD FOLDER", "upload_folder_btn", &StoragePage::upload_folder},
                   {"REFRESH", "refresh_btn", &StoragePage::refresh_files}};
    for (const auto& action : actions) {
        auto* button = new QPushButton(QLatin1String(action.text));
        button->setObjectName(QLatin1String(action.name));
        buttons_.append(button);
        QObject::connect(button, &QPushButton::clicked, this, action.action);
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    file_t = create_table({QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Size"),
                           QStringLiteral("Date")});
    file_t->setObjectName(QStringLiteral("file_t"));
    file_t->setAccessibleName(QStringLiteral("Files"));
    file_t->setContextMenuPolicy(Qt::CustomContextMenu);
    // Shift and Ctrl with clicks or arrows, and Ctrl+A, choose several rows.
    file_t->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Local files and folders dropped on the table are uploaded (eventFilter).
    file_t->viewport()->setAcceptDrops(true);
    file_t->viewport()->installEventFilter(this);
    QObject::connect(file_t, &QTableWidget::itemDoubleClicked, this,
                     &StoragePage::on_file_double_click);
    QObject::connect(file_t, &QWidget::customContextMenuRequested, this,
                     &StoragePage::file_context_menu);
    layout->addWidget(file_t, 1);
    new FileTableKeys(*this);

    VPSMonitor* files = &files_;
    queue_ = new TransferQueue([files](TransferSource& source) { files->transfer(source); });
    layout->addWidget(queue_);
    QObject::connect(queue_, &TransferQueue::said, this, &StoragePage::say);
    QObject::connect(
        queue_, &TransferQueue::landed, this,
        [this](TransferDirection direction, const QString& folder, const QString& words) {
            if (direction == TransferDirection::Upload)
                transfer_landed(folder, words);
        });

    progress_ = new TransferProgress(this);
    layout->addWidget(progress_);

    fill_timer_ = new QTimer(this);
    fill_timer_->setSingleShot(true);
    fill_timer_->setInterval(0);
    QObject::connect(fill_timer_, &QTimer::timeout, this, &StoragePage::fill_file_rows);
}

void StoragePage::set_current_path(const QString& path) {
    current_path_ = path;
}

// Says the text, and tells assistive tools that something happened: an action that finished or
// failed is news the user did not look for.
void StoragePage::say(const QString& text) {
    files_status->setText(text);
    status_about_connection_ = false;
    if (text.isEmpty())
        return;
    QAccessibleEvent alert(files_status, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

// The page takes one operation at a time. While one runs it says what it is doing, and a click
// on it is refused with a word rather than kept for later: kept, it would act on rows the user
// may no longer see when it ran.
bool StoragePage::idle() {
    if (busy_)
        say(QStringLiteral("Busy: ") + doing_ + QStringLiteral(" - wait until it is done"));
    return !busy_;
}

bool StoragePage::begin_job(const QString& doing) {
    if (!idle())
        return false;
    busy_ = true;
    doing_ = doing;
    files_status->setText(doing + QStringLiteral("..."));
    status_about_connection_ = false;
    // A focused button that is disabled would hand the keyboard to the next widget in the Tab
    // order, which may be a header button: the table takes it instead.
    for (QPushButton* button : std::as_const(buttons_)) {
        if (button->hasFocus())
            file_t->setFocus(Qt::OtherFocusReason);
        button->setEnabled(false);
    }
    file_t->setCursor(Qt::BusyCursor);
    return true;
}

void StoragePage::end_job(const QString& outcome, bool connection) {
    busy_ = false;
    doing_.clear();
    say(outcome);
    status_about_connection_ = connection;
    for (QPushButton* button : std::as_const(buttons_))
        button->setEnabled(true);
    file_t->unsetCursor();
    // Hidden with the keyboard on its Cancel, the strip would pass it on to whatever follows.
    if (progress_->isAncestorOf(QApplication::focusWidget()))
        file_t->setFocus(Qt::OtherFocusReason);
    progress_->finish();
}

void StoragePage::end_job(const QString& action, const FileFailure& why) {
    end_job(cannot(action, why), about_connection(why));
}

// Without a connection there is nothing more to say than that.
QString StoragePage::cannot(const QString& action, const FileFailure& why) {
    if (why.cause == FileFailure::Cause::NoConnection)
        return QStringLiteral("No connection to the server");
    return QStringLiteral("Cannot ") + action + QStringLiteral(": ") + failure_reason(why);
}

std::shared_ptr<TransferControl> StoragePage::show_transfer(const QString& doing) {
    auto control = std::make_shared<TransferControl>();
    progress_->start(doing, control);
    return control;
}

std::shared_ptr<TransferControl> StoragePage::begin_transfer(const QString& doing) {
    return begin_job(doing) ? show_transfer(doing) : nullptr;
}

void StoragePage::session_ended() {
    // The queue's items belong to the session: its run ends soon with the connection.
    queue_->cancel_all();
    // A listing already received goes on into the table and frees the page when it is in.
    if (busy_ && !fill_timer_->isActive()) {
        mark_after_listing_.clear();
        end_job();
    }
}

void StoragePage::connection_back() {
    if (status_about_connection_ && !busy_)
        say(QString());
}

void StoragePage::refresh_files() {
    list(QString());
}

// The table shows exactly the listing of the current path: an empty or failed listing empties
// it, so that no action can join the name of a row from another folder to this path.
void StoragePage::list_to_learn(const QString& name, const QString& if_there,
                                const QString& if_gone) {
    list(QString(), [name, if_there, if_gone](const QList<QStringList>& rows) {
        const bool there = std::any_of(
            rows.begin(), rows.end(), [&](const QStringList& row) { return row.value(0) == name; });
        return there ? if_there : if_gone;
    });
}

void StoragePage::list(const QString& done,
                       std::function<QString(const QList<QStringList>&)> judge) {
    if (!begin_job(QStringLiteral("Listing")))
        return;
    const QString path = current_path_;
    path_edit->setText(readable_text(path));
    VPSMonitor* files = &files_;
    // A server slow to list shows the strip whose Cancel ends the wait.
    const std::shared_ptr<TransferControl> control =
        show_transfer(QStringLiteral("Listing ") +
                      (path.isEmpty() ? QStringLiteral("the login folder") : readable_text(path)));
    jobs_.run<Listing>(
        [files, path, control] {
            Listing listing;
            listing.rows = files->list_dir(path, &listing.truncated, &listing.why, control.get());
            return listing;
        },
        [this, path, done, judge = std::move(judge)](const Listing& listing) {
            QString outcome = judge && !listing.why.failed() ? judge(listing.rows) : done;
            if (listing.why.cause == FileFailure::Cause::Cancelled)
                outcome = QStringLiteral("Listing cancelled");
            else if (listing.why.failed())
                outcome = cannot(QStringLiteral("list ") + folder_words(path), listing.why);
            else if (listing.rows.isEmpty() && outcome.isEmpty())
                outcome = QStringLiteral("Empty folder");
            show_listing(path, listing.rows, listing.truncated, outcome,
                         about_connection(listing.why));
        });
}

void StoragePage::show_listing(const QString& path, const QList<QStringList>& rows, bool truncated,
                               const QString& outcome, bool connection) {
    // A folder too large to list whole shows its first entries, and says so beside its path. The
    // listing's limit counts entries that are not shown ("." and ".."): the note counts rows.
    path_edit->setText(truncated ? readable_text(path) +
                                       QStringLiteral("   (%1 entries shown; the rest were not "
                                                      "listed)")
                                           .arg(rows.size())
                                 : readable_text(path));
    // The old scroll position would show the new folder from its middle. Scrolled back while the
    // old rows are still there: the header's offset, which decides what is drawn, follows the
    // scroll bar only while it has rows.
    file_t->scrollToTop();
    file_t->setRowCount(0);
    // A selection or a current row would stay on its row number and mark an entry of the new
    // listing.
    file_t->clearSelection();
    file_t->selectionModel()->clearCurrentIndex();
    fill_outcome_ = outcome;
    fill_about_connection_ = connection;
    fill_rows_ = rows;
    fill_next_ = 0;
    fill_file_rows();
}

// Puts the listing into the table a slice per turn of the event loop. The table grows with the
// slices, so every row it shows is whole and of this listing; the page stays busy, refusing
// clicks, until the last row is in.
void StoragePage::fill_file_rows() {
    QElapsedTimer spent;
    spent.start();
    while (fill_next_ < fill_rows_.size() && !spent.hasExpired(FILL_BUDGET_MS)) {
        const qsizetype to = std::min(fill_next_ + FILL_STEP, fill_rows_.size());
        file_t->setRowCount(int(to));
        fill_table(file_t, fill_rows_, fill_next_, to);
        keep_exact_names(file_t, fill_rows_, fill_next_, to);
        fill_next_ = to;
    }
    if (fill_next_ < fill_rows_.size()) {
        fill_timer_->start();
        return;
    }
    fill_rows_.clear();
    fill_next_ = 0;
    mark_first_row();
    end_job(std::exchange(fill_outcome_, QString()), std::exchange(fill_about_connection_, false));
}

// The keyboard starts on the first row of a new listing, or, after UP, on the folder it came
// from, so that Return and the arrows act on a row the user sees marked.
void StoragePage::mark_first_row() {
    const QString wanted = std::exchange(mark_after_listing_, QString());
    if (file_t->rowCount() == 0)
        return;
    int row = 0;
    for (int r = 0; !wanted.isEmpty() && r < file_t->rowCount(); ++r) {
        const QTableWidgetItem* item = file_t->item(r, 0);
        if (item && item->data(Qt::UserRole).toString() == wanted) {
            row = r;
            break;
        }
    }
    file_t->setCurrentCell(row, 0);
    file_t->scrollToItem(file_t->item(row, 0));
}

std::optional<bool> StoragePage::listed_folder(const QString& name) const {
    for (int row = 0; row < file_t->rowCount(); ++row) {
        const QTableWidgetItem* item = file_t->item(row, 0);
        if (item && item->data(Qt::UserRole).toString() == name)
            return row_entry(file_t, item).second == DIR_TYPE;
    }
    return std::nullopt;
}

void StoragePage::on_file_double_click(QTableWidgetItem* item) {
    const auto [name, type] = row_entry(file_t, item);
    if (type == DIR_TYPE) {
        if (!idle())
            return;
        current_path_ = remote_join(current_path_, name);
        refresh_files();
    } else {
        preview_selected(name);
    }
}

// The menu acts on the selection. A right click on a row outside it chooses that row alone,
// as file managers do; with one row chosen every action is the one-file one.
void StoragePage::file_context_menu(const QPoint& pos) {
    // The table reports the point in its viewport's coordinates, as itemAt takes it.
    const QTableWidgetItem* item = file_t->itemAt(pos);
    if (!item)
        return;
    if (!file_t->selectionModel()->isRowSelected(item->row(), QModelIndex()))
        file_t->selectRow(item->row());
    const auto [name, type] = row_entry(file_t, item);
    const bool several = selected_entries().size() > 1;

    QMenu menu(this);
    menu.setObjectName(QStringLiteral("file_menu"));
    const QAction* preview = several ? nullptr : menu.addAction(QStringLiteral("Preview"));
    const QAction* download = menu.addAction(QStringLiteral("Download"));
    const QAction* remove = menu.addAction(QStringLiteral("Delete"));
    // At the row, also when the menu key opened it; the pointer may be anywhere.
    const QAction* chosen = menu.exec(file_t->viewport()->mapToGlobal(pos));
    if (!chosen)
        return;
    if (chosen == preview)
        preview_selected(name);
    else if (chosen == download && (several || type == DIR_TYPE))
        download_selection();
    else if (chosen == download)
        download_selected(name);
    else if (chosen == remove && several)
        delete_selection();
    else if (chosen == remove)
        delete_item(name, type == DIR_TYPE);
}

void StoragePage::path_up() {
    if (!idle())
        return;
    const QString parent = remote_parent(current_path_);
    // The folder left is an entry of its parent: its last segment, without a closing "/".
    QString left = current_path_;
    while (left.size() > 1 && left.endsWith(QLatin1Char('/')))
        left.chop(1);
    mark_after_listing_ = parent == current_path_ ? QString() : left.section(QLatin1Char('/'), -1);
    current_path_ = parent;
    refresh_files();
}
