#include "local_files.h"

#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace local_files {

namespace {

// The longest name that file systems take, in bytes.
constexpr qsizetype NAME_MAX_BYTES = 255;
constexpr char TEMPORARY_TAG[] = ".vps-monitor-";
constexpr qsizetype NONCE_DIGITS = 16;
// Draws of a temporary name before a folder full of them is taken to refuse new ones.
constexpr int TEMPORARY_ATTEMPTS = 8;
// Rounds of "taken" then "gone" before a name that keeps changing is left as taken.
constexpr int MAKE_FOLDER_ATTEMPTS = 3;
constexpr qint64 NANOSECONDS = 1'000'000'000;

// Runs a system call again for as long as a signal interrupts it.
template <typename Call> auto retrying(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

bool valid_name(const QByteArray& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains('\0');
}

LocalFailure failure_of(int error) {
    switch (error) {
    case ENOENT:
        return {LocalCause::NoSuchEntry, error};
    case EACCES:
    case EPERM:
        return {LocalCause::PermissionDenied, error};
    case EEXIST:
        return {LocalCause::NameTaken, error};
    case ELOOP: // from a name opened with O_NOFOLLOW; paths followed on purpose map it themselves
        return {LocalCause::IsLink, error};
    case EISDIR:
        return {LocalCause::IsFolder, error};
    case ENOTDIR:
        return {LocalCause::NotFolder, error};
    case ENOSPC:
    case EDQUOT:
        return {LocalCause::NoSpace, error};
    case ENAMETOOLONG:
        return {LocalCause::NameTooLong, error};
    default:
        return {LocalCause::Other, error};
    }
}

LocalFailure last_failure() {
    return failure_of(errno);
}

// A path the person chose may loop through links; that is not "a link where a file was asked
// for" but a path that cannot be followed.
LocalFailure last_failure_following() {
    return errno == ELOOP ? LocalFailure{LocalCause::Other, ELOOP} : last_failure();
}

constexpr LocalFailure BAD_NAME{LocalCause::BadName, 0};

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    return EntryKind::Special;
}

qint64 nanoseconds(const timespec& time) {
    // A time some 292 years from the epoch does not fit; it is held at the edge, which no real
    // file's time reaches, rather than let the product overflow.
    constexpr qint64 LIMIT = std::numeric_limits<qint64>::max() / NANOSECONDS - 1;
    return std::clamp<qint64>(time.tv_sec, -LIMIT, LIMIT) * NANOSECONDS + time.tv_nsec;
}

EntryStat stat_of(const struct stat& status) {
    return {kind_of(status.st_mode), status.st_size, nanoseconds(status.st_mtim),
            status.st_mode & 07777U};
}

// Why an entry cannot be read as a file, if it cannot.
LocalFailure refusal_to_read(const struct stat& status) {
    switch (kind_of(status.st_mode)) {
    case EntryKind::File:
        return {};
    case EntryKind::Folder:
        return {LocalCause::IsFolder, 0};
    case EntryKind::Link:
        return {LocalCause::IsLink, 0};
    case EntryKind::Special:
    case EntryKind::Unknown:
        break;
    }
    return {LocalCause::NotRegularFile, 0};
}

// A descriptor that open() gave, taken only if it is a regular file, made blocking again (a
// regular file's reads never wait on another party, and the engine's reads expect data or the
// end, never EAGAIN).
LocalResult<OpenedFile> checked_open(UniqueFd fd) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return {{}, last_failure()};
    if (const LocalFailure refused = refusal_to_read(status); refused.failed())
        return {{}, refused};
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
        return {{}, last_failure()};
    return {{std::move(fd), stat_of(status)}, {}};
}

// O_NONBLOCK: a named pipe swapped in for the file opens at once rather than wait for a writer,
// and is then refused. O_NOCTTY: a terminal swapped in does not become ours.
constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

} // namespace

