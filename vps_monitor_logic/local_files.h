#pragma once

#include "unique_fd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <dirent.h>
#include <memory>
#include <utility>

// Local files as a transfer reaches them: every step below the top folder is taken by name
// bytes relative to an open folder descriptor, so that a name that is not UTF-8 is reached like
// any other, a folder swapped for a link during a run never leads outside the tree, and a file
// swapped for a named pipe or a device is refused rather than waited on. No step follows a link
// except to the top folder, or the single file, that the person chose.
//
// A name here is one entry's name: not empty, not "." or "..", without "/" or NUL. Any other is
// refused as BadName before a call is made, whatever its origin (a server's listing included).
namespace local_files {

// Why a local step failed, as far as the engine words it differently.
enum class LocalCause {
    None,
    NoSuchEntry,      // ENOENT
    PermissionDenied, // EACCES, EPERM
    NameTaken,        // the name is taken by an entry of the kind asked for: a local cause
    IsLink,           // a link is where a file or folder was asked for
    IsFolder,         // a folder is where a file was asked for
    NotFolder,        // a file (or a pipe, socket or device) is where a folder was asked for
    NotRegularFile,   // a named pipe, socket or device is where a file was asked for
    Changed,          // the file was written to while it was read
    NoSpace,          // ENOSPC, EDQUOT
    NameTooLong,      // ENAMETOOLONG
    BadName,          // not one entry's name (see above); refused before any call
    Other             // any other error: `error` says which
};

struct LocalFailure {
    LocalCause cause = LocalCause::None;
    // The errno of the call that failed; 0 where no call failed (NotRegularFile and Changed
    // found by a stat, BadName).
    int error = 0;

    bool failed() const { return cause != LocalCause::None; }
    bool operator==(const LocalFailure&) const = default;
};

// A value, or the failure that kept it from being made (then value is as default-made).
template <typename T> struct LocalResult {
    T value{};
    LocalFailure failure{};

    bool ok() const { return !failure.failed(); }
};

enum class EntryKind {
    File,
    Folder,
    Link,
    Special, // a named pipe, socket or device
    Unknown  // it vanished before it could be looked at, or it cannot be looked at
};

struct EntryStat {
    EntryKind kind = EntryKind::Unknown;
    qint64 size = 0;
    qint64 mtime_ns = 0; // since the epoch
    quint32 mode = 0;    // the permission bits, 07777

    bool operator==(const EntryStat&) const = default;
};

// An open folder, the base of every step inside it.
class LocalFolder {
  public:
    LocalFolder() = default;

    // The folder at `path` as the person chose it: a link on the way, or the path itself being
    // one, is followed, as they chose it.
    static LocalResult<LocalFolder> open_top(const QByteArray& path);
    // The folder `name` inside `parent`, never through a link: a link there is IsLink, a file,
    // pipe, socket or device NotFolder.
    static LocalResult<LocalFolder> open_child(const LocalFolder& parent, const QByteArray& name);

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }

