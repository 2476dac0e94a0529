#pragma once

#include "transfer_queue.h"
#include "tree_transfer.h"

#include <QMetaObject>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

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
    // The person's answer to a question still open. An "all" answer also answers every other
    // question open, and the rest of the run's.
    void answer(quint64 id, ConflictAnswer given) {
        const std::lock_guard lock(mutex_);
        if (open_.erase(id) == 0)
            return; // withdrawn meanwhile: its item was cancelled, or the run ended
        given_.emplace_back(id, given);
        if (given != ConflictAnswer::ReplaceAll && given != ConflictAnswer::SkipAll)
            return;
        all_answer_ = given;
        for (const quint64 other : open_)
            given_.emplace_back(other, given);
        open_.clear();
    }
    bool asking(quint64 id) {
        const std::lock_guard lock(mutex_);
        return open_.contains(id);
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

    std::optional<ConflictAnswer> ask(const ConflictQuestion& question) override {
        const std::lock_guard lock(mutex_);
        if (all_answer_)
            return all_answer_;
        if (!owner_)
            return ConflictAnswer::Skip; // no one is left to answer
        open_.insert(question.id);
        post([question](TransferQueue* queue) { queue->ask_conflict(question); });
        return std::nullopt;
    }

    std::vector<std::pair<quint64, ConflictAnswer>> answers() override {
        const std::lock_guard lock(mutex_);
        return std::exchange(given_, {});
    }

    void withdraw(quint64 id) override {
        const std::lock_guard lock(mutex_);
        open_.erase(id);
    }

    void item_started(const TransferItem& item) override {
        const std::lock_guard lock(mutex_);
        post([control = item.control.get()](TransferQueue* queue) { queue->on_started(control); });
    }

    void item_finished(const TransferItem& item, const ItemReport& report) override {
        const std::lock_guard lock(mutex_);
        post([control = item.control.get(), report](TransferQueue* queue) {
            queue->on_finished(control, report);
        });
    }

  private:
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
    TransferQueue* owner_;
    std::deque<TransferItem> waiting_;
    std::deque<std::function<void(TransferQueue*)>> mailbox_;
    std::set<quint64> open_; // questions asked and not yet answered or withdrawn
    std::vector<std::pair<quint64, ConflictAnswer>> given_; // answers the run has not taken
    std::optional<ConflictAnswer> all_answer_;
};
