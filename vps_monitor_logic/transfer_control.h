#pragma once

#include <QtGlobal>
#include <atomic>

// What the thread that runs a long file operation and the thread that watches it share: the
// operation counts its progress here and checks, between chunks, whether the watcher asked it to
// stop; the watcher reads the counts whenever it likes.
struct TransferControl {
    std::atomic<qint64> done{0};   // bytes moved so far
    std::atomic<qint64> total{-1}; // bytes in all; -1 while unknown
    std::atomic<bool> cancelled{false};

    bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
};
