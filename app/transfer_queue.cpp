/*
 * Shows file transfers as table rows and runs them on a worker thread, one run at a time. add()
 * puts each item in the table and in the shared QueueSource, from which the runner works; calls
 * for this widget come back through drain(). rows_ and the table hold the same transfers in the
 * same order, so one index serves both and every insertion or removal must touch both. Each item's
 * TransferControl is shared with the run: the queue sets its cancel flag and a timer reads its
 * byte counts. When a run ends, its thread is joined before another starts for items still
 * waiting.
 */
#include "transfer_queue.h"

#include "dialog_seam.h"
#include "file_failure.h"
#include "queue_source.h"
#include "transfer_control.h"
#include "transfer_progress.h"
#include "utf8_text.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The order is that of the header labels set in the constructor; COLUMNS stays last, as it gives
// the number of columns.
enum Column { Direction, Name, Size, Progress, Rate, State, COLUMNS };

// How often the rows' progress is redrawn from the items' counts.
constexpr int REFRESH_MS = 250;

// The words for the State cell and its tooltip. Failed leaves the switch and is worded below it,
// with the first failed name in brackets when there is one.
QString state_words(const ItemReport& report) {
    switch (report.state) {
    case ItemState::Done:
        return QStringLiteral("Done");
    case ItemState::Skipped: {
        // Everything else was copied: the row says what was left out.
        const QString skipped = TransferQueue::skipped_words(report);
        return skipped.isEmpty() ? QStringLiteral("Skipped") : QStringLiteral("Done, ") + skipped;
    }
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

// Adds one item's report to a sum. The direction flags are not touched here: on_finished() sets
// them, since a report does not carry the direction.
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
    // Must come before sum.failed grows, or no failure would ever count as the first. With reports
    // of 0, 2 and 3 failures, the reason and name come from the second report and the sum ends at
    // 5.
    if (report.failed > 0 && sum.failed == 0) {
        sum.first_failure = report.first_failure;
        sum.first_failed_name = report.first_failed_name;
    }
    sum.failed += report.failed;
}

} // namespace

// The source is held by shared pointer because the run's thread keeps its own copy. The strip
// starts hidden and update_look() shows it once there are rows.
TransferQueue::TransferQueue(Runner runner, QWidget* parent)
    : QFrame(parent), runner_(std::move(runner)), source_(std::make_shared<QueueSource>(this)) {
    setObjectName(QStringLiteral("transfer_queue"));
    // The list with its buttons beside it, so that the queue takes little of the page's height:
    // on a small screen the file table has only a few hundred pixels.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    list_ = new QTableWidget(0, COLUMNS);
    list_->setObjectName(QStringLiteral("transfer_list"));
    list_->setAccessibleName(QStringLiteral("Transfers"));
    list_->setHorizontalHeaderLabels({QStringLiteral("Direction"), QStringLiteral("Name"),
                                      QStringLiteral("Size"), QStringLiteral("Progress"),
                                      QStringLiteral("Rate"), QStringLiteral("State")});
    list_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // After the call for the whole header, which sets the mode of every section and would undo
    // these two.
    list_->horizontalHeader()->setSectionResizeMode(Name, QHeaderView::Stretch);
    list_->horizontalHeader()->setSectionResizeMode(State, QHeaderView::Stretch);
    list_->verticalHeader()->setVisible(false);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab leaves the table instead of going from cell to cell, so the buttons stay within reach of
    // the keyboard.
    list_->setTabKeyNavigation(false);
    // A few rows, out of the file table's way; the rest scroll.
    list_->setMaximumHeight(96);
    layout->addWidget(list_, 1);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(2);
    // Each entry points at the member that receives its button, so the loop below fills cancel_,
    // cancel_all_ and clear_.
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

    // Only set up here; start_run() starts it, and it is stopped once the run is joined.
    timer_.setInterval(REFRESH_MS);
    connect(&timer_, &QTimer::timeout, this, &TransferQueue::refresh);
    hide();
}

