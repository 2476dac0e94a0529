/*
 * Turns a queued item into a plan of files to copy, without copying any file itself. TreeWalk::run
 * goes through the remote tree for a download or the local one for an upload, makes the
 * destination folders on the way and appends the files to plan_. RunSession supplies the SFTP
 * session and opens a new one when the old one broke. Files already at the destination are put to
 * the TransferSource as questions, and the walk waits for the answer. What is skipped or fails is
 * counted in the RunItem, whose finish() derives the final state.
 */
#include "tree_walk.h"

#include "ssh/sftp_session.h"
#include "ssh/ssh_connection.h"
#include "utf8_text.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <thread>

namespace {

// A path of the queue as the server's bytes, without trailing slashes; the empty path is the
// login's folder.
QByteArray remote_path(const QString& path) {
    QByteArray bytes = path.isEmpty() ? QByteArrayLiteral(".") : encode_utf8_exact(path);
    // One byte is kept, so "/srv/data//" becomes "/srv/data" but "///" stays "/".
    while (bytes.size() > 1 && bytes.endsWith('/'))
        bytes.chop(1);
    return bytes;
}

QByteArray remote_child(const QByteArray& folder, const QByteArray& name) {
    // The root already ends in a slash: "/" and "etc" give "/etc", not "//etc".
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

// Listings may contain these two; walking into them would loop or climb out of the tree.
bool is_dot(const QByteArray& name) {
    return name == "." || name == "..";
}

// Asks about a file at the destination and waits for the answer, or the item's cancel (Skip).
ConflictAnswer answer_to(TransferSource& source, const ConflictQuestion& question,
                         const TransferControl& control) {
    if (const std::optional<ConflictAnswer> known = source.ask(question))
        return *known;
    // Polls every 20 ms, so a cancel is noticed soon even while nobody answers.
    while (!control.is_cancelled()) {
        for (const auto& [id, answer] : source.answers())
            if (id == question.id)
                return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The source is told that the question is void. Callers check for the cancel first, so this
    // Skip is not counted as a conflict.
    source.withdraw(question.id);
    return ConflictAnswer::Skip;
}

quint64 next_question_id() {
    // Ids are unique in the process, across threads too, and start at 1, which leaves the default
    // id 0 unused.
    static std::atomic<quint64> last{0};
    return ++last;
}

} // namespace

// Opens nothing yet; the first get() opens the session.
RunSession::RunSession(std::shared_ptr<SshConnection> connection,
                       std::chrono::milliseconds reply_limit)
    : connection_(std::move(connection)), reply_limit_(reply_limit) {}

RunSession::~RunSession() = default;

// Returns the session in use, or opens one when there is none or it is broken. RunSession keeps
// the ownership. On failure it returns null and fills *why, so why must not be null.
SftpSession* RunSession::get(FileFailure* why) {
    if (files_ && !files_->broken())
        return files_.get();
    if (!connection_ || !connection_->is_open()) {
        *why = {connection_ ? FileFailure::Cause::ConnectionLost
                            : FileFailure::Cause::NoConnection};
        return nullptr;
    }
    QString error;
    std::unique_ptr<SftpSession> fresh = SftpSession::open(*connection_, &error, reply_limit_);
    // The connection is asked again because it may have dropped during the open; if it is still
    // up, the file service is what failed.
    if (!fresh) {
        *why = {connection_->is_open() ? FileFailure::Cause::NoFileService
                                       : FileFailure::Cause::ConnectionLost};
        return nullptr;
    }
    // The replaced session is kept in retired_ until the next replacement, so a pointer from an
    // earlier get() does not dangle at once.
    retired_ = std::exchange(files_, std::move(fresh));
    return files_.get();
}

void RunItem::fail(const FileFailure& why, const QString& name) {
    ++report.failed;
    if (report.first_failure.failed())
        return;
    // Later failures only raise the count. One that came without a cause is stored as Refused, so
    // that the report still shows a failure.
    report.first_failure = why.failed() ? why : FileFailure{FileFailure::Cause::Refused};
    report.first_failed_name = name;
}

void RunItem::finish() {
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The order decides: a cancel outranks failures, and failures outrank things left out, so ten
    // links and one failed file make Failed.
    if (item.control->is_cancelled())
        report.state = ItemState::Cancelled;
    else if (report.failed > 0)
        report.state = ItemState::Failed;
    else if (report.links + report.special + report.conflicts + report.over_limit > 0)
        report.state = ItemState::Skipped;
    else
        report.state = ItemState::Done;
}

void TreeWalk::run() {
    if (item_.item.direction == TransferDirection::Download)
        download();
    else
        upload();
}

bool TreeWalk::take_entry(qsizetype path_bytes) {
    // The path as the server's bytes, as local text and as the name reported (two bytes a
    // character), and the entry around them.
    const qint64 cost = 5 * static_cast<qint64>(path_bytes) + 96;
    // An entry with a 200-byte path costs 5 * 200 + 96 = 1096, so from zero the byte bound stops
    // after 61230 entries, before the count bound. A refused entry adds nothing to held_, so a
    // shorter one may still fit later.
    if (++entries_ > MAX_TREE_ENTRIES || held_ + cost > MAX_TREE_NAME_BYTES) {
        ++item_.report.over_limit;
        return false;
    }
    held_ += cost;
    return true;
}

void TreeWalk::download() {
    const QByteArray path = remote_path(item_.item.source);
    // Without a slash lastIndexOf gives -1 and the whole path is the name. For "/" the name is
    // empty and for the login's folder it is ".", neither of which can name a local copy; both are
    // refused below.
    const QByteArray own = path.mid(path.lastIndexOf('/') + 1);
    const QString name = decode_utf8_exact(own);
    if (own.isEmpty() || is_dot(own)) {
        item_.fail({FileFailure::Cause::Refused}, item_.item.source);
        return;
    }
    FileFailure why;
    SftpSession* files = session_.get(&why);
    // The chosen entry is taken as the person saw it: through a link, when it is one.
    const std::optional<SftpEntry> entry =
        files ? files->stat(path, true, &why, item_.item.control.get()) : std::nullopt;
    if (!entry) {
        // A call stopped by the cancel also returns nothing, and that is not a failure of the
        // item.
        if (!cancelled())
            item_.fail(why, name);
        return;
    }
    const QString local = QDir(item_.item.destination).filePath(local_file_name(name));
    if (entry->has_type(sftp::DIRECTORY_TYPE)) {
        if (local_folder(local, name))
            walk_remote({path, local, name, 1});
    } else if (entry->has_type(sftp::REGULAR_TYPE)) {
        plan_download(path, local, name, entry->size);
    } else {
        ++item_.report.special;
    }
}

void TreeWalk::walk_remote(Folder top) {
    // An explicit stack instead of recursion, so a deep tree does not use up the call stack. A
    // folder is pushed only once its local counterpart exists, so parents are made before
    // children.
    std::vector<Folder> pending{std::move(top)};
    while (!pending.empty() && !cancelled()) {
        const Folder folder = std::move(pending.back());
        pending.pop_back();
        FileFailure why;
        bool truncated = false;
        // Fetched anew for each folder: if the channel broke during one listing, the next folder
        // gets a fresh session.
        SftpSession* files = session_.get(&why);
        const std::optional<QList<SftpEntry>> entries =
            files ? files->list_directory(folder.remote, &truncated, &why, item_.item.control.get())
                  : std::nullopt;
        if (!entries) {
            if (!cancelled())
                item_.fail(why, folder.name);
            // One unreadable folder costs its own contents; the walk goes on with the others.
            continue;
        }
        if (truncated)
            ++item_.report.over_limit; // what the listing left out is not known
        for (const SftpEntry& entry : *entries) {
            // The dot entries are tested first so that they use up none of the bounds.
            if (is_dot(entry.name) || !take_entry(folder.remote.size() + entry.name.size()))
                continue;
            const QString exact = decode_utf8_exact(entry.name);
            const QString name = folder.name + QLatin1Char('/') + exact;
            // Built from the server's own bytes, not from the decoded name, so it still reaches
            // the entry when the local name had to differ.
            const QByteArray remote = remote_child(folder.remote, entry.name);
            const QString local = folder.local + QLatin1Char('/') + local_file_name(exact);
            if (entry.has_type(sftp::LINK_TYPE)) {
                ++item_.report.links;
            } else if (entry.has_type(sftp::DIRECTORY_TYPE)) {
                // The top folder has depth 1, so folders down to depth 64 are walked; the files in
                // the last are planned, its subfolders counted as over the limit.
                if (folder.depth >= MAX_TREE_DEPTH)
                    ++item_.report.over_limit;
                else if (local_folder(local, name))
                    pending.push_back({remote, local, name, folder.depth + 1});
            } else if (entry.has_type(sftp::REGULAR_TYPE)) {
                plan_download(remote, local, name, entry.size);
            } else {
                ++item_.report.special;
            }
        }
    }
}

bool TreeWalk::local_folder(const QString& path, const QString& name) {
    const QFileInfo info(path);
    // A link at the name is not followed: it could lead out of the folder chosen.
    if (info.isSymLink() || (info.exists() && !info.isDir())) {
        item_.fail({FileFailure::Cause::Refused}, name);
        return false;
    }
    // A folder that is there is used as it is and not counted as made. mkdir makes one level only,
    // so the parent must exist.
    if (info.isDir())
        return true;
    if (!QDir().mkdir(path)) {
        item_.fail({FileFailure::Cause::LocalWrite}, name);
        return false;
    }
    ++item_.report.folders;
    return true;
}

void TreeWalk::plan_download(const QByteArray& remote, const QString& local, const QString& name,
                             std::optional<quint64> size) {
    const QFileInfo info(local);
    bool replace = false;
    // exists() follows links and is false for one whose target is gone, so isSymLink is asked as
    // well. A link to a folder is put as a question, not refused as a folder.
    if (info.exists() || info.isSymLink()) {
        if (!info.isSymLink() && info.isDir()) {
            item_.fail({FileFailure::Cause::IsFolder}, name);
            return;
        }
        const ConflictAnswer answer = answer_to(source_,
                                                {next_question_id(),
                                                 TransferDirection::Download,
                                                 local,
                                                 false,
                                                 {},
                                                 false,
                                                 item_.item.control.get()},
                                                *item_.item.control);
        // Comes before the answer is read, since a cancel also yields Skip and would be counted as
        // a conflict.
        if (cancelled())
            return;
        if (answer == ConflictAnswer::Skip || answer == ConflictAnswer::SkipAll) {
            ++item_.report.conflicts;
            return;
        }
        replace = true;
    }
    plan_.push_back({remote, local, name, size, replace, index_});
    // An unknown size adds nothing to the total, though the file is planned all the same.
    item_.total += static_cast<qint64>(size.value_or(0));
}

void TreeWalk::upload() {
    // cleanPath drops a trailing slash, after which fileName() would be empty: "/home/a/" gives
    // "a". For the root the name stays empty and the item is refused.
    const QString path = QDir::cleanPath(item_.item.source);
    const QFileInfo info(path);
    const QString name = info.fileName();
    if (name.isEmpty() || !info.exists()) {
        item_.fail({name.isEmpty() ? FileFailure::Cause::Refused : FileFailure::Cause::LocalRead},
                   name.isEmpty() ? item_.item.source : name);
        return;
    }
    const QByteArray destination = remote_path(item_.item.destination);
    // The destination's names are kept between items, so several items going into the same folder
    // need one listing. A failed listing clears the path and the next item tries again.
    if (known_.path != destination || !known_.names) {
        known_.names = remote_names(destination, name);
        known_.path = known_.names ? destination : QByteArray();
    }
    // remote_names has already recorded the failure, unless the item was cancelled.
    if (!known_.names)
        return;
    RemoteNames& there = *known_.names;
    const QByteArray own = QFile::encodeName(name);
    const QByteArray remote = remote_child(destination, own);
    // The chosen entry is taken as the person saw it: through a link, when it is one.
    if (info.isDir()) {
        Folder top{remote, path, name, 1};
        if (!remote_folder(&top, there, own))
            return;
        there.emplace(own, true); // for the items after it
        walk_local(std::move(top));
    } else if (info.isFile()) {
        plan_upload(path, remote, name, there, own, info.size());
    } else {
        ++item_.report.special;
    }
}

// Maps the names in a remote folder to whether they are folders, so that conflicts are found
// without a request per file. No value means the listing failed, which is different from an empty
// folder.
std::optional<RemoteNames> TreeWalk::remote_names(const QByteArray& folder, const QString& name) {
    FileFailure why;
    SftpSession* files = session_.get(&why);
    const std::optional<QList<SftpEntry>> entries =
        files ? files->list_directory(folder, nullptr, &why, item_.item.control.get())
              : std::nullopt;
    if (!entries) {
        if (!cancelled())
            item_.fail(why, name);
        return std::nullopt;
    }
    RemoteNames names;
    for (const SftpEntry& entry : *entries) {
        if (!is_dot(entry.name))
            names.emplace(entry.name, entry.has_type(sftp::DIRECTORY_TYPE));
    }
    return names;
}

bool TreeWalk::remote_folder(Folder* folder, const RemoteNames& there, const QByteArray& own) {
    if (const auto found = there.find(own); found != there.end()) {
        if (found->second)
            return true; // used as it is
        // Something other than a folder has the name, and it is not replaced to make room for one.
        item_.fail({FileFailure::Cause::Refused}, folder->name);
        return false;
    }
    FileFailure why;
    SftpSession* files = session_.get(&why);
    if (!files || !files->make_directory(folder->remote, &why, item_.item.control.get())) {
        if (!cancelled())
            item_.fail(why, folder->name);
        return false;
    }
    ++item_.report.folders;
    // Tells walk_local that the folder is new and needs no listing.
    folder->made = true;
    return true;
}

void TreeWalk::walk_local(Folder top) {
    std::vector<Folder> pending{std::move(top)};
    while (!pending.empty() && !cancelled()) {
        const Folder folder = std::move(pending.back());
        pending.pop_back();
        const QFileInfo self(folder.local);
        // QDirIterator reports no error: an unreadable folder would look empty and the item would
        // seem complete.
        if (!self.isReadable() || !self.isExecutable()) {
            item_.fail({FileFailure::Cause::LocalRead}, folder.name);
            continue;
        }
        // A folder this run made holds nothing yet; one that was there is listed once.
        RemoteNames there;
        if (!folder.made) {
            std::optional<RemoteNames> names = remote_names(folder.remote, folder.name);
            // Without the names, files already there could not be told from new ones, so the
            // folder is given up.
            if (!names)
                continue;
            there = std::move(*names);
        }
        // Hidden and System bring in dot files, broken links, pipes and sockets, so that they are
        // copied or counted instead of being passed over silently.
        QDirIterator it(folder.local,
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext() && !cancelled()) {
            it.next();
            const QFileInfo entry = it.fileInfo();
            const QByteArray own = QFile::encodeName(entry.fileName());
            if (!take_entry(folder.remote.size() + own.size()))
                continue;
            const QString name = folder.name + QLatin1Char('/') + entry.fileName();
            const QByteArray remote = remote_child(folder.remote, own);
            // Must come before isDir and isFile, which follow links and would take a link for its
            // target.
            if (entry.isSymLink()) {
                ++item_.report.links;
            } else if (entry.isDir()) {
                Folder child{remote, entry.filePath(), name, folder.depth + 1};
                // The depth is tested before remote_folder, so no folder is made on the server
                // that would then stay unwalked.
                if (folder.depth >= MAX_TREE_DEPTH)
                    ++item_.report.over_limit;
                else if (remote_folder(&child, there, own))
                    pending.push_back(std::move(child));
            } else if (entry.isFile()) {
                plan_upload(entry.filePath(), remote, name, there, own, entry.size());
            } else {
                ++item_.report.special;
            }
        }
    }
}

// The upload's counterpart of plan_download: it looks the name up in the listing at hand instead
// of asking the server.
void TreeWalk::plan_upload(const QString& local, const QByteArray& remote, const QString& name,
                           const RemoteNames& there, const QByteArray& own, qint64 size) {
    bool replace = false;
    if (const auto found = there.find(own); found != there.end()) {
        // A file cannot take the place of a folder, so this fails without a question.
        if (found->second) {
            item_.fail({FileFailure::Cause::IsFolder}, name);
            return;
        }
        const ConflictAnswer answer = answer_to(source_,
                                                {next_question_id(),
                                                 TransferDirection::Upload,
                                                 decode_utf8_exact(remote),
                                                 false,
                                                 {},
                                                 false,
                                                 item_.item.control.get()},
                                                *item_.item.control);
        if (cancelled())
            return;
        if (answer == ConflictAnswer::Skip || answer == ConflictAnswer::SkipAll) {
            ++item_.report.conflicts;
            return;
        }
        replace = true;
    }
    plan_.push_back({remote, local, name, static_cast<quint64>(size), replace, index_});
    // Added only once the file is planned, so skipped files do not count towards the total.
    item_.total += size;
}
