#pragma once

#include "transfer_queue.h"
#include "tree_transfer.h"

#include <QMetaObject>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // The run has ended: the widget joins its thread.
    void post_end() {
        const std::lock_guard lock(mutex_);
        post([](TransferQueue* queue) { queue->run_finished(); });
    }
    std::deque<std::function<void(TransferQueue*)>> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(mailbox_, {});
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
    // The widget is poked by name, with nothing of this thread's memory in the call: what it
    // does comes from the mailbox, under the lock, which orders it for ThreadSanitizer too (the
    // toolkit's own event queue is not instrumented).
    template <typename Call> void post(Call call) {
        if (!owner_)
            return;
        mailbox_.emplace_back(std::move(call));
        if (mailbox_.size() == 1)
            QMetaObject::invokeMethod(owner_, "drain", Qt::QueuedConnection);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    TransferQueue* owner_;
    std::deque<TransferItem> waiting_;
    std::deque<std::function<void(TransferQueue*)>> mailbox_;
    std::set<std::shared_ptr<TransferControl>> in_flight_;
    quint64 ticket_ = 0;
    std::optional<ConflictAnswer> answer_;
    std::optional<ConflictAnswer> all_answer_;
};