// The window stops the queue before it closes the session (VPSMonitorApp::cleanup); this is for
// a queue that goes without that. Once detached, the source posts nothing more and answers every
// question Skip, so the run cannot wait on this widget.
TransferQueue::~TransferQueue() {
    source_->detach();
    // Past the bound the thread is joined all the same: destroying a std::thread that is still
    // joinable terminates the program.
    if (!stop(STOP_BOUND)) {
        qWarning("the transfer run did not end within %lld ms; waiting for it",
                 qlonglong(STOP_BOUND.count()));
        thread_.join();
    }
}

void TransferQueue::add(const QList<TransferItem>& items) {
    for (const TransferItem& item : items) {
        Row row;
        row.item = item;
        // Empty for a path that ends in a slash, such as "/srv/data/"; the row then shows the
        // whole path.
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
    // Joinable means that a run has not been joined yet, so no second one may start. An item
    // pushed too late for that run is found by run_finished(), which starts the next.
    if (!thread_.joinable() && source_->has_waiting())
        start_run();
}

// Needs thread_ to be joined already, as assigning to a joinable std::thread terminates the
// program. The thread gets its own copies of the source, the runner and a RunEnd made for this
// run, so it does not reach through this widget for them.
void TransferQueue::start_run() {
    source_->begin_run();
    run_totals_ = {};
    run_clock_.start();
    run_end_ = std::make_shared<RunEnd>();
    // A std::thread, joined, rather than a QThread: its end is then one that ThreadSanitizer
    // sees ordered before whatever follows the join.
    thread_ = std::thread([source = source_, runner = runner_, end = run_end_] {
        runner(*source);
        // Posted before the flag is set, so run_finished() may be called while the thread is still
        // on its last steps; its join covers them. The flag is set under the mutex so that stop()
        // cannot miss the change between testing it and going to sleep.
        source->post_end();
        {
            const std::lock_guard lock(end->mutex);
            end->ended = true;
        }
        end->changed.notify_all();
    });
    timer_.start();
}

// The run's own reports come before its end (queued in order): the totals are whole here.
void TransferQueue::run_finished() {
    if (!thread_.joinable())
        return;     // stop() has joined it already
    thread_.join(); // its last steps after this call was posted are a few instructions
    timer_.stop();
    refresh();
    // A run of one item has already been summed up by on_finished().
    if (run_totals_.items > 1)
        Q_EMIT said(summary(run_totals_, double(run_clock_.elapsed()) / 1000.0));
    if (source_->has_waiting())
        start_run();
}

void TransferQueue::drain() {
    for (const auto& call : source_->take())
        call(this);
}

// A control that no row holds any more is ignored, here and in on_finished().
void TransferQueue::on_started(const TransferControl* control) {
    const int at = row_of(control);
    if (at < 0)
        return;
    rows_[at].state = Row::State::Running;
    // Started now rather than in add(), so that the time spent waiting does not lower the rate.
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
    // An item with skipped parts still counts as gone through and shows 100%; a failed or
    // cancelled one has its progress cleared.
    const bool whole = report.state == ItemState::Done || report.state == ItemState::Skipped;
    set_cell(at, Progress, whole ? QStringLiteral("100%") : QString());
    set_cell(at, Rate, QString());
    set_cell(at, State, state_words(report));
    list_->item(at, State)->setToolTip(state_words(report));
    add_report(run_totals_, report);
    // A sum of one item, so that the same summary() words both a single transfer and a whole run.
    TransferTotals mine;
    (row.item.direction == TransferDirection::Upload ? mine.uploads : mine.downloads) = true;
    add_report(mine, report);
    (row.item.direction == TransferDirection::Upload ? run_totals_.uploads
                                                     : run_totals_.downloads) = true;
    const QString words = summary(mine, report.seconds, row.name);
    Q_EMIT said(words);
    // Also for an item that failed or was cancelled after some files or folders had been copied,
    // since the destination has changed then too.
    if (report.files > 0 || report.folders > 0)
        Q_EMIT landed(row.item.direction, row.item.destination, words);
    update_look();
}

// Skip is the default: Return, Escape or closing the box leaves the file there as it is.
void TransferQueue::ask_conflict(const ConflictQuestion& question) {
    if (!source_->asking(question.id))
        return; // withdrawn, or answered by an "all" answer, before it came up
    const QString& name = question.path;
    const TransferDirection direction = question.direction;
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
    source_->answer(question.id, answer);
}

void TransferQueue::cancel_chosen() {
    cancel_row(list_->currentRow());
}

void TransferQueue::cancel_row(int at) {
    // Also covers currentRow() being -1, when no row is chosen.
    if (at < 0 || at >= rows_.size() || rows_[at].state == Row::State::Ended)
        return;
    Row& row = rows_[at];
    row.item.control->cancelled = true;
    // A dropped item is ended here and does not enter the run's totals. Otherwise the row stays
    // open, and on_finished() writes its final state once the run has reported.
    if (source_->drop(row.item.control.get())) {
        row.state = Row::State::Ended;
        set_cell(at, State, QStringLiteral("Cancelled"));
        update_look();
    } else {
        set_cell(at, State, QStringLiteral("Cancelling..."));
    }
}

void TransferQueue::cancel_all() {
    for (int at = 0; at < rows_.size(); ++at) {
        if (rows_[at].state == Row::State::Ended)
            continue;
        cancel_row(at);
    }
}

void TransferQueue::clear_finished() {
    // From the end, because a removal moves the later rows up. Going forward with rows 0 and 1
    // ended, removing 0 would put the old row 1 at 0 and the loop would pass over it.
    for (int at = int(rows_.size()) - 1; at >= 0; --at) {
        if (rows_[at].state != Row::State::Ended)
            continue;
        rows_.removeAt(at);
        list_->removeRow(at);
    }
    update_look();
}

// Cancels everything and blocks the caller for at most the bound. True means that no thread is
// left to join; on false the thread is still joinable and the caller has to deal with it.
bool TransferQueue::stop(std::chrono::milliseconds bound) {
    cancel_all();
    if (!thread_.joinable())
        return true;
    std::unique_lock lock(run_end_->mutex);
    // The flag is tested before the first wait, so a run that has already ended costs no time.
    if (!run_end_->changed.wait_for(lock, bound, [this] { return run_end_->ended; }))
        return false;
    lock.unlock();
    thread_.join();
    timer_.stop();
    return true;
}

void TransferQueue::refresh() {
    for (int at = 0; at < rows_.size(); ++at) {
        const Row& row = rows_[at];
        // Ended rows keep the final texts that on_finished() gave them.
        if (row.state != Row::State::Running)
            continue;
        const qint64 done = row.item.control->done.load();
        const qint64 total = row.item.control->total.load();
        const double seconds = double(row.clock.elapsed()) / 1000.0;
        // A negative total means not known yet. A total of 0 is shown as a size, but the progress
        // below then falls back to bytes, which avoids dividing by zero.
        set_cell(at, Size, total >= 0 ? TransferProgress::size_text(total) : QString());
        // 50 of 200 bytes gives 25%; the cap holds it at 100% if more bytes are counted than the
        // total announced.
        set_cell(at, Progress,
                 total > 0
                     ? QString::number(std::min<qint64>(100, done * 100 / total)) + QLatin1Char('%')
                     : TransferProgress::size_text(done));
        // No rate for the first 0.2 seconds, when so small a divisor would give wild figures. 10
        // MiB after 2 seconds reads "5.0 MiB/s".
        set_cell(at, Rate,
                 seconds > 0.2 ? TransferProgress::size_text(qint64(double(done) / seconds)) +
                                     QStringLiteral("/s")
                               : QString());
    }
}

// Set only when it changed: each change is read out by a screen reader that follows it.
void TransferQueue::set_cell(int row, int column, const QString& text) {
    QTableWidgetItem* item = list_->item(row, column);
    // A new row has no items in its Size, Progress and Rate cells until they are first written;
    // the table owns the item it is given.
    if (!item) {
        list_->setItem(row, column, new QTableWidgetItem(text));
        return;
    }
    if (item->text() != text)
        item->setText(text);
}

// Finds a row by the identity of its control, not by name, as two transfers may share a name. The
// index is good only until rows are removed.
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
    // Enabled by any open row, not by the chosen one; cancel_row() ignores a chosen row that has
    // ended.
    cancel_->setEnabled(any_open);
    cancel_all_->setEnabled(any_open);
    if (rows_.isEmpty() && isVisible() && isAncestorOf(QApplication::focusWidget()))
        focusPreviousChild();
    setVisible(!rows_.isEmpty());
}
