#pragma once

#include "page_services.h"
#include "shell_input.h"
#include "terminal_size.h"

#include <QWidget>
#include <memory>

class QLineEdit;
class QPlainTextEdit;
class ShellWorker;
class SshChannel;
class TerminalSizer;

// The SHELL page: the output view of the interactive shell, the input line that writes to it, and
// for each successful connection a new shell with a reader thread on it.
class ShellPage : public QWidget {
    Q_OBJECT
  public:
    explicit ShellPage(PageServices services, QWidget* parent = nullptr);
    ~ShellPage() override;

    // Opens the shell of a new connection (a job) and puts a new reader on it.
    void start_shell();
    // The end of the program, in two steps around closing the connection: the reader is told to
    // end, then waited for.
    void request_stop();
    void stop();

    // Adds the shell's output at the end of the view.
    void append_output(const QString& text);
    // Sends the input line to the shell.
    void send_line();
    // Says on a line of its own in the output what became of input the shell did not take.
    void say(const QString& message);

    QPlainTextEdit* output() const { return out_; }
    QLineEdit* input() const { return in_; }
    // The latest shell, or null before the first one opens.
    const std::shared_ptr<SshChannel>& channel() const { return channel_; }
    // The reader of the latest shell, or null.
    ShellWorker* reader() const { return reader_.get(); }

  private:
    void adopt_shell(const std::shared_ptr<SshChannel>& channel, TerminalSize opened_with);

    PageServices services_;
    QPlainTextEdit* out_;
    ShellInput* in_;
    // Keeps the shell's terminal as wide and high as the output view.
    TerminalSizer* sizer_;
    std::shared_ptr<SshChannel> channel_;
    // Replaced at each connection that yields a shell.
    std::unique_ptr<ShellWorker> reader_;
};
