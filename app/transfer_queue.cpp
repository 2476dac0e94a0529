#include "transfer_queue.h"

#include "dialog_seam.h"
#include "file_failure.h"
#include "transfer_control.h"
#include "transfer_progress.h"
#include "utf8_text.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

// The queue as the run's thread sees it. Everything here is under `mutex_`; what the run tells
// the widget goes as queued calls, posted under the same lock so that none is posted once the
// widget has let go (detach()).
class QueueSource : public TransferSource {
  public:
    explicit QueueSource(TransferQueue* owner) : owner_(owner) {}

    void push(const TransferItem& item) {
        const std::lock_guard lock(mutex_);
        waiting_.push_back(item);
    }
    bool has_waiting() {
        const std::lock_guard lock(mutex_);
        return !waiting_.empty();
    }
    // Drops a waiting item; false when the run has it already.
    bool drop(const TransferControl* control) {
        const std::lock_guard lock(mutex_);
        const auto found =
            std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const TransferItem& i) { return i.control.get() == control; });
        if (found == waiting_.end())
            return false;
        waiting_.erase(found);
        return true;
    }
    // A new run forgets the "all" answers of the last one.
    void begin_run() {
        const std::lock_guard lock(mutex_);
        all_answer_.reset();
    }
    // A cancel may end the wait for an answer: the run is told at once rather than at its next
    // look at the clock.
    void wake() { changed_.notify_all(); }
    void answer(quint64 ticket, ConflictAnswer given) {
        {
            const std::lock_guard lock(mutex_);
            if (ticket != ticket_)
                return;
            answer_ = given;
        }
        changed_.notify_all();
    }
    bool asking(quint64 ticket) {
        const std::lock_guard lock(mutex_);
        return ticket == ticket_ && !answer_ && !abandoned();
    }
    void detach() {
        const std::lock_guard lock(mutex_);
        owner_ = nullptr;
    }

    std::optional<TransferItem> next_item() override {
        const std::lock_guard lock(mutex_);
        if (waiting_.empty())
            return std::nullopt;
        TransferItem item = waiting_.front();
        waiting_.pop_front();
        return item;
    }

    ConflictAnswer conflict(const QString& name, TransferDirection direction) override {
        std::unique_lock lock(mutex_);
        if (all_answer_)
            return *all_answer_;
        if (abandoned())
            return ConflictAnswer::Skip;
        const quint64 ticket = ++ticket_;
        answer_.reset();
        post([ticket, name, direction](TransferQueue* queue) {
            queue->ask_conflict(ticket, name, direction);
        });
        // Woken by the answer or a cancel; the timeout only guards against a wake-up missed.
        while (!answer_ && !abandoned())
            changed_.wait_for(lock, std::chrono::milliseconds(100));
        ++ticket_; // an answer coming after a cancel is dropped
        if (!answer_)
            return ConflictAnswer::Skip;
        const ConflictAnswer given = *answer_;
        if (given == ConflictAnswer::ReplaceAll || given == ConflictAnswer::SkipAll)
            all_answer_ = given;
        return given;
    }

    void item_started(const TransferItem& item) override {
        const std::lock_guard lock(mutex_);
        in_flight_.insert(item.control);
        post([control = item.control.get()](TransferQueue* queue) { queue->on_started(control); });
    }

    void item_finished(const TransferItem& item, const ItemReport& report) override {
        const std::lock_guard lock(mutex_);
        in_flight_.erase(item.control);
        post([control = item.control.get(), report](TransferQueue* queue) {
            queue->on_finished(control, report);
        });
    }

  private:
    // No one is left to answer: every item the run holds was cancelled, or the widget is gone.
    bool abandoned() const {
        if (!owner_)
            return true;
        return std::all_of(in_flight_.begin(), in_flight_.end(),
                           [](const auto& control) { return control->is_cancelled(); });
    }
    template <typename Call> void post(Call call) {
        if (!owner_)
            return;
        TransferQueue* owner = owner_;
        QMetaObject::invokeMethod(
            owner, [owner, call] { call(owner); }, Qt::QueuedConnection);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    TransferQueue* owner_;
    std::deque<TransferItem> waiting_;
    std::set<std::shared_ptr<TransferControl>> in_flight_;
    quint64 ticket_ = 0;
    std::optional<ConflictAnswer> answer_;
    std::optional<ConflictAnswer> all_answer_;
};

