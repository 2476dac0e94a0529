#include "transfer_progress.h"

#include "transfer_control.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>

namespace {

// Often enough for the bar to move smoothly; the words change at most this often too, which a
// screen reader that follows the label can keep up with.
constexpr int REFRESH_MS = 250;
constexpr int STEPS = 100;

} // namespace

TransferProgress::TransferProgress(QWidget* page) : QFrame(page) {
    setObjectName(QStringLiteral("transfer_progress"));
    setAccessibleName(QStringLiteral("File operation in progress"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel;
    label_->setObjectName(QStringLiteral("transfer_label"));
    label_->setTextFormat(Qt::PlainText); // a name may look like markup
    // A long name elides in the label's width rather than widening the window.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(label_, 2);
    bar_ = new QProgressBar;
    bar_->setObjectName(QStringLiteral("transfer_bar"));
    bar_->setAccessibleName(QStringLiteral("Transfer progress"));
    // The label says how far it is in bytes; the theme's bar is too thin for a percentage.
    bar_->setTextVisible(false);
    row->addWidget(bar_, 1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    cancel_->setObjectName(QStringLiteral("transfer_cancel_btn"));
    cancel_->setAccessibleDescription(QStringLiteral("Stops the file operation (Escape)"));
    // Clicked, it keeps the keyboard where it was; it is still reached with Tab.
    cancel_->setFocusPolicy(Qt::TabFocus);
    cancel_->setCursor(Qt::ArrowCursor);
    row->addWidget(cancel_);
    QObject::connect(cancel_, &QPushButton::clicked, this, &TransferProgress::cancel);

    escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), page);
    escape_->setContext(Qt::WidgetWithChildrenShortcut);
    escape_->setEnabled(false);
    QObject::connect(escape_, &QShortcut::activated, this, &TransferProgress::cancel);

    timer_.setInterval(REFRESH_MS);
    QObject::connect(&timer_, &QTimer::timeout, this, &TransferProgress::refresh);

    hide();
}

void TransferProgress::start(const QString& doing, std::shared_ptr<TransferControl> control) {
    doing_ = doing;
    control_ = std::move(control);
    shown_.clear();
    bar_->setRange(0, 0); // a busy bar until the total is known
    cancel_->setEnabled(true);
    escape_->setEnabled(true);
    clock_.start();
    refresh();
    timer_.start();
    // Shown without activation or focus: the keyboard stays where the user had it.
    show();
}

void TransferProgress::finish() {
    timer_.stop();
    escape_->setEnabled(false);
    control_.reset();
    hide();
}

void TransferProgress::cancel() {
    if (!control_ || control_->is_cancelled())
        return;
    control_->cancelled = true;
    cancel_->setEnabled(false);
    refresh();
}

QString TransferProgress::size_text(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB");
}

QString TransferProgress::progress_text(qint64 done, qint64 total, double bytes_per_second) {
    QString text = size_text(done);
    if (total >= 0)
        text += QStringLiteral(" of ") + size_text(total);
    if (bytes_per_second > 0)
        text += QStringLiteral(" at ") + size_text(qint64(bytes_per_second)) + QStringLiteral("/s");
    return text;
}

void TransferProgress::refresh() {
    if (!control_)
        return;
    const qint64 done = control_->done.load();
    const qint64 total = control_->total.load();
    const double seconds = double(clock_.elapsed()) / 1000.0;
    QString text = doing_;
    if (control_->is_cancelled())
        text += QStringLiteral(" - cancelling...");
    else if (done > 0 || total > 0)
        text += QStringLiteral(": ") +
                progress_text(done, total, seconds > 0.2 ? double(done) / seconds : 0.0);
    // Set only when it changed: each change is read out by a screen reader that follows it.
    if (text != shown_) {
        shown_ = text;
        label_->setText(text);
        label_->setToolTip(text);
    }
    if (total > 0) {
        if (bar_->maximum() != STEPS)
            bar_->setRange(0, STEPS);
        const int value = int(std::min<qint64>(STEPS, done * STEPS / total));
        if (value != bar_->value())
            bar_->setValue(value);
    }
}