LocalResult<LocalFolder> LocalFolder::open_top(const QByteArray& path) {
    if (path.contains('\0'))
        return {{}, BAD_NAME};
    UniqueFd fd(
        retrying([&] { return ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.valid())
        return {{}, last_failure_following()};
    return {LocalFolder(std::move(fd)), {}};
}

LocalResult<LocalFolder> LocalFolder::open_child(const LocalFolder& parent,
                                                 const QByteArray& name) {
    if (!valid_name(name))
        return {{}, BAD_NAME};
    UniqueFd fd(retrying([&] {
        return ::openat(parent.fd(), name.constData(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (fd.valid())
        return {LocalFolder(std::move(fd)), {}};
    const int error = errno;
    if (error != ENOTDIR && error != ELOOP)
        return {{}, failure_of(error)};
    // Linux says ENOTDIR for a link as for a file when a folder is asked for; a look tells them
    // apart.
    struct stat status {};
    if (::fstatat(parent.fd(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return {{}, last_failure()};
    if (S_ISLNK(status.st_mode))
        return {{}, {LocalCause::IsLink, error}};
    return {{}, {LocalCause::NotFolder, error}};
}

void FolderReader::CloseFolder::operator()(DIR* stream) const {
    // A folder only read loses nothing if its close fails, and the descriptor is gone anyway.
    (void)::closedir(stream);
}

FolderReader::FolderReader(const LocalFolder& folder) {
    // A descriptor of its own, not a dup of the folder's: a dup would share the folder's read
    // position with every other reader of it.
    UniqueFd fd(retrying([&] {
        return ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!fd.valid()) {
        fail(errno);
        return;
    }
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr) {
        fail(errno);
        return;
    }
    (void)fd.release(); // the stream owns it now
    stream_.reset(stream);
    at_end_ = false;
}

void FolderReader::fail(int error) {
    failure_ = failure_of(error);
    at_end_ = true;
    stream_.reset();
}

QList<FolderEntry> FolderReader::next(qsizetype max) {
    QList<FolderEntry> entries;
    if (at_end_ || max <= 0)
        return entries;
    entries.reserve(std::min<qsizetype>(max, 1024));
    while (entries.size() < max) {
        errno = 0;
        const dirent* raw = ::readdir(stream_.get());
        if (raw == nullptr) {
            if (errno != 0) {
                fail(errno);
            } else {
                at_end_ = true;
                stream_.reset();
            }
            break;
        }
        const QByteArrayView name(raw->d_name);
        if (name != "." && name != "..")
            entries.append(entry_of(*raw));
    }
    return entries;
}

// Files and folders are stated here rather than left to their open: the engine plans with their
// sizes and times (the total, what to skip) before it opens any, and the stat finds the inode
// that reading the folder has just brought into the cache, one call beside the several a
// transfer makes for each file anyway. Links and specials are not stated: their kind is all the
// engine needs to leave them out. The stat at the open, not this one, is what a copy is
// checked against.
FolderEntry FolderReader::entry_of(const dirent& raw) const {
    FolderEntry entry{QByteArray(raw.d_name), {}, 0};
    switch (raw.d_type) {
    case DT_LNK:
        entry.stat.kind = EntryKind::Link;
        return entry;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
        entry.stat.kind = EntryKind::Special;
        return entry;
    case DT_REG:
        entry.stat.kind = EntryKind::File;
        break;
    case DT_DIR:
        entry.stat.kind = EntryKind::Folder;
        break;
    default: // DT_UNKNOWN: file systems that do not keep the kind beside the name; the stat tells
        break;
    }
    struct stat status {};
    if (::fstatat(::dirfd(stream_.get()), raw.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.stat = stat_of(status);
    } else {
        entry.stat_error = errno;
        if (entry.stat_error == ENOENT)
            entry.stat.kind = EntryKind::Unknown;
    }
    return entry;
}

LocalResult<OpenedFile> open_file(const LocalFolder& folder, const QByteArray& name) {
    if (!valid_name(name))
        return {{}, BAD_NAME};
    // Opening a device can act by itself (a tape rewinds, a modem line hangs up), so what is not
    // a file by this look is not opened at all; what is swapped in after it, checked_open
    // refuses, the open being unable to wait.
    struct stat status {};
    if (::fstatat(folder.fd(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return {{}, last_failure()};
    if (const LocalFailure refused = refusal_to_read(status); refused.failed())
        return {{}, refused};
    UniqueFd fd(
        retrying([&] { return ::openat(folder.fd(), name.constData(), READ_FLAGS | O_NOFOLLOW); }));
    if (!fd.valid())
        return {{}, last_failure()};
    return checked_open(std::move(fd));
}

LocalResult<OpenedFile> open_chosen_file(const QByteArray& path) {
    if (path.contains('\0'))
        return {{}, BAD_NAME};
    struct stat status {};
    if (::stat(path.constData(), &status) != 0)
        return {{}, last_failure_following()};
    if (const LocalFailure refused = refusal_to_read(status); refused.failed())
        return {{}, refused};
    UniqueFd fd(retrying([&] { return ::open(path.constData(), READ_FLAGS); }));
    if (!fd.valid())
        return {{}, last_failure_following()};
    return checked_open(std::move(fd));
}

LocalFailure unchanged_since_open(const OpenedFile& file) {
    struct stat status {};
    if (::fstat(file.fd.get(), &status) != 0)
        return last_failure();
    const EntryStat now = stat_of(status);
    if (now.size != file.stat.size || now.mtime_ns != file.stat.mtime_ns)
        return {LocalCause::Changed, 0};
    return {};
}

LocalResult<qint64> read_some(int fd, char* into, qint64 max) {
    if (max <= 0)
        return {0, {}};
    const ssize_t got = retrying([&] { return ::read(fd, into, static_cast<size_t>(max)); });
    if (got < 0)
        return {0, last_failure()};
    return {got, {}};
}

LocalResult<TemporaryFile> create_temporary(const LocalFolder& folder,
                                            const QByteArray& final_name) {
    if (!valid_name(final_name))
        return {{}, BAD_NAME};
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        QByteArray name = temporary_name(final_name, "part");
        UniqueFd fd(retrying([&] {
            return ::openat(folder.fd(), name.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }));
        if (fd.valid())
            return {{std::move(fd), std::move(name)}, {}};
        if (errno != EEXIST)
            return {{}, last_failure()};
    }
    return {{}, {LocalCause::NameTaken, EEXIST}};
}

LocalFailure write_all(int fd, QByteArrayView data) {
    while (!data.isEmpty()) {
        const ssize_t put =
            retrying([&] { return ::write(fd, data.data(), static_cast<size_t>(data.size())); });
        if (put < 0)
            return last_failure();
        // No progress on a file is not something to wait out; every other write advances, so
        // the loop ends.
        if (put == 0)
            return {LocalCause::Other, EIO};
        data = data.sliced(put);
    }
    return {};
}

LocalFailure close_written(UniqueFd& fd) {
    const int raw = fd.release();
    if (raw < 0)
        return {LocalCause::Other, EBADF};
    // Not retried on EINTR: Linux has closed the descriptor by then, and whether the data
    // arrived is unknown, which is a failure for a file being written.
    if (::close(raw) != 0)
        return last_failure();
    return {};
}

LocalFailure commit(const LocalFolder& folder, const QByteArray& temporary,
                    const QByteArray& final_name, bool replace) {
    if (!valid_name(temporary) || !valid_name(final_name))
        return BAD_NAME;
    const int dir = folder.fd();
    const char* from = temporary.constData();
    const char* to = final_name.constData();
    if (replace)
        return retrying([&] { return ::renameat(dir, from, dir, to); }) == 0 ? LocalFailure{}
                                                                             : last_failure();
    if (retrying([&] { return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE); }) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return last_failure();
    // A file system without the flag: a second name, made only where none is, then the first
    // one removed.
    if (retrying([&] { return ::linkat(dir, from, dir, to, 0); }) != 0)
        return last_failure();
    // Should this fail, the file has its name all the same, which is what was asked: the hidden
    // name left beside it is a second name of the same file, not a copy, and a failure here
    // would report a finished file as lost.
    (void)retrying([&] { return ::unlinkat(dir, from, 0); });
    return {};
}

LocalFailure remove(const LocalFolder& folder, const QByteArray& name) {
    if (!valid_name(name))
        return BAD_NAME;
    if (retrying([&] { return ::unlinkat(folder.fd(), name.constData(), 0); }) != 0)
        return last_failure();
    return {};
}

LocalResult<bool> remove_folder_if_empty(const LocalFolder& folder, const QByteArray& name) {
    if (!valid_name(name))
        return {false, BAD_NAME};
    if (retrying([&] { return ::unlinkat(folder.fd(), name.constData(), AT_REMOVEDIR); }) == 0)
        return {true, {}};
    if (errno == ENOTEMPTY || errno == EEXIST)
        return {false, {}};
    return {false, last_failure()};
}

LocalResult<bool> make_folder(const LocalFolder& parent, const QByteArray& name, quint32 mode) {
    if (!valid_name(name))
        return {false, BAD_NAME};
    const auto permissions = static_cast<mode_t>(mode & 07777U);
    for (int attempt = 0; attempt < MAKE_FOLDER_ATTEMPTS; ++attempt) {
        if (retrying([&] { return ::mkdirat(parent.fd(), name.constData(), permissions); }) == 0)
            return {true, {}};
        if (errno != EEXIST)
            return {false, last_failure()};
        struct stat status {};
        if (::fstatat(parent.fd(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(status.st_mode))
                return {false, {}};
            return {false,
                    {S_ISLNK(status.st_mode) ? LocalCause::IsLink : LocalCause::NotFolder, EEXIST}};
        }
        if (errno != ENOENT)
            return {false, last_failure()};
        // Gone between the two calls: the name is free again.
    }
    return {false, {LocalCause::NameTaken, EEXIST}};
}

LocalResult<EntryLook> look(const LocalFolder& folder, const QByteArray& name) {
    if (!valid_name(name))
        return {{}, BAD_NAME};
    struct stat status {};
    if (::fstatat(folder.fd(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return {{}, last_failure()};
    EntryLook seen{stat_of(status), {}};
    if (seen.stat.kind != EntryKind::Link)
        return {seen, {}};
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlinkat(folder.fd(), name.constData(), target.data(),
                                        static_cast<size_t>(target.size()));
    if (length < 0)
        return {{}, last_failure()};
    // A target that fills the buffer may have been cut; Linux keeps them shorter.
    if (length >= target.size())
        return {{}, {LocalCause::NameTooLong, ENAMETOOLONG}};
    target.truncate(length);
    seen.link_target = std::move(target);
    return {std::move(seen), {}};
}

QByteArray temporary_name(const QByteArray& name, QByteArrayView mark, quint64 nonce) {
    const QByteArrayView tag(TEMPORARY_TAG);
    const qsizetype marks = 1 + tag.size() + NONCE_DIGITS + 1 + mark.size();
    qsizetype keep = std::clamp<qsizetype>(NAME_MAX_BYTES - marks, 0, name.size());
    if (keep < name.size() && QByteArrayView(name).isValidUtf8()) {
        // Valid UTF-8 never has more than three continuation bytes in a row, so this steps back
        // at most three.
        while (keep > 0 && is_continuation(name.at(keep)))
            --keep;
    }
    QByteArray result;
    result.reserve(keep + marks);
    result += '.';
    result += QByteArrayView(name).first(keep);
    result += tag;
    result += QByteArray::number(nonce, 16).rightJustified(NONCE_DIGITS, '0');
    result += '.';
    result += mark;
    return result;
}

QByteArray temporary_name(const QByteArray& name, QByteArrayView mark) {
    return temporary_name(name, mark, QRandomGenerator::global()->generate64());
}

} // namespace local_files
