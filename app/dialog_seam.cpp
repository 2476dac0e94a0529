/*
 * Gives each kind of dialog one function, which either runs the toolkit's modal dialog or, while a
 * ScriptedDialogs object lives, records the request and returns a queued answer without showing
 * anything. The switch between the two is the global script pointer, set by that object's
 * constructor and cleared by its destructor. Answers have to be queued before the code under
 * script asks, since an empty queue counts as a cancelled dialog and nothing waits. Each type of
 * answer has its own queue, so order matters only within a queue, while the requests of all kinds
 * share one list in the order they came.
 */
#include "dialog_seam.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QPushButton>
#include <deque>
#include <memory>

namespace {

// An entry in open_files is one dialog's whole selection, for the single and the multiple chooser
// alike. taken counts the requests already handed out by take_requests.
struct Script {
    std::deque<QMessageBox::StandardButton> messages;
    std::deque<std::optional<QString>> texts;
    std::deque<QStringList> open_files;
    std::deque<QString> folders;
    std::deque<QString> save_files;
    QList<DialogRequest> requests;
    qsizetype taken = 0;
};

// Set only while a ScriptedDialogs object lives; both live on the interface thread.
std::unique_ptr<Script> active_script;

// Removes the answer it returns, so each one serves a single dialog.
template <typename T> T next_answer(std::deque<T>& queue, const T& cancelled) {
    if (queue.empty())
        return cancelled;
    // A const copy: moving out of the queue, as clang-tidy asks, makes GCC 12 warn wrongly that
    // an optional's string may be used uninitialized.
    const T answer = queue.front();
    queue.pop_front();
    return answer; // NOLINT(performance-no-automatic-move)
}

// The default button is only recorded, not applied: with no answer queued the result is NoButton.
// The two empty strings fill the places where file requests keep their folder and filter.
QMessageBox::StandardButton
scripted_message(DialogRequest::Kind kind, const QString& title, const QString& text,
                 QMessageBox::StandardButton default_button = QMessageBox::NoButton,
                 const QString& details = QString()) {
    active_script->requests.append(
        {kind, title, text, QString(), QString(), default_button, details});
    return next_answer(active_script->messages, QMessageBox::NoButton);
}

// The toolkit's message box, but with the text taken as plain text: messages hold names and
// replies from the server, which the box would otherwise render as markup when they look like
// it.
QMessageBox::StandardButton plain_message(QWidget* parent, QMessageBox::Icon icon,
                                          const QString& title, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button,
                                          const QString& details = QString()) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    box.setDetailedText(details); // always plain text
    // A result of -1 names no button; it is reported as Cancel even when the box offered none.
    if (box.exec() == -1)
        return QMessageBox::Cancel;
    return box.standardButton(box.clickedButton());
}

} // namespace

namespace DialogSeam {

// Of the icons only Warning is honoured; another one, such as Critical, is shown as Question. A
// scripted request keeps neither the icon nor the set of buttons.
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button,
                                     QMessageBox::Icon icon, const QString& details) {
    if (active_script)
        return scripted_message(DialogRequest::Kind::Question, title, text, default_button,
                                details);
    return plain_message(parent, icon == QMessageBox::Warning ? icon : QMessageBox::Question, title,
                         text, buttons, default_button, details);
}

// There is only OK to press, yet under a script a warning uses up an entry of the queue that
// questions share. With a single Yes queued, a warning followed by a question takes the Yes and
// leaves the question with NoButton.
QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text) {
    if (active_script)
        return scripted_message(DialogRequest::Kind::Warning, title, text);
    return plain_message(parent, QMessageBox::Warning, title, text, QMessageBox::Ok,
                         QMessageBox::NoButton);
}

// Takes from the same scripted queue as warnings and questions.
QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                        const QString& details) {
    if (active_script)
        return scripted_message(DialogRequest::Kind::Information, title, text,
                                QMessageBox::NoButton, details);
    return plain_message(parent, QMessageBox::Information, title, text, QMessageBox::Ok,
                         QMessageBox::NoButton, details);
}

// An empty optional means cancelled; an empty string means the user accepted an empty field. The
// toolkit returns an empty string in both cases, so only the ok flag tells them apart.
std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& text) {
    if (active_script) {
        // The label is recorded as the request's text, and the prefilled text goes where file
        // requests keep their folder.
        active_script->requests.append({DialogRequest::Kind::Text, title, label, text, QString()});
        return next_answer(active_script->texts, std::optional<QString>());
    }
    bool ok = false;
    const QString entered =
        QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
    if (!ok)
        return std::nullopt;
    return entered;
}

QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                           const QString& filter) {
    if (active_script) {
        active_script->requests.append(
            {DialogRequest::Kind::OpenFile, caption, QString(), dir, filter});
        // Takes the first path of the entry, or an empty string from an empty one, which is also
        // what the toolkit returns on cancel. An entry of two paths is used up whole and its
        // second path is dropped.
        return next_answer(active_script->open_files, QStringList()).value(0);
    }
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                           const QString& filter) {
    if (active_script) {
        active_script->requests.append(
            {DialogRequest::Kind::SaveFile, caption, QString(), dir, filter});
        return next_answer(active_script->save_files, QString());
    }
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

// Recorded as the same kind as the single chooser, with an empty filter, and answered from the
// same queue.
QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir) {
    if (active_script) {
        active_script->requests.append(
            {DialogRequest::Kind::OpenFile, caption, QString(), dir, QString()});
        return next_answer(active_script->open_files, QStringList());
    }
    return QFileDialog::getOpenFileNames(parent, caption, dir);
}

QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
    if (active_script) {
        active_script->requests.append(
            {DialogRequest::Kind::Folder, caption, QString(), dir, QString()});
        return next_answer(active_script->folders, QString());
    }
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

// A question whose buttons carry the caller's words; the answer is still the standard button.
// default_button should be among texts, because the box can only make a button it holds its
// default or escape button.
QMessageBox::StandardButton
choose(QWidget* parent, const QString& title, const QString& text,
       const QList<std::pair<QMessageBox::StandardButton, QString>>& texts,
       QMessageBox::StandardButton default_button, const QString& details) {
    if (active_script)
        return scripted_message(DialogRequest::Kind::Question, title, text, default_button,
                                details);
    QMessageBox::StandardButtons buttons;
    // The buttons are collected first because the box must already hold a button before its text
    // can be replaced below.
    for (const auto& [button, words] : texts)
        buttons |= button;
    QMessageBox box(QMessageBox::Question, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    for (const auto& [button, words] : texts)
        box.button(button)->setText(words);
    box.setDefaultButton(default_button);
    box.setDetailedText(details);
    // Escape, or closing the box, gives the default: the answer that changes nothing.
    box.setEscapeButton(default_button);
    box.exec();
    const QMessageBox::StandardButton chosen = box.standardButton(box.clickedButton());
    // Whatever ends the box without a standard button also counts as the default.
    return chosen == QMessageBox::NoButton ? default_button : chosen;
}

} // namespace DialogSeam

ScriptedDialogs::ScriptedDialogs() {
    // A second object would replace the first one's queues, and whichever was destroyed first
    // would end the script for both. The check runs only in builds with assertions on.
    Q_ASSERT_X(!active_script, "ScriptedDialogs", "only one may exist at a time");
    active_script = std::make_unique<Script>();
}

// Drops unused answers and the recorded requests; from here on real dialogs open again.
ScriptedDialogs::~ScriptedDialogs() {
    active_script.reset();
}

void ScriptedDialogs::answer_message(QMessageBox::StandardButton button) {
    active_script->messages.push_back(button);
}

// An empty optional scripts a cancel, an empty string an accepted empty field.
void ScriptedDialogs::answer_text(std::optional<QString> text) {
    active_script->texts.push_back(std::move(text));
}

void ScriptedDialogs::answer_open_file(const QString& path) {
    // An empty path becomes an empty list, so that the multiple chooser too sees a cancel instead
    // of a selection holding one empty path.
    active_script->open_files.push_back(path.isEmpty() ? QStringList() : QStringList{path});
}

// One call answers one dialog: two paths here are a single selection, not answers for two dialogs.
void ScriptedDialogs::answer_open_files(const QStringList& paths) {
    active_script->open_files.push_back(paths);
}

// An empty path scripts a cancel.
void ScriptedDialogs::answer_folder(const QString& path) {
    active_script->folders.push_back(path);
}

void ScriptedDialogs::answer_save_file(const QString& path) {
    active_script->save_files.push_back(path);
}

// Refers into the script itself, so it must not be used after this object is gone; copy the list
// to keep it. Requests already taken are still in it.
const QList<DialogRequest>& ScriptedDialogs::requests() const {
    return active_script->requests;
}

// Returns the requests made since the last call. After three requests the first call gives three;
// after two more the next gives those two, while requests() lists all five.
QList<DialogRequest> ScriptedDialogs::take_requests() {
    QList<DialogRequest> fresh = active_script->requests.mid(active_script->taken);
    active_script->taken = active_script->requests.size();
    return fresh;
}
