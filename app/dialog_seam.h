#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

class QWidget;

// Every modal question of the program goes through here. Normally each call shows the toolkit's
// standard dialog, with the message as plain text, never as markup. Details, when given, are
// the box's detailed text, shown on request: the whole of a name that the message shows cut. While
// a ScriptedDialogs object lives (tests), no dialog is shown: each call is recorded and answered
// from the queue of its kind; an empty queue answers as if the user had cancelled. Interface thread
// only.
namespace DialogSeam {

QMessageBox::StandardButton
question(QWidget* parent, const QString& title, const QString& text,
         QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
         QMessageBox::StandardButton default_button = QMessageBox::NoButton,
         QMessageBox::Icon icon = QMessageBox::Question, const QString& details = QString());
// A question whose buttons say what they do: each standard button in `texts` shows its text.
// Scripted answers come from the message queue, as question()'s do.
QMessageBox::StandardButton
choose(QWidget* parent, const QString& title, const QString& text,
       const QList<std::pair<QMessageBox::StandardButton, QString>>& texts,
       QMessageBox::StandardButton default_button, const QString& details = QString());
QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                        const QString& details = QString());
// The text entered, or no value when cancelled.
std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& text = QString());
// The chosen path, or an empty text when cancelled.
QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                           const QString& filter = QString());
QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                           const QString& filter = QString());
// Several files chosen at once; empty when cancelled. Scripted answers come from the open-file
// queue, as get_open_file_name()'s do, and the request is recorded as an OpenFile one.
QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir);
// A folder; an empty text when cancelled.
QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir);

} // namespace DialogSeam

// One question as the program asked it.
struct DialogRequest {
    enum class Kind { Question, Warning, Information, Text, OpenFile, SaveFile, Folder };
    Kind kind;
    QString title; // window title or caption
    QString text;  // message or input label
    QString value; // preset text of an input, start folder or file of a file dialog
    QString filter;
    // The button that Return presses in a question; NoButton leaves it to the toolkit.
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QString details = {}; // a message box's detailed text
};

// Answers the program's modal questions for its lifetime instead of showing dialogs. Only one
// may exist at a time.
class ScriptedDialogs {
  public:
    ScriptedDialogs();
    ~ScriptedDialogs();
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

    // Message boxes share one queue; an empty one answers NoButton (the box was closed).
    void answer_message(QMessageBox::StandardButton button);
    // No value answers "cancelled".
    void answer_text(std::optional<QString> text);
    // An empty text answers "cancelled".
    void answer_open_file(const QString& path);
    void answer_save_file(const QString& path);
    // Several files for one open dialog; an empty list answers "cancelled".
    void answer_open_files(const QStringList& paths);
    // An empty text answers "cancelled".
    void answer_folder(const QString& path);

    // Every question asked so far, oldest first.
    const QList<DialogRequest>& requests() const;
    // The questions asked since the last call, oldest first.
    QList<DialogRequest> take_requests();
};
