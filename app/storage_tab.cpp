// The storage tab: a browser of the server's files over the monitor's SFTP channel. Each action
// runs one monitor operation on the interface thread and lists the folder again when it worked.
// Names and the current path are held exactly as listed (decode_utf8_exact) and shown in their
// readable form; only the exact form goes back to the server.

#include "dialog_seam.h"
#include "elided_label.h"
#include "file_preview_dialog.h"
#include "file_table_keys.h"
#include "remote_path.h"
#include "themes.h"
#include "utf8_text.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"

#include <QCursor>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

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

// The name cells of the listed rows show the readable form and keep the exact name for
// row_entry.
void keep_exact_names(QTableWidget* table, const QList<QStringList>& rows) {
    for (int row = 0; row < rows.size() && row < table->rowCount(); ++row) {
        QTableWidgetItem* name = table->item(row, 0);
        if (!name || rows[row].isEmpty())
            continue;
        name->setData(Qt::UserRole, rows[row][0]);
        name->setText(readable_text(rows[row][0]));
    }
}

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
    path_row->addWidget(path_edit);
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
}

// The table shows exactly the listing of the current path: an empty or failed listing empties
// it, so that no action can join the name of a row from another folder to this path.
void VPSMonitorApp::refresh_files() {
    bool truncated = false;
    const QList<QStringList> rows = monitor->list_dir(current_path, &truncated);
    // A folder too large to list whole shows its first entries, and says so beside its path.
    path_edit->setText(truncated ? readable_text(current_path) +
                                       QStringLiteral("   (only the first %1 entries are listed)")
                                           .arg(rows.size())
                                 : readable_text(current_path));
    if (rows.isEmpty())
        file_t->setRowCount(0);
    else
        update_table(file_t, rows);
    keep_exact_names(file_t, rows);
    // A selection would stay on its row number and mark an entry of the new listing.
    file_t->clearSelection();
}

void VPSMonitorApp::on_tab_changed(int index) {
    if (tabs->tabText(index) == QLatin1String("STORAGE"))
        refresh_files();
}

void VPSMonitorApp::on_file_double_click(QTableWidgetItem* item) {
    const auto [name, type] = row_entry(file_t, item);
    if (type == DIR_TYPE) {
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
    const QAction* chosen = menu.exec(QCursor::pos());
    if (chosen == preview)
        preview_selected(name);
    else if (chosen == download)
        download_selected(name);
    else if (chosen == remove)
        delete_item(name, type == DIR_TYPE);
}

void VPSMonitorApp::path_up() {
    current_path = remote_parent(current_path);
    refresh_files();
}

// An unreadable or empty file opens nothing.
void VPSMonitorApp::preview_selected(const QString& name) {
    bool too_large = false;
    const std::optional<QByteArray> bytes =
        monitor->get_file_bytes(remote_join(current_path, name), &too_large);
    if (too_large) {
        DialogSeam::information(this, QStringLiteral("Preview"),
                                QStringLiteral("'%1' is too large to preview (more than %2 MiB).")
                                    .arg(readable_text(name))
                                    .arg(VPSMonitor::PREVIEW_LIMIT / (1024 * 1024)));
        return;
    }
    if (!bytes || bytes->isEmpty())
        return;
    FilePreviewDialog dialog(readable_text(name), *bytes, get_stylesheet(current_theme), this);
    dialog.exec();
}

void VPSMonitorApp::download_selected(const QString& name) {
    const QString local =
        DialogSeam::get_save_file_name(this, QStringLiteral("Save"), readable_text(name));
    if (local.isEmpty())
        return;
    monitor->download_file(remote_join(current_path, name), local);
}

void VPSMonitorApp::delete_item(const QString& name, bool is_dir) {
    const QMessageBox::StandardButton answer = DialogSeam::question(
        this, QStringLiteral("Delete"),
        QStringLiteral("Destroy '") + readable_text(name) + QStringLiteral("'?"),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (monitor->delete_path(remote_join(current_path, name), is_dir))
        refresh_files();
}

// The name is taken as typed: spaces around it are part of it.
void VPSMonitorApp::new_folder() {
    const std::optional<QString> name =
        DialogSeam::get_text(this, QStringLiteral("New Folder"), QStringLiteral("Name:"));
    if (!name || name->isEmpty())
        return;
    if (monitor->mkdir(remote_join(current_path, *name)))
        refresh_files();
}

void VPSMonitorApp::upload_file() {
    const QString local = DialogSeam::get_open_file_name(this, QStringLiteral("Upload"), QString());
    if (local.isEmpty())
        return;
    const QString remote = remote_join(current_path, QFileInfo(local).fileName());
    if (monitor->upload_file(local, remote))
        refresh_files();
}
