#pragma once

#include "tree_transfer.h"

#include <QString>
#include <mutex>
#include <vector>

// The trees the tree benchmarks move, and the check that a copy is exact.

// The folder layout of the small-file load: file i of `files` goes into subfolder d(i % folders).
inline QString small_file_path(int i, int folders) {
    return QStringLiteral("d%1/f%2").arg(i % folders).arg(i);
}

// Writes `files` files of `bytes` random bytes each below root, in `folders` subfolders.
bool make_local_tree(const QString& root, int files, int folders, qint64 bytes);

// The same as a shell command run on the server; it prints nothing when it works.
QString remote_tree_command(const QString& root, int files, int folders, qint64 bytes);

// Empty when the two folders hold the same files (relative names, sizes and bytes) and no
// others; otherwise what differs first. Links are not followed and count as differences.
QString compare_trees(const QString& expected, const QString& copy);

// The items given one after the other, every conflict answered Replace, every report kept.
class ListSource : public TransferSource {
  public:
    explicit ListSource(std::vector<TransferItem> items) : items_(std::move(items)) {}

    std::optional<TransferItem> next_item() override;
    std::optional<ConflictAnswer> ask(const ConflictQuestion& question) override;
    std::vector<std::pair<quint64, ConflictAnswer>> answers() override { return {}; }
    void withdraw(quint64) override {}
    void item_started(const TransferItem&) override {}
    void item_finished(const TransferItem& item, const ItemReport& report) override;

    // Empty when every item was reported Done and the files copied add up to `files`;
    // otherwise what went wrong.
    QString problems(qint64 files) const;

  private:
    mutable std::mutex mutex_;
    std::vector<TransferItem> items_;
    size_t next_ = 0;
    std::vector<ItemReport> reports_;
    int conflicts_ = 0;
};
