#pragma once

#include "tree_transfer.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QList>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QPushButton;
class QTableWidget;
class QueueSource;

// What a run (or one item) did, added up from the items' reports: the words of the status line.
struct TransferTotals {
    bool uploads = false;
    bool downloads = false;
    qint64 items = 0;
    qint64 cancelled = 0; // items cancelled
    ItemReport sum;       // counts added up; the first failure of all
};

// The storage page's transfer queue: files and whole folders waiting to be copied, one after
// another, in a list below the file table, hidden while it holds nothing. Its run goes on a
// thread of its own (not the page's job pool, which the page's own jobs need meanwhile), given
// the queue as its TransferSource. The interface thread never waits on that thread, except for a
// bounded wait at the end of the program (stop()). A name conflict is asked on the interface
// thread while the run waits for the answer, cancellably. Interface thread only, but for what
// the run calls through QueueSource.
class TransferQueue : public QFrame {
    Q_OBJECT
  public:
    // Copies the source's items; VPSMonitor::transfer in the program.
    using Runner = std::function<void(TransferSource&)>;
    explicit TransferQueue(Runner runner, QWidget* parent = nullptr);
    ~TransferQueue() override;

    // Appends the items, and starts a run unless one is running.
    void add(const QList<TransferItem>& items);
    // Cancels the chosen item: one waiting is dropped, one running stops soon.
    void cancel_chosen();
    // Cancels every item waiting or running; the run ends soon.
    void cancel_all();
    // Drops the rows of items that ended; the queue hides when none is left.
    void clear_finished();
    // Cancels all, then waits for the run's thread at most `bound` and reports whether it ended.
    bool stop(std::chrono::milliseconds bound);
    bool running() const { return thread_.joinable(); }
    // How long the end of the program waits for a run after its cancel (docs/threads.md).
    static constexpr std::chrono::milliseconds STOP_BOUND{5000};

    // "Uploaded 1,000 files (4.0 MiB) in 0.9 s; 2 skipped: links", or, with a name, the same
    // about one item: "Uploaded site: 12 files (4.0 MiB) in 0.3 s".
    static QString summary(const TransferTotals& totals, double seconds,
                           const QString& name = QString());
    // "1,000": counts shown with thousands separators.
    static QString count(qint64 n);
    // "2 skipped: links", or "5 skipped: 1 link, 1 special file, 3 already there"; empty when
    // nothing was skipped.
    static QString skipped_words(const ItemReport& sum);

  Q_SIGNALS:
    // An item ended, or a run did: words for the status line and screen readers.
    void said(const QString& text);
    // An item ended that copied something into `folder` (remote for an upload).
    void landed(TransferDirection direction, const QString& folder, const QString& words);

  private:
    friend class QueueSource;
    struct Row {
        TransferItem item;
        QString name; // readable
        enum class State { Waiting, Running, Ended } state = State::Waiting;
        QElapsedTimer clock;
    };

    void cancel_row(int at);
    // Carries out what the run's thread posted, in order.
    Q_INVOKABLE void drain();
    void start_run();
    void run_finished();
    // Called from the run's thread through queued calls.
    void on_started(const TransferControl* control);
    void on_finished(const TransferControl* control, const ItemReport& report);
    void ask_conflict(const ConflictQuestion& question);
    void refresh();
    void set_cell(int row, int column, const QString& text);
    int row_of(const TransferControl* control) const;
    void update_look();

    Runner runner_;
    std::shared_ptr<QueueSource> source_;
    // Set by the run's thread as its last step, for stop()'s bounded wait.
    struct RunEnd {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
    };
    std::thread thread_;
    std::shared_ptr<RunEnd> run_end_;
    QList<Row> rows_;
    QTableWidget* list_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* cancel_all_ = nullptr;
    QPushButton* clear_ = nullptr;
    QTimer timer_;
    // The run under way: its clock and what its items did so far.
    QElapsedTimer run_clock_;
    TransferTotals run_totals_;
};