  private:
    explicit LocalFolder(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

struct FolderEntry {
    QByteArray name; // as the folder holds it, never "." or ".."
    // Files and folders are stated as they are read (kind, size, mtime, mode); links and
    // specials carry their kind only.
    EntryStat stat;
    // The errno of a stat that failed (ENOENT when the entry vanished meanwhile, which makes it
    // Unknown); 0 otherwise.
    int stat_error = 0;
};

// A folder's entries in the order the file system gives them, a chunk at a time, so that a
// folder of 100,000 names is read between other work. The reader has a descriptor of its own
// (its own position), so readers of one folder do not disturb each other. One thread at a time.
class FolderReader {
  public:
    FolderReader() = default;
    // Starts at the folder's first entry. A folder that cannot be read leaves the reader at its
    // end with the failure.
    explicit FolderReader(const LocalFolder& folder);

    // Up to `max` entries; fewer only at the end or on a failure, after which every call gives
    // none.
    QList<FolderEntry> next(qsizetype max);
    bool at_end() const { return at_end_; }
    LocalFailure failure() const { return failure_; }

  private:
    struct CloseFolder {
        void operator()(DIR* stream) const;
    };
    void fail(int error);
    FolderEntry entry_of(const dirent& raw) const;

    std::unique_ptr<DIR, CloseFolder> stream_;
    bool at_end_ = true;
    LocalFailure failure_;
};

// A file open to read, and its stat when it was opened.
struct OpenedFile {
    UniqueFd fd;
    EntryStat stat;
};

// The regular file `name` inside `folder`, open to read, never through a link (IsLink) and
// never a pipe, socket or device (NotRegularFile), whatever is swapped in meanwhile: the open
// cannot block, and what opened is checked before it is given back.
LocalResult<OpenedFile> open_file(const LocalFolder& folder, const QByteArray& name);
// The regular file at `path` as the person chose it (a link they chose is followed), open to
// read under the same rules otherwise.
LocalResult<OpenedFile> open_chosen_file(const QByteArray& path);
// Changed unless the file has its size and mtime of the open still: for a file read in full,
// whether what was read is one version of it.
LocalFailure unchanged_since_open(const OpenedFile& file);
// Up to `max` bytes at the file's position; 0 at its end.
LocalResult<qint64> read_some(int fd, char* into, qint64 max);

// A download's file while it is written, under a hidden name of its own beside the final one.
struct TemporaryFile {
    UniqueFd fd;
    QByteArray name;
};

// A new, empty file beside `final_name` in `folder`, named temporary_name(final_name, "part"),
// made only where no entry has that name (a link included), with mode 0666 less the umask.
LocalResult<TemporaryFile> create_temporary(const LocalFolder& folder,
                                            const QByteArray& final_name);
// Writes all of `data` at the file's position; a short write is continued.
LocalFailure write_all(int fd, QByteArrayView data);
// Closes the descriptor (it is closed whatever the result) and says whether the data written
// through it is known to have arrived: a file system may report a failed write only here.
LocalFailure close_written(UniqueFd& fd);
// Gives `temporary` the name `final_name`, both in `folder`. Without `replace`, only while no
// entry has the name: NameTaken otherwise, and nothing is replaced. With `replace`, whatever
// entry had the name is replaced itself (a link, never what it leads to); a folder there is
// IsFolder.
LocalFailure commit(const LocalFolder& folder, const QByteArray& temporary,
                    const QByteArray& final_name, bool replace);
// Removes the entry `name` (a file or link; a folder is IsFolder).
LocalFailure remove(const LocalFolder& folder, const QByteArray& name);
// Removes the folder `name` if it holds nothing: true when it was removed, false when it holds
// something (which is not a failure).
LocalResult<bool> remove_folder_if_empty(const LocalFolder& folder, const QByteArray& name);
// Makes the folder `name` in `parent` with `mode` less the umask: true when it was made now,
// false when a folder of that name was there already (neither made nor to be removed by the
// run). A link there is IsLink, a file or special NotFolder.
LocalResult<bool> make_folder(const LocalFolder& parent, const QByteArray& name,
                              quint32 mode = 0777);

// An entry as it is, not followed if it is a link.
struct EntryLook {
    EntryStat stat;
    QByteArray link_target; // for a link: what it leads to, as written
};
LocalResult<EntryLook> look(const LocalFolder& folder, const QByteArray& name);

// The hidden name beside `name` that a transfer writes before the file takes its name, on this
// side or the server's: "." + name + ".vps-monitor-" + 16 hex digits + "." + mark, with the
// name cut so that the whole is at most 255 bytes, as file systems take. A name that is valid
// UTF-8 is cut between characters, so the kept part is valid UTF-8 too; any other at any byte.
// `nonce` gives the hex digits. The mark is ours and short; one too long to leave room keeps
// none of the name, and is not cut.
QByteArray temporary_name(const QByteArray& name, QByteArrayView mark, quint64 nonce);
// The same with a random nonce.
QByteArray temporary_name(const QByteArray& name, QByteArrayView mark);

} // namespace local_files
