#include "log_page.h"

#include "log_lines.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace {

// Keeps a log view on its last lines also when its text came while its page was hidden: a hidden
// view has no size to scroll in, so moving its cursor to the end does not scroll it, and it would
// open at its oldest lines. The view is scrolled to its end when it is shown, unless its text is
// unchanged since the user last saw it (the user's own scrolling then stays).
class FollowsTail : public QObject {
  public:
    explicit FollowsTail(QPlainTextEdit* view) : QObject(view), view_(view) {
        view->installEventFilter(this);
        QObject::connect(view, &QPlainTextEdit::textChanged, this, [this] {
            if (!view_->isVisible())
                pending_ = true;
        });
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_ && event->type() == QEvent::Show && pending_) {
            pending_ = false;
            // After the show, once the view has its size.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    view_->moveCursor(QTextCursor::End);
                    view_->ensureCursorVisible();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

  private:
    QPlainTextEdit* view_;
    bool pending_ = false;
};

} // namespace

LogPage::LogPage(QWidget* parent) : QWidget(parent), view_(new QPlainTextEdit) {
    setObjectName(QStringLiteral("tab_logs"));
    view_->setObjectName(QStringLiteral("logs_view"));
    view_->setAccessibleName(QStringLiteral("Log tail"));
    view_->setReadOnly(true);
    view_->setTabChangesFocus(true);
    new FollowsTail(view_);
    auto* box = new QVBoxLayout(this);
    box->addWidget(view_);
}

// An unchanged log leaves the view alone, so the user's scroll position stays.
void LogPage::show_stats(const StatsSnapshot& stats) {
    if (!stats.logs_raw || *stats.logs_raw == shown_logs_)
        return;
    shown_logs_ = *stats.logs_raw;
    view_->setPlainText(log_view_text(shown_logs_));
    view_->moveCursor(QTextCursor::End);
}
