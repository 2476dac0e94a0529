#pragma once

#include "transfer_control.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Lets a step that reports to a control of its own (SftpSession::download() and upload() store
// one file's counts, not an item's) count in an item's control: while it lives, the step's
// bytes are added to what the item had done, and the item's cancel reaches the step within a
// tick, also while the step waits for the server.
class ControlRelay {
  public:
    static constexpr std::chrono::milliseconds TICK{20};

    ControlRelay(TransferControl& item, TransferControl& step)
        : item_(item), step_(step), base_(item.done.load()), thread_([this] { run(); }) {}
    ~ControlRelay() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        woken_.notify_one();
        thread_.join();
        pass_on();
    }
    ControlRelay(const ControlRelay&) = delete;
    ControlRelay& operator=(const ControlRelay&) = delete;

  private:
    void pass_on() {
        if (item_.is_cancelled())
            step_.cancelled.store(true);
        item_.done.store(base_ + step_.done.load());
    }
    void run() {
        std::unique_lock lock(mutex_);
        while (!woken_.wait_for(lock, TICK, [this] { return stopping_; }))
            pass_on();
    }

    TransferControl& item_;
    TransferControl& step_;
    const qint64 base_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopping_ = false;
    std::thread thread_; // last: started once the members above are made
};
