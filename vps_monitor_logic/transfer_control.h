#pragma once

#include <QtGlobal>
#include <atomic>

// What the thread that runs a long file operation and the thread that watches it share: the
// operation counts its progress here and checks, between chunks, whether the watcher asked it to
// stop; the watcher reads the counts whenever it likes.
struct TransferControl {
    std::atomic<qint64> done{0};   // bytes moved so far
    std::atomic<qint64> total{-1}; // bytes in all (of the files found so far); -1 while unknown
    // A tree's files: copied whole so far, and found to copy so far. While `walking` is set the
    // walk goes on and `files_found` and `total` may still grow ("1,234 files so far").
    std::atomic<qint64> files_done{0};
    std::atomic<qint64> files_found{0};
    std::atomic<bool> walking{false};
    std::atomic<bool> cancelled{false};

    bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
};
