// Putting an upload's finished file in the place of the old one, and finding out what happened
// when the server leaves that in doubt. The name never loses its content: where the old file has
// to step aside, a file goes back to the name whatever the cancel.

#include "ssh/sftp_session.h"

#include <QRandomGenerator>
#include <algorithm>
#include <utility>

using namespace sftp;

namespace {

// The part of a name that an upload's new file keeps, leaving room for its marks within the
// 255 bytes that file systems allow a name.
constexpr qsizetype TEMPORARY_NAME_KEEPS = 200;

} // namespace

QByteArray SftpSession::temporary_name(const QByteArray& path, const char* mark) {
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = path.first(slash + 1);
    const QByteArray name = path.sliced(slash + 1).first(
        std::min<qsizetype>(path.size() - slash - 1, TEMPORARY_NAME_KEEPS));
    return folder + '.' + name + ".vps-monitor-" +
           QByteArray::number(QRandomGenerator::global()->generate64(), 16) + '.' + mark;
}

void SftpSession::may_be_replaced(const QByteArray& path, const QByteArray& aside) {
    failure_ = {FileFailure::Cause::MayBeReplaced, 0, QString::fromUtf8(path),
                QString::fromUtf8(aside)};
}

bool SftpSession::rename_to(const QByteArray& from, const QByteArray& to, bool replacing) {
    QByteArray payload =
        replacing ? path_payload(QByteArrayLiteral("posix-rename@openssh.com")) : QByteArray();
    put_string(&payload, from);
    put_string(&payload, to);
    return call_for_status(replacing ? SSH_FXP_EXTENDED : SSH_FXP_RENAME, payload);
}

std::optional<bool> SftpSession::exists(const QByteArray& path) {
    const FileFailure before = std::exchange(failure_, FileFailure());
    const bool there = attributes(path, false).has_value();
    const FileFailure::Cause cause = failure_.cause;
    failure_ = before;
    if (there)
        return true;
    if (cause == FileFailure::Cause::NoSuchFile)
        return false;
    return std::nullopt;
}

std::optional<bool> SftpSession::moved(const QByteArray& from, const QByteArray& to) {
    // The server answers in order: these are answered after the rename was carried out or not,
    // whether or not its own answer ever comes.
    const CancelHeld held(this);
    const std::optional<bool> from_there = exists(from);
    if (!from_there)
        return std::nullopt;
    if (*from_there)
        return false;
    if (!exists(to).value_or(false))
        return std::nullopt;
    return true;
}

bool SftpSession::settle_rename(const QByteArray& from, const QByteArray& to,
                                const QByteArray& name, const QByteArray& aside) {
    const std::optional<bool> done = moved(from, to);
    if (done.value_or(false)) {
        failure_ = {};
        return true;
    }
    if (!done)
        may_be_replaced(name, aside);
    return false;
}

bool SftpSession::put_in_place(const QByteArray& temporary, const QByteArray& path, bool existed) {
    if (posix_rename_ || !existed)
        return rename_to(temporary, path, posix_rename_) ||
               settle_rename(temporary, path, path, {});
    // Some servers replace a file with the plain rename; OpenSSH's refuses to, and then the old
    // file steps aside.
    if (rename_to(temporary, path, false))
        return true;
    if (cancelled() || broken_)
        return settle_rename(temporary, path, path, {});
    // Refused; though a server may do a rename and still say no.
    const std::optional<bool> done = moved(temporary, path);
    if (!done) {
        may_be_replaced(path, {});
        return false;
    }
    failure_ = {};
    return *done || step_aside_and_replace(temporary, path);
}

bool SftpSession::step_aside_and_replace(const QByteArray& temporary, const QByteArray& path) {
    // Only a file steps aside: a folder, with all it holds, stays where it is.
    const std::optional<SftpEntry> entry = attributes(path, false);
    if (!entry)
        return false;
    const quint32 type = entry->permissions.value_or(0) & TYPE_BITS;
    if (type != REGULAR_TYPE) {
        fail(type == DIRECTORY_TYPE ? FileFailure::Cause::IsFolder : FileFailure::Cause::Refused);
        return false;
    }
    const QByteArray aside = temporary_name(path, "old");
    if (!rename_to(path, aside, false)) {
        const std::optional<bool> done = moved(path, aside);
        if (!done)
            may_be_replaced(path, aside);
        if (!done.value_or(false))
            return false;
    }
    // The name holds nothing now: a file goes back to it whatever the cancel, the new one
    // unless the cancel has come, the old one otherwise.
    if (cancelled()) {
        failure_ = {FileFailure::Cause::Cancelled};
    } else {
        failure_ = {};
        if (rename_to(temporary, path, false) || settle_rename(temporary, path, path, aside)) {
            const CancelHeld held(this);
            (void)call_for_status(SSH_FXP_REMOVE, path_payload(aside));
            failure_ = {};
            return true;
        }
        if (failure_.cause == FileFailure::Cause::MayBeReplaced)
            return false;
    }
    const CancelHeld held(this);
    const FileFailure why_not = std::exchange(failure_, FileFailure());
    if (rename_to(aside, path, false) || moved(aside, path).value_or(false)) {
        failure_ = why_not;
        return false;
    }
    failure_ = {FileFailure::Cause::OldContentAside, 0, QString::fromUtf8(path),
                QString::fromUtf8(aside)};
    return false;
}
