#include "shell_input.h"

#include <QKeyEvent>
#include <optional>

namespace {

// The control character a key sends with Ctrl held, for the keys the shell is stopped with.
std::optional<char> control_character(const QKeyEvent& key) {
    if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier)
        return std::nullopt;
    switch (key.key()) {
    case Qt::Key_C:
        return '\x03';
    case Qt::Key_D:
        return '\x04';
    case Qt::Key_Z:
        return '\x1a';
    default:
        return std::nullopt;
    }
}

bool is_history_key(const QKeyEvent& key) {
    return (key.key() == Qt::Key_Up || key.key() == Qt::Key_Down) &&
           (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

} // namespace

ShellInput::ShellInput(QWidget* parent) : QLineEdit(parent) {
    // Connected before any user of the widget, so the line is kept before a slot clears it.
    connect(this, &QLineEdit::returnPressed, this, &ShellInput::remember_entered_line);
}

void ShellInput::remember_entered_line() {
    const QString line = text();
    if (!line.isEmpty() && (lines.isEmpty() || lines.constLast() != line)) {
        lines.append(line);
        if (lines.size() > HISTORY_LINES)
            lines.removeFirst();
    }
    recalled = lines.size();
    draft.clear();
}

// step -1 goes to an older line, +1 to a newer one, and past the newest to the draft.
void ShellInput::recall(int step) {
    if (recalled > lines.size())
        recalled = lines.size();
    const qsizetype to = recalled + step;
    if (to < 0 || to > lines.size())
        return;
    if (recalled == lines.size())
        draft = text();
    recalled = to;
    setText(recalled == lines.size() ? draft : lines[recalled]);
}

// Window shortcuts (copy, undo, a dialog's Escape) must not take these keys from the line.
bool ShellInput::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (control_character(*key) || key->key() == Qt::Key_Escape) {
            event->accept();
            return true;
        }
    }
    return QLineEdit::event(event);
}

void ShellInput::keyPressEvent(QKeyEvent* event) {
    if (const std::optional<char> c = control_character(*event)) {
        Q_EMIT control_bytes(QByteArray(1, *c));
        event->accept();
        return;
    }
    if (is_history_key(*event)) {
        recall(event->key() == Qt::Key_Up ? -1 : 1);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}