namespace {

enum Column { Direction, Name, Size, Progress, Rate, State, COLUMNS };

// How often the rows' progress is redrawn from the items' counts.
constexpr int REFRESH_MS = 250;

QString state_words(const ItemReport& report) {
    switch (report.state) {
    case ItemState::Done:
        return QStringLiteral("Done");
    case ItemState::Skipped:
        return QStringLiteral("Skipped");
    case ItemState::Cancelled:
        return QStringLiteral("Cancelled");
    case ItemState::Failed:
        break;
    }
    QString words = QStringLiteral("Failed: ") + failure_reason(report.first_failure);
    if (!report.first_failed_name.isEmpty())
        words += QStringLiteral(" (") + readable_text_elided(report.first_failed_name) +
                 QLatin1Char(')');
    return words;
}

void add_report(TransferTotals& totals, const ItemReport& report) {
    ItemReport& sum = totals.sum;
    ++totals.items;
    if (report.state == ItemState::Cancelled)
        ++totals.cancelled;
    sum.files += report.files;
    sum.bytes += report.bytes;
    sum.folders += report.folders;
    sum.links += report.links;
    sum.special += report.special;
    sum.conflicts += report.conflicts;
    sum.over_limit += report.over_limit;
    if (report.failed > 0 && sum.failed == 0) {
        sum.first_failure = report.first_failure;
        sum.first_failed_name = report.first_failed_name;
    }
    sum.failed += report.failed;
}

QString files_words(qint64 files) {
    return TransferQueue::count(files) +
           (files == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
}

// "2 skipped: links", or "5 skipped: 2 links, 3 already there".
QString skipped_words(const ItemReport& sum) {
    const std::pair<qint64, const char*> kinds[] = {{sum.links, "links"},
                                                    {sum.special, "special files"},
                                                    {sum.conflicts, "already there"},
                                                    {sum.over_limit, "past the tree's limits"}};
    qint64 all = 0;
    int kinds_met = 0;
    for (const auto& [n, words] : kinds) {
        all += n;
        kinds_met += n > 0 ? 1 : 0;
    }
    if (all == 0)
        return {};
    QStringList parts;
    for (const auto& [n, words] : kinds) {
        if (n > 0)
            parts.append(kinds_met == 1
                             ? QLatin1String(words)
                             : TransferQueue::count(n) + QLatin1Char(' ') + QLatin1String(words));
    }
    return TransferQueue::count(all) + QStringLiteral(" skipped: ") +
           parts.join(QStringLiteral(", "));
}

} // namespace

TransferQueue::TransferQueue(Runner runner, QWidget* parent)
    : QFrame(parent), runner_(std::move(runner)), source_(std::make_shared<QueueSource>(this)) {
    setObjectName(QStringLiteral("transfer_queue"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    list_ = new QTableWidget(0, COLUMNS);
    list_->setObjectName(QStringLiteral("transfer_list"));
    list_->setAccessibleName(QStringLiteral("Transfers"));
    list_->setHorizontalHeaderLabels({QStringLiteral("Direction"), QStringLiteral("Name"),
                                      QStringLiteral("Size"), QStringLiteral("Progress"),
                                      QStringLiteral("Rate"), QStringLiteral("State")});
    list_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list_->horizontalHeader()->setSectionResizeMode(Name, QHeaderView::Stretch);
    list_->horizontalHeader()->setSectionResizeMode(State, QHeaderView::Stretch);
    list_->verticalHeader()->setVisible(false);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setTabKeyNavigation(false);
    // A few rows, out of the file table's way; the rest scroll.
    list_->setMaximumHeight(120);
    layout->addWidget(list_);

    auto* buttons = new QHBoxLayout;
    const struct {
        const char* text;
        const char* name;
        QPushButton** button;
        void (TransferQueue::*action)();
    } parts[] = {
        {"Cancel", "transfer_cancel_btn", &cancel_, &TransferQueue::cancel_chosen},
        {"Cancel all", "transfer_cancel_all_btn", &cancel_all_, &TransferQueue::cancel_all},
        {"Clear finished", "transfer_clear_btn", &clear_, &TransferQueue::clear_finished}};
    for (const auto& part : parts) {
        *part.button = new QPushButton(QLatin1String(part.text));
        (*part.button)->setObjectName(QLatin1String(part.name));
        connect(*part.button, &QPushButton::clicked, this, part.action);
        buttons->addWidget(*part.button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);

    timer_.setInterval(REFRESH_MS);
    connect(&timer_, &QTimer::timeout, this, &TransferQueue::refresh);
    hide();
}

// The window stops the queue before it closes the session (VPSMonitorApp::cleanup); this is for
// a queue that goes without that. Once detached, the source posts nothing more and answers every
// question Skip, so the run cannot wait on this widget.
TransferQueue::~TransferQueue() {
    source_->detach();
    source_->wake();
    if (!stop(STOP_BOUND)) {
        qWarning("the transfer run did not end within %lld ms; waiting for it",
                 qlonglong(STOP_BOUND.count()));
        thread_->wait();
    }
    delete std::exchange(thread_, nullptr);
}

void TransferQueue::add(const QList<TransferItem>& items) {
    for (const TransferItem& item : items) {
        Row row;
        row.item = item;
        row.name = readable_text(QFileInfo(item.source).fileName());
        if (row.name.isEmpty())
            row.name = readable_text(item.source);
        rows_.append(row);
        const int at = list_->rowCount();
        list_->insertRow(at);
        set_cell(at, Direction,
                 item.direction == TransferDirection::Upload ? QStringLiteral("Upload")
                                                             : QStringLiteral("Download"));
        set_cell(at, Name, row.name);
        list_->item(at, Name)->setToolTip(readable_text(item.source));
        set_cell(at, State, QStringLiteral("Waiting"));
        source_->push(item);
    }
    update_look();
    if (!thread_ && source_->has_waiting())
        start_run();
}

void TransferQueue::start_run() {
    source_->begin_run();
    run_totals_ = {};
    run_clock_.start();
    thread_ = QThread::create([source = source_, runner = runner_] { runner(*source); });
    thread_->setObjectName(QStringLiteral("transfer run"));
    connect(thread_, &QThread::finished, this, &TransferQueue::run_finished);
    thread_->start();
    timer_.start();
}

// The run's own reports come before its end (queued in order): the totals are whole here.
void TransferQueue::run_finished() {
    thread_->wait();
    delete std::exchange(thread_, nullptr);
    timer_.stop();
    refresh();
    if (run_totals_.items > 1)
        Q_EMIT said(summary(run_totals_, double(run_clock_.elapsed()) / 1000.0));
    if (source_->has_waiting())
        start_run();
}

void TransferQueue::on_started(const TransferControl* control) {
    const int at = row_of(control);
    if (at < 0)
        return;
    rows_[at].state = Row::State::Running;
    rows_[at].clock.start();
    set_cell(at, State, QStringLiteral("Running"));
    refresh();
}

void TransferQueue::on_finished(const TransferControl* control, const ItemReport& report) {
    const int at = row_of(control);
    if (at < 0)
        return;
    Row& row = rows_[at];
    row.state = Row::State::Ended;
    const qint64 done = row.item.control->done.load();
    set_cell(at, Size, TransferProgress::size_text(std::max(done, report.bytes)));
    set_cell(at, Progress, report.state == ItemState::Done ? QStringLiteral("100%") : QString());
    set_cell(at, Rate, QString());
    set_cell(at, State, state_words(report));
    list_->item(at, State)->setToolTip(state_words(report));
    add_report(run_totals_, report);
    TransferTotals mine;
    (row.item.direction == TransferDirection::Upload ? mine.uploads : mine.downloads) = true;
    add_report(mine, report);
    (row.item.direction == TransferDirection::Upload ? run_totals_.uploads
                                                     : run_totals_.downloads) = true;
    const QString words = summary(mine, report.seconds, row.name);
    Q_EMIT said(words);
    if (report.files > 0 || report.folders > 0)
        Q_EMIT landed(row.item.direction, row.item.destination, words);
    update_look();
}

// Skip is the default: Return, Escape or closing the box leaves the file there as it is.
void TransferQueue::ask_conflict(quint64 ticket, const QString& name, TransferDirection direction) {
    if (!source_->asking(ticket))
        return; // cancelled before the question came up
    const QString where = direction == TransferDirection::Upload ? QStringLiteral("Upload")
                                                                 : QStringLiteral("Download");
    const QMessageBox::StandardButton chosen = DialogSeam::choose(
        this, where, readable_text_elided(name) + QStringLiteral(" exists. Replace it?"),
        {{QMessageBox::Yes, QStringLiteral("Replace")},
         {QMessageBox::No, QStringLiteral("Skip")},
         {QMessageBox::YesToAll, QStringLiteral("Replace all")},
         {QMessageBox::NoToAll, QStringLiteral("Skip all")}},
        QMessageBox::No, readable_text(name));
    ConflictAnswer answer = ConflictAnswer::Skip;
    if (chosen == QMessageBox::Yes)
        answer = ConflictAnswer::Replace;
    else if (chosen == QMessageBox::YesToAll)
        answer = ConflictAnswer::ReplaceAll;
    else if (chosen == QMessageBox::NoToAll)
        answer = ConflictAnswer::SkipAll;
    source_->answer(ticket, answer);
}

void TransferQueue::cancel_chosen() {
    cancel_row(list_->currentRow());
}

void TransferQueue::cancel_row(int at) {
    if (at < 0 || at >= rows_.size() || rows_[at].state == Row::State::Ended)
        return;
    Row& row = rows_[at];
    row.item.control->cancelled = true;
    if (source_->drop(row.item.control.get())) {
        row.state = Row::State::Ended;
        set_cell(at, State, QStringLiteral("Cancelled"));
        update_look();
    } else {
        set_cell(at, State, QStringLiteral("Cancelling..."));
    }
    source_->wake();
}

void TransferQueue::cancel_all() {
    for (int at = 0; at < rows_.size(); ++at) {
        if (rows_[at].state == Row::State::Ended)
            continue;
        cancel_row(at);
    }
}

void TransferQueue::clear_finished() {
    for (int at = int(rows_.size()) - 1; at >= 0; --at) {
        if (rows_[at].state != Row::State::Ended)
            continue;
        rows_.removeAt(at);
        list_->removeRow(at);
    }
    update_look();
}

bool TransferQueue::stop(std::chrono::milliseconds bound) {
    cancel_all();
    if (!thread_)
        return true;
    return thread_->wait(QDeadlineTimer(bound));
}

void TransferQueue::refresh() {
    for (int at = 0; at < rows_.size(); ++at) {
        const Row& row = rows_[at];
        if (row.state != Row::State::Running)
            continue;
        const qint64 done = row.item.control->done.load();
        const qint64 total = row.item.control->total.load();
        const double seconds = double(row.clock.elapsed()) / 1000.0;
        set_cell(at, Size, total >= 0 ? TransferProgress::size_text(total) : QString());
        set_cell(at, Progress,
                 total > 0
                     ? QString::number(std::min<qint64>(100, done * 100 / total)) + QLatin1Char('%')
                     : TransferProgress::size_text(done));
        set_cell(at, Rate,
                 seconds > 0.2 ? TransferProgress::size_text(qint64(double(done) / seconds)) +
                                     QStringLiteral("/s")
                               : QString());
    }
}

// Set only when it changed: each change is read out by a screen reader that follows it.
void TransferQueue::set_cell(int row, int column, const QString& text) {
    QTableWidgetItem* item = list_->item(row, column);
    if (!item) {
        list_->setItem(row, column, new QTableWidgetItem(text));
        return;
    }
    if (item->text() != text)
        item->setText(text);
}

int TransferQueue::row_of(const TransferControl* control) const {
    for (int at = 0; at < rows_.size(); ++at) {
        if (rows_[at].item.control.get() == control)
            return at;
    }
    return -1;
}

// Hidden with the keyboard in it, the queue would pass the keyboard on to whatever follows: the
// widget before it (the page's table) takes it.
void TransferQueue::update_look() {
    const bool any_open = std::any_of(
        rows_.begin(), rows_.end(), [](const Row& row) { return row.state != Row::State::Ended; });
    cancel_->setEnabled(any_open);
    cancel_all_->setEnabled(any_open);
    if (rows_.isEmpty() && isVisible() && isAncestorOf(QApplication::focusWidget()))
        focusPreviousChild();
    setVisible(!rows_.isEmpty());
}

QString TransferQueue::count(qint64 n) {
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
}

QString TransferQueue::summary(const TransferTotals& totals, double seconds, const QString& name) {
    const ItemReport& sum = totals.sum;
    QString verb = totals.uploads && totals.downloads ? QStringLiteral("Copied")
                   : totals.uploads                   ? QStringLiteral("Uploaded")
                                                      : QStringLiteral("Downloaded");
    if (totals.cancelled > 0 && totals.cancelled == totals.items && sum.files == 0)
        return (totals.uploads && !totals.downloads ? QStringLiteral("Upload")
                                                    : QStringLiteral("Download")) +
               (name.isEmpty() ? QString() : QStringLiteral(" of ") + name) +
               QStringLiteral(" cancelled");
    QString text = verb + QLatin1Char(' ');
    if (!name.isEmpty())
        text += name + QStringLiteral(": ");
    text += files_words(sum.files) + QStringLiteral(" (") + TransferProgress::size_text(sum.bytes) +
            QStringLiteral(") in ") + QString::number(seconds, 'f', 1) + QStringLiteral(" s");
    QStringList more;
    const QString skipped = skipped_words(sum);
    if (!skipped.isEmpty())
        more.append(skipped);
    if (sum.failed > 0) {
        QString failed = count(sum.failed) + QStringLiteral(" failed: ");
        if (!sum.first_failed_name.isEmpty())
            failed += readable_text_elided(sum.first_failed_name) + QStringLiteral(": ");
        more.append(failed + failure_reason(sum.first_failure));
    }
    if (totals.cancelled > 0)
        more.append(name.isEmpty() ? count(totals.cancelled) + QStringLiteral(" cancelled")
                                   : QStringLiteral("cancelled"));
    if (!more.isEmpty())
        text += QStringLiteral("; ") + more.join(QStringLiteral("; "));
    return text;
}
