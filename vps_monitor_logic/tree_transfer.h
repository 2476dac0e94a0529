#pragma once

#include "file_failure.h"
#include "transfer_control.h"

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

// Many files and whole folders, both ways: what the storage page's queue hands the monitor
// (VPSMonitor::transfer), and what it hears back. The queue's run goes on a thread of its own
// and an SFTP channel of its own, so that browsing never waits behind it.

enum class TransferDirection { Download, Upload };

// What one item's walk takes in, whatever the tree: folders below this depth are left out, and
// so is every entry past this count (both counted in ItemReport::over_limit), so that a tree
// with no end, or a link loop on a server that shows links as folders, ends. The run holds the
// names of the files it has found and not yet copied (about 300 bytes each for names of
// common length), those of every item it walks before copying, and the folders still to walk
// with the one listing under way: some tens of MiB at most.
constexpr int MAX_TREE_DEPTH = 64;
constexpr qint64 MAX_TREE_ENTRIES = 100000;

// What the person answers when a file of the name is already at the destination. The queue
// keeps an "all" answer for the rest of its run and gives it again without asking; to the run,
// ReplaceAll is Replace and SkipAll is Skip.
enum class ConflictAnswer { Replace, Skip, ReplaceAll, SkipAll };

// One thing the person chose: a file or a folder, copied into a folder under its own name.
struct TransferItem {
    TransferDirection direction = TransferDirection::Download;
    // The file or folder copied: a remote path for a download, a local one for an upload.
    QString source;
    // The folder it goes into: local for a download, remote for an upload.
    QString destination;
    // The item's own: its bytes done and in all (all the files of a folder, once walked), and
    // its cancel, which stops this item and no other. Never null.
    std::shared_ptr<TransferControl> control = std::make_shared<TransferControl>();
};

// How one item ended.
enum class ItemState {
    Done,      // every file copied whole, none skipped or failed
    Skipped,   // nothing failed, but something was left out (a link, a special file, a conflict)
    Failed,    // at least one file failed; the others were copied
    Cancelled, // the item's cancel, or the run's: files copied before it stay, none half-written
};

struct ItemReport {
    ItemState state = ItemState::Done;
    qint64 files = 0;      // files copied whole
    qint64 bytes = 0;      // their bytes
    qint64 folders = 0;    // folders made at the destination
    qint64 links = 0;      // links met while walking: skipped, never followed
    qint64 special = 0;    // named pipes, sockets, devices: skipped
    qint64 conflicts = 0;  // files skipped because the person said so
    qint64 failed = 0;     // files (or folders) that failed
    qint64 over_limit = 0; // entries left out past the tree's depth or entry bound
    // The first failure, and the name (relative to the item's own folder, as the server or the
    // local disk gives it) of what it was about; for the queue's row and the status line.
    FileFailure first_failure{};
    QString first_failed_name{};
    double seconds = 0; // from the item's start to its end
};

// The queue as the run sees it. Called on the run's thread; the queue answers from its own
// state under its own lock, and may wait for the person (conflict), but returns soon after the
// item's or the run's cancel.
class TransferSource {
  public:
    virtual ~TransferSource() = default;
    // The next item to copy, in the order the person queued them; no value once none is
    // waiting. The run asks again after each item begins, so that items queued while it runs
    // join it.
    virtual std::optional<TransferItem> next_item() = 0;
    // A file of the name is at the destination already. Asked once per such file unless an
    // earlier answer was one of the "all" ones. `name` is the destination's path of the file.
    virtual ConflictAnswer conflict(const QString& name, TransferDirection direction) = 0;
    // Said once for every item next_item() gave, when it begins and when it ends.
    virtual void item_started(const TransferItem& item) = 0;
    virtual void item_finished(const TransferItem& item, const ItemReport& report) = 0;
};
