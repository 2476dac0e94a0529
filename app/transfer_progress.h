#pragma once

#include <QElapsedTimer>
#include <QProgressDialog>
#include <QTimer>
#include <memory>

struct TransferControl;

// The progress of one long file operation: shown once it has taken more than a moment, it reads
// the operation's counts ten times a second (bytes so far, the total when known, the rate) and
// its Cancel asks the operation to stop. It does not block the window: polls, tabs and charts go
// on while it shows.
class TransferProgress : public QProgressDialog {
    Q_OBJECT
  public:
    TransferProgress(const QString& doing, std::shared_ptr<TransferControl> control,
                     QWidget* parent);

    // The operation is over: the dialog goes, and closing it is no request to cancel.
    void finish();

    // "12.3 MiB of 256.0 MiB at 45.1 MiB/s"; the total and rate only when known.
    static QString progress_text(qint64 done, qint64 total, double bytes_per_second);

  private:
    void refresh();

    QString doing_;
    std::shared_ptr<TransferControl> control_;
    QElapsedTimer clock_;
    QTimer timer_;
    bool finished_ = false;
};
