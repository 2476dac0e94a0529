#pragma once

#include <QModelIndex>
#include <QObject>

class QKeyEvent;
class QTableWidget;
class StoragePage;

// The storage tab's file table worked from the keyboard: Return (or Enter) opens the selected
// row as a double click does, Delete asks to delete it (or all the rows chosen, when several
// are), and the menu key (or Shift+F10) opens its
// row menu. Only a row that is current and selected, as the user sees it marked, is acted on.
// Backspace and Alt+Up go up one folder, as UP does, whatever row is marked.
// An event filter on the table and a child of it, so the storage tab only needs to create one.
// It also installs a FileTableNavigation on the table.
class FileTableKeys : public QObject {
    Q_OBJECT
  public:
    explicit FileTableKeys(StoragePage& window);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The row the keys act on, or -1.
    int marked_row() const;
    void open_row_menu(int row);

    StoragePage& window;
    // The table, as the filter knows it also while the window around it is being destroyed.
    QTableWidget* const table;
    // Set when the menu key opened the menu: a context menu event that the platform sends for the
    // same key press afterwards opens no second one.
    bool menu_from_key = false;
};

// Moving through a file table as in a file manager. Home and End, with Ctrl or without, make the
// first or last row current and select it, so that the keys above act on it at once. The
// current column stays the name column (column 0) whatever is clicked or pressed, so typing
// always finds a row by its name, not by the column that happens to be current.
// An event filter on the table and a child of it; it needs nothing but the table.
class FileTableNavigation : public QObject {
    Q_OBJECT
  public:
    explicit FileTableNavigation(QTableWidget* table);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void go_to_row(int row);
    void keep_name_column(const QModelIndex& current);

    QTableWidget* const table;
};
