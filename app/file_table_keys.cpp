#include "file_table_keys.h"

#include "storage_page.h"

#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QTableWidget>
#include <utility>

FileTableKeys::FileTableKeys(StoragePage& window_)
    : QObject(window_.table()), window(window_), table(window_.table()) {
    table->installEventFilter(this);
    new FileTableNavigation(table);
}

int FileTableKeys::marked_row() const {
    const int row = table->currentRow();
    if (row < 0 || !table->selectionModel()->isRowSelected(row, QModelIndex()))
        return -1;
    return row;
}

// The menu handler takes a point in the viewport, as a right click gives it.
void FileTableKeys::open_row_menu(int row) {
    window.file_context_menu(table->visualItemRect(table->item(row, 0)).center());
}

bool FileTableKeys::eventFilter(QObject* watched, QEvent* event) {
    if (watched != table)
        return false;
    // The menu key comes as a key press, as a context menu event at the mouse pointer or at the
    // table's centre, or as both, depending on the platform. The event's point would pick
    // whatever row lies there, not the selected one: every way opens the selected row's menu,
    // once.
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
        const int row = marked_row();
        if (!std::exchange(menu_from_key, false) && row >= 0)
            open_row_menu(row);
        return true;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const int row = marked_row();
    menu_from_key = false;
    switch (key->key()) {
    case Qt::Key_Menu:
        if (row >= 0)
            open_row_menu(row);
        menu_from_key = true;
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (row >= 0)
            window.on_file_double_click(table->item(row, 0));
        return row >= 0;
    case Qt::Key_Delete:
        // Several rows chosen: one question about them all.
        if (row >= 0 && window.selected_entries().size() > 1) {
            window.delete_selection();
            return true;
        }
        if (row >= 0) {
            // The exact name and the type, as the row menu's Delete takes them.
            const QTableWidgetItem* name = table->item(row, 0);
            const QTableWidgetItem* type = table->item(row, 1);
            if (name && type)
                window.delete_item(name->data(Qt::UserRole).toString(),
                                   type->text() == QLatin1String("DIR"));
        }
        return row >= 0;
    // Up one folder, as in every file manager; the table has no other use for these keys.
    case Qt::Key_Backspace:
        if (key->modifiers() != Qt::NoModifier)
            return false;
        window.path_up();
        return true;
    case Qt::Key_Up:
        // Arrows of the keypad carry its modifier too.
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::AltModifier)
            return false;
        window.path_up();
        return true;
    case Qt::Key_F10:
        if (key->modifiers() != Qt::ShiftModifier)
            return false;
        if (row >= 0)
            open_row_menu(row);
        return true;
    default:
        return false;
    }
}

FileTableNavigation::FileTableNavigation(QTableWidget* table_) : QObject(table_), table(table_) {
    table->installEventFilter(this);
    connect(table->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &FileTableNavigation::keep_name_column);
}

// The view searches typed text in the current index's column: keeping the current index in the
// name column keeps the search there. The selection (whole rows) is left as it is.
void FileTableNavigation::keep_name_column(const QModelIndex& current) {
    if (current.isValid() && current.column() != 0)
        table->selectionModel()->setCurrentIndex(current.siblingAtColumn(0),
                                                 QItemSelectionModel::NoUpdate);
}

void FileTableNavigation::go_to_row(int row) {
    if (row < 0)
        return;
    const QModelIndex index = table->model()->index(row, 0);
    table->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                        QItemSelectionModel::Rows);
    table->scrollTo(index);
}

bool FileTableNavigation::eventFilter(QObject* watched, QEvent* event) {
    if (watched != table || event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Shift with Home or End extends the selection as the view does it; the keypad's keys carry
    // its modifier too.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier && modifiers != Qt::ControlModifier)
        return false;
    switch (key->key()) {
    case Qt::Key_Home:
        go_to_row(table->rowCount() > 0 ? 0 : -1);
        return true;
    case Qt::Key_End:
        go_to_row(table->rowCount() - 1);
        return true;
    default:
        return false;
    }
}
