#pragma once

#include <QObject>

class QKeyEvent;
class QTableWidget;
class StoragePage;

// The storage tab's file table worked from the keyboard: Return (or Enter) opens the selected
// row as a double click does, Delete asks to delete it, and the menu key (or Shift+F10) opens its
// row menu. Only a row that is current and selected, as the user sees it marked, is acted on.
// Backspace and Alt+Up go up one folder, as UP does, whatever row is marked.
// An event filter on the table and a child of it, so the storage tab only needs to create one.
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
