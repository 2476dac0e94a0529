#pragma once

#include <QByteArray>
#include <QLineEdit>
#include <QString>
#include <QStringList>

class QKeyEvent;

// The shell's input line. Return sends the line as a QLineEdit does (returnPressed); on top of
// that it works like a terminal's keyboard:
// - Ctrl+C, Ctrl+D and Ctrl+Z emit control_bytes with the interrupt (0x03), end-of-input (0x04)
//   and suspend (0x1A) characters, alone and without a line feed, to be written to the shell as
//   they are; they do not copy, delete or undo here.
// - Up and Down recall the lines entered with Return since the widget was made, newest first;
//   Down past the newest gives back the line that was being typed. The lines are kept in memory
//   only, never stored, and at most HISTORY_LINES of them.
// - Escape does nothing: it neither clears the line nor reaches the window around it.
class ShellInput : public QLineEdit {
    Q_OBJECT
  public:
    static constexpr qsizetype HISTORY_LINES = 1000;

    explicit ShellInput(QWidget* parent = nullptr);

    // The lines recalled by Up, oldest first.
    const QStringList& history() const { return lines; }

  Q_SIGNALS:
    void control_bytes(const QByteArray& bytes);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void remember_entered_line();
    void recall(int step);

    QStringList lines;
    // The line recalled, or lines.size() while the user types a line of their own.
    qsizetype recalled = 0;
    // The line being typed when Up first recalled an older one.
    QString draft;
};
