#pragma once

#include "file_failure.h"
#include "transfer_control.h"

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Many files and whole folders, both ways: what the storage page's queue hands the monitor
// (VPSMonitor::transfer), and what it hears back. The queue's run goes on a thread of its own
// and an SFTP channel of its own, so that browsing never waits behind it.

enum class TransferDirection { Download, Upload };

// What one item's walk takes in, whatever the tree: folders below this depth are left out, and
// so is every entry past this count, or past this much held for the names of the files and
// folders found (all counted in ItemReport::over_limit), so that a tree with no end, or a link
// loop on a server that shows links as folders, ends. A run walks the items waiting before it
// copies their files, and takes no more items once what it holds passes MAX_TREE_NAME_BYTES:
// it holds at most about twice that, with one listing of a folder (SftpSession's bounds).
constexpr int MAX_TREE_DEPTH = 64;
constexpr qint64 MAX_TREE_ENTRIES = 100000;
constexpr qint64 MAX_TREE_NAME_BYTES = 64 * 1024 * 1024;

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
    // The item's own: its bytes done and in all (all the files of a folder, as the walk finds
    // them), and its cancel, which stops this item and no other. Never null.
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
    qint64 files = 0;     // files copied whole
    qint64 bytes = 0;     // their bytes
    qint64 folders = 0;   // folders made at the destination
    qint64 links = 0;     // links met while walking: skipped, never followed
    qint64 special = 0;   // named pipes, sockets, devices: skipped
    qint64 conflicts = 0; // files skipped because the person said so
    qint64 failed = 0;    // files (or folders) that failed
    qint64 bad_names = 0; // entries a listing gave a name no file can have ("/", NUL, "..")
    qint64 found = 0;     // files found to copy, those copied, failed or cancelled among them
    // Entries left out past the tree's depth, entry or name bounds: files and folders counted
    // as the walk met them, and folders past the bounds whose insides were not looked at.
    qint64 over_limit = 0; // files and folders left out, all kinds together
    qint64 over_limit_files = 0;
    qint64 over_limit_folders = 0;
    qint64 unlisted_folders = 0;
    // Temporaries on the server that the run could not remove (its channel broke and no new one
    // would open), and the folder of the first of them; a queue row says so.
    qint64 left_behind = 0;
    QString left_behind_where{};
    // The first failure, and the name (relative to the item's own folder, as the server or the
    // local disk gives it) of what it was about; for the queue's row and the status line.
    FileFailure first_failure{};
    QString first_failed_name{};
    double seconds = 0; // from the item's start to its end
};

// A destination entry that is there already, as the run asks about it.
struct ConflictQuestion {
    quint64 id = 0; // the run's: the answer names it
    TransferDirection direction = TransferDirection::Download;
    QString path; // the destination's path of the entry
    // The entry is a link, never followed inside a folder copy: Replace replaces the link
    // itself. Its target as the link says, when known.
    bool link = false;
    QString link_target{};
    // The entry was written by this run a moment ago, from another name that maps to this one
    // (two remote names that make one local name, two items of one name).
    bool written_by_run = false;
    // The item's control, so that the asker can tell which item the question is for.
    const TransferControl* control = nullptr;
};

// The queue as the run sees it. Called on the run's thread; the queue answers from its own state
// under its own lock and never waits for the person: a question is asked, and its answer comes
// later, while the run goes on with every other file.
class TransferSource {
  public:
    virtual ~TransferSource() = default;
    // The next item to copy, in the order the person queued them; no value once none is
    // waiting. The run asks again as it goes, so that items queued while it runs join it.
    virtual std::optional<TransferItem> next_item() = 0;
    // A file of the name is at the destination already. Returns at once: the answer when it is
    // known already (an "all" answer given earlier in the run), or no value, and the answer
    // comes later through answers().
    virtual std::optional<ConflictAnswer> ask(const ConflictQuestion& question) = 0;
    // The answers given since the last call, with their questions' ids. The run calls it between
    // its steps, at least every 100 ms while a question is open.
    virtual std::vector<std::pair<quint64, ConflictAnswer>> answers() = 0;
    // The run no longer wants the answer: the question's item was cancelled, or the run ends.
    virtual void withdraw(quint64 id) = 0;
    // Said once for every item next_item() gave, when it begins and when it ends.
    virtual void item_started(const TransferItem& item) = 0;
    virtual void item_finished(const TransferItem& item, const ItemReport& report) = 0;
};
