// The storage tab: a browser of the server's files over the monitor's SFTP channel. Each action
// runs one monitor operation as a background job, one at a time, and lists the folder again when
// it worked; the window goes on meanwhile. When it did not, the status line beside the path says
// what failed and why, so that a refusal never looks like an empty folder or like nothing.
// Names and the current path are held exactly as listed (decode_utf8_exact) and shown in their
// readable form; only the exact form goes back to the server.
// Here: the tab, its one job at a time, the listing and the ways through folders. The actions
// on a row and the buttons that change files: storage_actions.cpp.

#include "background_jobs.h"
#include "elided_label.h"
#include "file_failure.h"
#include "file_table_keys.h"
#include "remote_path.h"
#include "transfer_control.h"
#include "transfer_progress.h"
#include "utf8_text.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString DIR_TYPE = QStringLiteral("DIR");

struct Listing {
    QList<QStringList> rows;
    bool truncated = false;
    FileFailure why;
};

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

// How long the window may spend putting listed rows into the table in one turn of its event
// loop, and how many rows go in between two looks at the clock. Put in at once, a folder of
// 20,000 entries held the window for about a tenth of a second.
constexpr int FILL_BUDGET_MS = 8;
constexpr qsizetype FILL_STEP = 128;

} // namespace

void VPSMonitorApp::setup_files_tab() {
    auto* layout = static_cast<QVBoxLayout*>(tab_files->layout());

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
    files_status->setTextFormat(Qt::PlainText);
    path_row->addWidget(files_status);
    layout->addLayout(path_row);

    auto* buttons = new QHBoxLayout;
    const struct {
        const char* text;
        const char* name;
        void (VPSMonitorApp::*action)();
    } actions[] = {{"UP", "up_btn", &VPSMonitorApp::path_up},
                   {"NEW FOLDER", "new_folder_btn", &VPSMonitorApp::new_folder},
                   {"UPLOAD", "upload_btn", &VPSMonitorApp::upload_file},
                   {"REFRESH", "refresh_btn", &VPSMonitorApp::refresh_files}};
    for (const auto& action : actions) {
        auto* button = new QPushButton(QLatin1String(action.text));
        button->setObjectName(QLatin1String(action.name));
        file_buttons.append(button);
        QObject::connect(button, &QPushButton::clicked, this, action.action);
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    file_t = create_table({QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Size"),
                           QStringLiteral("Date")});
    file_t->setObjectName(QStringLiteral("file_t"));
    file_t->setAccessibleName(QStringLiteral("Files"));
    file_t->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(file_t, &QTableWidget::itemDoubleClicked, this,
                     &VPSMonitorApp::on_file_double_click);
    QObject::connect(file_t, &QWidget::customContextMenuRequested, this,
                     &VPSMonitorApp::file_context_menu);
    layout->addWidget(file_t);
    new FileTableKeys(*this);

    fill_timer = new QTimer(this);
    fill_timer->setSingleShot(true);
    fill_timer->setInterval(0);
    QObject::connect(fill_timer, &QTimer::timeout, this, &VPSMonitorApp::fill_file_rows);
}

// The tab takes one operation at a time. While one runs it says what it is doing, and a click on
// it is refused with a word rather than kept for later: kept, it would act on rows the user may
// no longer see when it ran.
bool VPSMonitorApp::files_idle() {
    if (files_busy)
        files_status->setText(QStringLiteral("Busy: ") + files_doing +
                              QStringLiteral(" - wait until it is done"));
    return !files_busy;
}

bool VPSMonitorApp::begin_file_job(const QString& doing) {
    if (!files_idle())
        return false;
    files_busy = true;
    files_doing = doing;
    files_status->setText(doing + QStringLiteral("..."));
    for (QPushButton* button : std::as_const(file_buttons))
        set_enabled_keeping_focus(button, false, file_t);
    tab_files->setCursor(Qt::BusyCursor);
    return true;
}

void VPSMonitorApp::end_file_job(const QString& outcome) {
    files_busy = false;
    files_doing.clear();
    files_status->setText(outcome);
    for (QPushButton* button : std::as_const(file_buttons))
        button->setEnabled(true);
    tab_files->unsetCursor();
    if (transfer_dialog)
        transfer_dialog->finish();
}

// Without a connection there is nothing more to say than that.
QString VPSMonitorApp::cannot(const QString& action, const FileFailure& why) {
    if (why.cause == FileFailure::Cause::NoConnection)
        return QStringLiteral("No connection to the server");
    return QStringLiteral("Cannot ") + action + QStringLiteral(": ") + failure_reason(why);
}

std::shared_ptr<TransferControl> VPSMonitorApp::show_transfer(const QString& doing) {
    auto control = std::make_shared<TransferControl>();
    transfer_dialog = new TransferProgress(doing, control, this);
    return control;
}

// The table shows exactly the listing of the current path: an empty or failed listing empties
// it, so that no action can join the name of a row from another folder to this path.
void VPSMonitorApp::refresh_files() {
    if (!begin_file_job(QStringLiteral("Listing")))
        return;
    const QString path = current_path;
    path_edit->setText(readable_text(path));
    VPSMonitor* files = monitor.get();
    // A server slow to list shows the dialog whose Cancel ends the wait.
    const std::shared_ptr<TransferControl> control =
        show_transfer(QStringLiteral("Listing ") +
                      (path.isEmpty() ? QStringLiteral("the login folder") : readable_text(path)));
    jobs->run<Listing>(
        [files, path, control] {
            Listing listing;
            listing.rows = files->list_dir(path, &listing.truncated, &listing.why, control.get());
            return listing;
        },
        [this, path](const Listing& listing) {
            QString outcome;
            if (listing.why.cause == FileFailure::Cause::Cancelled)
                outcome = QStringLiteral("Listing cancelled");
            else if (listing.why.failed())
                outcome = cannot(QStringLiteral("list ") + (path.isEmpty()
                                                                ? QStringLiteral("the login folder")
                                                                : readable_text_elided(path)),
                                 listing.why);
            else if (listing.rows.isEmpty())
                outcome = QStringLiteral("Empty folder");
            show_listing(path, listing.rows, listing.truncated, outcome);
        });
}

void VPSMonitorApp::show_listing(const QString& path, const QList<QStringList>& rows,
                                 bool truncated, const QString& outcome) {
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
    fill_outcome = outcome;
    fill_rows = rows;
    fill_next = 0;
    fill_file_rows();
}

// Puts the listing into the table a slice per turn of the event loop. The table grows with the
// slices, so every row it shows is whole and of this listing; the tab stays busy, refusing
// clicks, until the last row is in.
void VPSMonitorApp::fill_file_rows() {
    QElapsedTimer spent;
    spent.start();
    while (fill_next < fill_rows.size() && !spent.hasExpired(FILL_BUDGET_MS)) {
        const qsizetype to = std::min(fill_next + FILL_STEP, fill_rows.size());
        file_t->setRowCount(int(to));
        fill_table(file_t, fill_rows, fill_next, to);
        keep_exact_names(file_t, fill_rows, fill_next, to);
        fill_next = to;
    }
    if (fill_next < fill_rows.size()) {
        fill_timer->start();
        return;
    }
    fill_rows.clear();
    fill_next = 0;
    end_file_job(std::exchange(fill_outcome, QString()));
}

std::optional<bool> VPSMonitorApp::listed_folder(const QString& name) const {
    for (int row = 0; row < file_t->rowCount(); ++row) {
        const QTableWidgetItem* item = file_t->item(row, 0);
        if (item && item->data(Qt::UserRole).toString() == name)
            return row_entry(file_t, item).second == DIR_TYPE;
    }
    return std::nullopt;
}

void VPSMonitorApp::on_tab_changed(int index) {
    // An operation under way lists the folder itself when it needs to.
    if (tabs->tabText(index) == QLatin1String("STORAGE") && !files_busy)
        refresh_files();
}

void VPSMonitorApp::on_file_double_click(QTableWidgetItem* item) {
    const auto [name, type] = row_entry(file_t, item);
    if (type == DIR_TYPE) {
        if (!files_idle())
            return;
        current_path = remote_join(current_path, name);
        refresh_files();
    } else {
        preview_selected(name);
    }
}

void VPSMonitorApp::file_context_menu(const QPoint& pos) {
    // The table reports the point in its viewport's coordinates, as itemAt takes it.
    const QTableWidgetItem* item = file_t->itemAt(pos);
    if (!item)
        return;
    const auto [name, type] = row_entry(file_t, item);

    QMenu menu(this);
    menu.setObjectName(QStringLiteral("file_menu"));
    const QAction* preview = menu.addAction(QStringLiteral("Preview"));
    const QAction* download = menu.addAction(QStringLiteral("Download"));
    const QAction* remove = menu.addAction(QStringLiteral("Delete"));
    // At the row, also when the menu key opened it; the pointer may be anywhere.
    const QAction* chosen = menu.exec(file_t->viewport()->mapToGlobal(pos));
    if (chosen == preview)
        preview_selected(name);
    else if (chosen == download)
        download_selected(name);
    else if (chosen == remove)
        delete_item(name, type == DIR_TYPE);
}

void VPSMonitorApp::path_up() {
    if (!files_idle())
        return;
    current_path = remote_parent(current_path);
    refresh_files();
}
