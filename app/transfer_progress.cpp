#include "transfer_progress.h"

#include "transfer_control.h"

#include <QLocale>
#include <QProgressBar>

namespace {

// Shown only for work that lasts: a quick transfer passes without a flash of a dialog.
constexpr int SHOW_AFTER_MS = 400;
constexpr int REFRESH_MS = 100;
constexpr int STEPS = 1000;

QString mebibytes(double bytes) {
    return QString::number(bytes / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB");
}

} // namespace

TransferProgress::TransferProgress(const QString& doing, std::shared_ptr<TransferControl> control,
                                   QWidget* parent)
    : QProgressDialog(parent), doing_(doing), control_(std::move(control)) {
    setObjectName(QStringLiteral("transfer_progress"));
    setWindowTitle(QStringLiteral("Transfer"));
    setWindowModality(Qt::NonModal);
    setMinimumDuration(SHOW_AFTER_MS);
    setAutoClose(false);
    setAutoReset(false);
    setMinimumWidth(420);
    // The label above says how far it is in bytes; the theme's bar is too thin for a percentage.
    auto* bar = new QProgressBar(this);
    bar->setTextVisible(false);
    bar->setAccessibleName(QStringLiteral("Transfer progress"));
    setBar(bar);
    setLabelText(doing_);
    setRange(0, 0);
    QObject::connect(this, &QProgressDialog::canceled, this, [this] {
        if (finished_)
            return;
        control_->cancelled = true;
        setLabelText(doing_ + QStringLiteral("\nCancelling..."));
    });
    clock_.start();
    timer_.setInterval(REFRESH_MS);
    QObject::connect(&timer_, &QTimer::timeout, this, &TransferProgress::refresh);
    timer_.start();
    // Starts QProgressDialog's own clock for SHOW_AFTER_MS.
    setValue(0);
}

void TransferProgress::finish() {
    finished_ = true;
    timer_.stop();
    close();
    deleteLater();
}

QString TransferProgress::progress_text(qint64 done, qint64 total, double bytes_per_second) {
    QString text = mebibytes(double(done));
    if (total >= 0)
        text += QStringLiteral(" of ") + mebibytes(double(total));
    if (bytes_per_second > 0)
        text += QStringLiteral(" at ") + mebibytes(bytes_per_second) + QStringLiteral("/s");
    return text;
}

void TransferProgress::refresh() {
    if (wasCanceled())
        return;
    const qint64 done = control_->done.load();
    const qint64 total = control_->total.load();
    const double seconds = double(clock_.elapsed()) / 1000.0;
    setLabelText(doing_ + QLatin1Char('\n') +
                 progress_text(done, total, seconds > 0.2 ? double(done) / seconds : 0.0));
    if (total > 0) {
        if (maximum() != STEPS)
            setRange(0, STEPS);
        setValue(int(std::min<qint64>(STEPS - 1, done * STEPS / total)));
    } else {
        // A range of nothing draws a busy bar; setValue still drives the delayed showing.
        setValue(0);
    }
}
