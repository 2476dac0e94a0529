#include "shell_page.h"

#include "background_jobs.h"
#include "shell_worker.h"
#include "ssh/ssh_connection.h"
#include "vps_monitor.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The view is a terminal's scroll-back, not a log: it keeps the last lines, as terminals do, and
// a line without end is broken into lines of this length, as a terminal wraps it. A shell that
// prints without pause then costs a bounded amount of memory and layout time.
constexpr int SCROLLBACK_LINES = 10000;
constexpr qsizetype MAX_LINE = 4096;

// The text with a line break added wherever a line, counted from `column`, would pass MAX_LINE.
QString wrapped(const QString& text, qsizetype column) {
    QString out;
    out.reserve(text.size() + text.size() / MAX_LINE + 1);
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) {
            column = 0;
        } else if (column >= MAX_LINE && !c.isLowSurrogate()) {
            out += QLatin1Char('\n');
            column = 0;
        }
        if (c != QLatin1Char('\n'))
            ++column;
        out += c;
    }
    return out;
}

// A view's size in characters of its font: what the shell's terminal is told, so that the shell
// lays its lines out for the width the user sees. A terminal of 80 columns in a wider view would
// scroll a long command line sideways and garble it.
TerminalSize size_in_characters(const QPlainTextEdit& view) {
    const QFontMetrics metrics(view.font());
    const int margin = 2 * int(view.document()->documentMargin());
    const int width = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    const int height = std::max(1, metrics.lineSpacing());
    // A few columns and rows at least: a terminal of none would confuse the programs in it.
    return {std::max(20, (view.viewport()->width() - margin) / width),
            std::max(5, (view.viewport()->height() - margin) / height)};
}

} // namespace

// Tells the shell's terminal the view's size whenever it changes, once the resizing has paused
// (dragging the window's edge gives many sizes in a row). Asking nothing back, the message never
// makes the window wait.
class TerminalSizer : public QObject {
  public:
    TerminalSizer(QPlainTextEdit* view, const std::shared_ptr<SshChannel>& channel)
        : QObject(view), view_(*view), channel_(channel) {
        timer_.setSingleShot(true);
        timer_.setInterval(SETTLE_MS);
        QObject::connect(&timer_, &QTimer::timeout, this, &TerminalSizer::send);
        view->viewport()->installEventFilter(this);
    }

    // A view that has not been laid out yet (its page never shown) has no size of its own: the
    // terminal keeps the usual 80 x 24 until it has one.
    TerminalSize current() const {
        return view_.isVisible() ? size_in_characters(view_) : TerminalSize{};
    }

    // A shell opened on a terminal of that size: sends the view's size when it has changed since.
    void shell_opened(TerminalSize opened_with) {
        sent_ = opened_with;
        send();
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            timer_.start();
        return false;
    }

  private:
    static constexpr int SETTLE_MS = 100;

    void send() {
        const TerminalSize size = current();
        if (!channel_ || size == sent_)
            return;
        if (channel_->set_terminal_size(size))
            sent_ = size;
    }

    const QPlainTextEdit& view_;
    // The page's latest shell.
    const std::shared_ptr<SshChannel>& channel_;
    QTimer timer_;
    TerminalSize sent_;
};

ShellPage::ShellPage(PageServices services, QWidget* parent)
    : QWidget(parent), services_(services), out_(new QPlainTextEdit), in_(new ShellInput) {
    setObjectName(QStringLiteral("tab_term"));
    out_->setObjectName(QStringLiteral("terminal_out"));
    out_->setAccessibleName(QStringLiteral("Shell output"));
    out_->setReadOnly(true);
    out_->setTabChangesFocus(true);
    out_->setMaximumBlockCount(SCROLLBACK_LINES);
    in_->setObjectName(QStringLiteral("terminal_in"));
    in_->setAccessibleName(QStringLiteral("Shell input"));
    in_->setPlaceholderText(QStringLiteral("Enter command..."));
    auto* box = new QVBoxLayout(this);
    box->addWidget(out_);
    box->addWidget(in_);
    QObject::connect(in_, &QLineEdit::returnPressed, this, &ShellPage::send_line);
    QObject::connect(in_, &ShellInput::control_bytes, this, [this](const QByteArray& bytes) {
        if (reader_)
            reader_->queue_send(bytes);
    });
    sizer_ = new TerminalSizer(out_, channel_);
}

ShellPage::~ShellPage() = default;

// Opening a shell takes round trips to the server, so a job opens it; the reader starts when it
// is open. A shell that opens after its session has ended is dropped with the job's result.
void ShellPage::start_shell() {
    VPSMonitor* server = &services_.monitor;
    const TerminalSize size = sizer_->current();
    services_.jobs.run<std::shared_ptr<SshChannel>>(
        [server, size] { return server->get_shell(size); },
        [this, size](const std::shared_ptr<SshChannel>& channel) { adopt_shell(channel, size); });
}

void ShellPage::adopt_shell(const std::shared_ptr<SshChannel>& channel, TerminalSize opened_with) {
    if (!channel)
        return;
    channel_ = channel;
    // The view may have changed its size while the shell opened.
    sizer_->shell_opened(opened_with);
    // The old reader ends before its successor starts, so no two ever read at once and nothing
    // of the old shell is shown after the new one has begun.
    if (reader_)
        reader_->stop();
    reader_ = std::make_unique<ShellWorker>(channel_);
    QObject::connect(reader_.get(), &ShellWorker::output_received, this, &ShellPage::append_output,
                     Qt::QueuedConnection);
    QObject::connect(reader_.get(), &ShellWorker::send_failed, this, &ShellPage::say,
                     Qt::QueuedConnection);
    reader_->start();
}

void ShellPage::request_stop() {
    if (reader_)
        reader_->running = false;
}

void ShellPage::stop() {
    if (reader_)
        reader_->stop();
}

void ShellPage::append_output(const QString& text) {
    // Inserting through the view's cursor would replace text the user has selected; a cursor of
    // our own writes at the end and leaves that text alone.
    QTextCursor end(out_->document());
    end.movePosition(QTextCursor::End);
    end.insertText(wrapped(text, end.block().length() - 1));
    out_->moveCursor(QTextCursor::End);
}

// The reader thread writes the line, so a shell that does not read its input never holds the
// window; a line the queue cannot take stays for the user to send again later.
void ShellPage::send_line() {
    if (!reader_)
        return;
    if (reader_->queue_send((in_->text() + QLatin1Char('\n')).toUtf8()))
        in_->clear();
}

// What went wrong with the input, on a line of its own in the output.
void ShellPage::say(const QString& message) {
    QTextCursor end(out_->document());
    end.movePosition(QTextCursor::End);
    if (end.block().length() > 1)
        end.insertText(QStringLiteral("\n"));
    end.insertText(message + QLatin1Char('\n'));
    out_->moveCursor(QTextCursor::End);
}
