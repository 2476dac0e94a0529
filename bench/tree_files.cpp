/*
 * Builds the same layout of random files locally and, as a shell command, on a server, and checks
 * a finished copy against its source byte by byte. A layout is a set of folders d0, d1 and so on,
 * with the files dealt out to them in turn. ListSource feeds a fixed list of items to a transfer
 * and gathers the reports under one mutex. Its problems method is meant for after the transfer,
 * when the reports are complete. It checks what the transfer claims, while compare_trees checks
 * what is on the disk.
 */
#include "tree_files.h"

#include "openssh_clients.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

// Needs at least one folder, as the folder number is a remainder: with 10 folders, file 11 becomes
// d1/f11. Stops at the first failure and leaves what was written. Unlike the remote command it
// does not clear root first, so root should be new.
bool make_local_tree(const QString& root, int files, int folders, qint64 bytes) {
    const QDir dir(root);
    for (int f = 0; f < folders; ++f)
        if (!dir.mkpath(QStringLiteral("d%1").arg(f)))
            return false;
    for (int i = 0; i < files; ++i)
        if (!write_random_file(dir.filePath(small_file_path(i, folders)), bytes))
            return false;
    return true;
}

// The d$((i%folders))/f$i names must match small_file_path, so both sides have one layout. The
// command changes the shell's folder to root, which matters to commands appended after it. Root is
// put in single quotes and so must not contain one.
QString remote_tree_command(const QString& root, int files, int folders, qint64 bytes) {
    // One shell on the server makes them all; a file per `head` of the random device. Built by
    // concatenation, as the shell's own % would read as a placeholder of QString::arg.
    const QString quoted = QStringLiteral("'") + root + QStringLiteral("'");
    return QStringLiteral("set -e; rm -rf ") + quoted + QStringLiteral("; mkdir -p ") + quoted +
           QStringLiteral("; cd ") + quoted + QStringLiteral("; f=0; while [ $f -lt ") +
           QString::number(folders) + QStringLiteral(" ]; do mkdir d$f; f=$((f+1)); done; i=0; ") +
           QStringLiteral("while [ $i -lt ") + QString::number(files) +
           QStringLiteral(" ]; do head -c ") + QString::number(bytes) +
           QStringLiteral(" /dev/urandom > d$((i%") + QString::number(folders) +
           QStringLiteral("))/f$i; i=$((i+1)); done");
}

namespace {

// Every entry below root that is not a folder, by its name relative to root, sorted; folders
// are walked without following links, and a link is listed as itself.
QStringList entries_below(const QString& root) {
    QStringList names;
    const QDir base(root);
    // Hidden and System bring in dot files and broken links, so leftovers of a transfer show up as
    // extra entries.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // isDir follows links, so a link to a folder needs the second test to be listed. Plain
        // folders are left out, which means an empty folder missing from a copy goes unnoticed.
        if (info.isDir() && !info.isSymLink())
            continue;
        names.append(base.relativeFilePath(info.filePath()));
    }
    // The iterator gives no fixed order, and compare_trees compares the lists position by
    // position.
    names.sort();
    return names;
}

} // namespace

QString compare_trees(const QString& expected, const QString& copy) {
    // Asked first because a missing folder would merely list as empty, and would even equal an
    // empty source.
    if (!QFileInfo(copy).isDir())
        return QStringLiteral("%1 is not a folder").arg(copy);
    const QStringList want = entries_below(expected);
    const QStringList have = entries_below(copy);
    // The names are compared, not just the counts, so the two numbers in the message can be equal
    // when a name differs.
    if (want != have)
        return QStringLiteral("%1 holds %2 entries, %3 %4")
            .arg(copy)
            .arg(have.size())
            .arg(expected)
            .arg(want.size());
    for (const QString& name : want) {
        QFile a(QDir(expected).filePath(name));
        QFile b(QDir(copy).filePath(name));
        // QFile::fileName gives the path the file was built with, not its last part. isFile
        // follows links, hence the separate test for one.
        if (QFileInfo(b.fileName()).isSymLink() || !QFileInfo(b.fileName()).isFile())
            return QStringLiteral("%1 is not a plain file").arg(b.fileName());
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read %1").arg(name);
        // Sizes come first to spare the reading when they differ. Otherwise both files are held in
        // memory whole.
        if (a.size() != b.size() || a.readAll() != b.readAll())
            return QStringLiteral("%1 differs").arg(b.fileName());
    }
    return QString();
}

std::optional<TransferItem> ListSource::next_item() {
    const std::lock_guard lock(mutex_);
    if (next_ >= items_.size())
        return std::nullopt;
    // Hands out a copy and moves the index on, so items_ keeps its full length for the count in
    // problems.
    return items_[next_++];
}

std::optional<ConflictAnswer> ListSource::ask(const ConflictQuestion&) {
    const std::lock_guard lock(mutex_);
    // Replace lets the transfer go on, and the count makes problems report it afterwards, since
    // destinations are emptied before a run.
    ++conflicts_;
    return ConflictAnswer::Replace;
}

void ListSource::item_finished(const TransferItem&, const ItemReport& report) {
    const std::lock_guard lock(mutex_);
    reports_.push_back(report);
}

namespace {
// Indexed by the numeric value of ItemState, so the order must follow that enumeration.
constexpr const char* STATE_NAMES[] = {"done", "skipped", "failed", "cancelled"};
} // namespace

// Checks run from the broadest to the narrowest, and the first that fails gives the message. Ten
// large files arrive as ten reports of one file each, the small folder as one report of 1000; both
// are summed before the comparison with files.
QString ListSource::problems(qint64 files) const {
    const std::lock_guard lock(mutex_);
    if (reports_.size() != items_.size())
        return QStringLiteral("%1 items reported of %2").arg(reports_.size()).arg(items_.size());
    qint64 copied = 0;
    for (const ItemReport& report : reports_) {
        if (report.state != ItemState::Done)
            return QStringLiteral("an item ended %1 (%2 failed; first: %3 %4)")
                .arg(QLatin1String(STATE_NAMES[static_cast<int>(report.state)]))
                .arg(report.failed)
                .arg(failure_reason(report.first_failure), report.first_failed_name);
        copied += report.files;
    }
    if (copied != files)
        return QStringLiteral("%1 files reported copied of %2").arg(copied).arg(files);
    if (conflicts_ > 0)
        return QStringLiteral("%1 conflicts asked in an empty destination").arg(conflicts_);
    return QString();
}
