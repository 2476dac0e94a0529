#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QTimer>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;
struct TransferControl;

// The progress of the storage page's one long file operation (a listing, a preview read, a
// transfer), as a strip inside the page: what it does and how far it is, a bar, and a Cancel
// that asks the operation to stop; Escape anywhere in the page does the same. It reads the
// operation's counts from a timer of the interface thread (bytes so far, the total when known,
// the rate), so it is drawn from the start and never waits. It never takes the keyboard: the
// user goes on where they were. Hidden while nothing runs.
class TransferProgress : public QFrame {
    Q_OBJECT
  public:
    explicit TransferProgress(QWidget* page);

    // Shows the operation, until finish().
    void start(const QString& doing, std::shared_ptr<TransferControl> control);
    // The operation is over: the strip hides, and its Cancel no longer asks anything.
    void finish();
    // Asks the operation to stop (Cancel, Escape); nothing while none runs.
    void cancel();
    bool running() const { return control_ != nullptr; }

    // "12.3 MiB of 256.0 MiB at 45.1 MiB/s"; the total and rate only when known.
    static QString progress_text(qint64 done, qint64 total, double bytes_per_second);
    // "12.3 MiB".
    static QString size_text(qint64 bytes);

  private:
    void refresh();

    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QShortcut* escape_ = nullptr;
    QString doing_;
    std::shared_ptr<TransferControl> control_;
    QElapsedTimer clock_;
    QTimer timer_;
    QString shown_;
};
