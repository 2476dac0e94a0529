// The SHELL page: the output view of the interactive shell, the input line that writes to it,
// and the start of a shell reader for each successful connection.

#include "shell_worker.h"
#include "ssh_connection.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QVBoxLayout>

void VPSMonitorApp::setup_terminal_tab() {
    terminal_out = new QPlainTextEdit;
    terminal_out->setObjectName(QStringLiteral("terminal_out"));
    terminal_out->setReadOnly(true);
    terminal_in = new QLineEdit;
    terminal_in->setObjectName(QStringLiteral("terminal_in"));
    terminal_in->setPlaceholderText(QStringLiteral("Enter command..."));
    tab_term->layout()->addWidget(terminal_out);
    tab_term->layout()->addWidget(terminal_in);
    QObject::connect(terminal_in, &QLineEdit::returnPressed, this, &VPSMonitorApp::send_term_cmd);
}

void VPSMonitorApp::start_shell() {
    shell_channel = monitor->get_shell();
    if (!shell_channel)
        return;
    // The old reader ends before its successor starts, so no two ever read at once and nothing
    // of the old shell is shown after the new one has begun.
    if (shell_worker)
        shell_worker->stop();
    shell_worker = std::make_unique<ShellWorker>(shell_channel);
    QObject::connect(shell_worker.get(), &ShellWorker::output_received, this,
                     &VPSMonitorApp::append_terminal, Qt::QueuedConnection);
    shell_worker->start();
}

void VPSMonitorApp::append_terminal(const QString& text) {
    // Inserting through the view's cursor would replace text the user has selected; a cursor of
    // our own writes at the end and leaves that text alone.
    QTextCursor end(terminal_out->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    terminal_out->moveCursor(QTextCursor::End);
}

void VPSMonitorApp::send_term_cmd() {
    if (!shell_channel)
        return;
    if (!shell_channel->send((terminal_in->text() + QLatin1Char('\n')).toUtf8()))
        return; // a closed shell: the line stays for the user to send again later
    terminal_in->clear();
}
