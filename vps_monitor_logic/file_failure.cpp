/*
 * Maps SFTP status codes to a cause, and a cause to the words shown to the person. Both steps
 * depend on their arguments alone and keep no state. The status code travels inside the
 * FileFailure, so the wording can still quote a number that has no cause of its own. Some
 * sentences also draw on name, where or under, which whoever builds the failure has to fill in,
 * since a status code alone gives none of them.
 */
#include "file_failure.h"

#include "ssh/sftp_wire.h"
#include "utf8_text.h"

FileFailure FileFailure::from_status(quint32 code) {
    using enum Cause;
    using namespace sftp;
    switch (code) {
    case SSH_FX_OK:
        return {None, code};
    case SSH_FX_NO_SUCH_FILE:
        return {NoSuchFile, code};
    case SSH_FX_PERMISSION_DENIED:
        return {PermissionDenied, code};
    case SSH_FX_FAILURE:
        return {Refused, code};
    case SSH_FX_OP_UNSUPPORTED:
        return {Unsupported, code};
    default:
        // SFTP code 7, for example, ends here and reads "the server's reply was error 7". The code
        // is stored with the named causes too, and the defaulted comparison counts it, so equal
        // causes with different codes are not equal.
        return {OtherStatus, code};
    }
}

QString failure_reason(const FileFailure& failure) {
    // There is no default, so a compiler that checks enum switches can point at a newly added
    // cause that has no words yet.
    switch (failure.cause) {
    case FileFailure::Cause::None:
        return QStringLiteral("it failed");
    case FileFailure::Cause::NoConnection:
        return QStringLiteral("no connection to the server");
    case FileFailure::Cause::NoFileService:
        return QStringLiteral("the server gives no file access (SFTP)");
    case FileFailure::Cause::ConnectionLost:
        return QStringLiteral("the connection was lost");
    case FileFailure::Cause::NoSuchFile:
        return QStringLiteral("no such file or folder");
    case FileFailure::Cause::PermissionDenied:
        return QStringLiteral("permission denied");
    case FileFailure::Cause::Refused:
        return QStringLiteral("the server refused");
    case FileFailure::Cause::Unsupported:
        return QStringLiteral("the server does not support it");
    case FileFailure::Cause::OtherStatus:
        return QStringLiteral("the server's reply was error %1").arg(failure.status);
    case FileFailure::Cause::BadReply:
        return QStringLiteral("the server's reply was not understood");
    case FileFailure::Cause::LocalRead:
        return QStringLiteral("the local file cannot be read");
    case FileFailure::Cause::LocalWrite:
        return QStringLiteral("the local file cannot be written");
    case FileFailure::Cause::Cancelled:
        return QStringLiteral("cancelled");
    case FileFailure::Cause::StillThere:
        return QStringLiteral("it is still there");
    case FileFailure::Cause::DanglingLink:
        return QStringLiteral("the link leads nowhere");
    case FileFailure::Cause::TimedOut:
        return QStringLiteral("the server did not answer in time");
    case FileFailure::Cause::Incomplete:
        return QStringLiteral("the server sent less than the whole file");
    case FileFailure::Cause::IsFolder:
        return QStringLiteral("a folder of that name exists");
    case FileFailure::Cause::Changed:
        return QStringLiteral("it changed on the server while it was read");
    case FileFailure::Cause::NotRegularFile:
        return QStringLiteral("it is not a regular file");
    case FileFailure::Cause::NameTooLong:
        return QStringLiteral("the name is too long");
    case FileFailure::Cause::UnsafeReplace:
        return QStringLiteral("%1 cannot be replaced safely on the server")
            .arg(readable_text(failure.name));
    case FileFailure::Cause::OldContentAside:
        // Both names go into one arg call, which fills the places in a single pass. With chained
        // calls, a "%2" inside the first name would be taken for the second place.
        return QStringLiteral("the old content of %1 is now in %2")
            .arg(readable_text(failure.name), readable_text(failure.where));
    case FileFailure::Cause::MayBeReplaced:
        // An empty where means there is no place to name for the old content, so the sentence
        // leaves that half out.
        return failure.where.isEmpty()
                   ? QStringLiteral("the server stopped answering; %1 may have been replaced")
                         .arg(readable_text(failure.name))
                   : QStringLiteral("the server stopped answering; %1 may have been replaced, "
                                    "and its old content may be in %2")
                         .arg(readable_text(failure.name), readable_text(failure.where));
    case FileFailure::Cause::CutShort:
        // The inner failure carries only the cause and the status; its own under is None, so the
        // recursion ends after a few steps at most. Causes whose words need a name would show an
        // empty one here.
        return QStringLiteral("%1 was cut short on the server: %2")
            .arg(readable_text(failure.name),
                 failure_reason(FileFailure{failure.under, failure.status}));
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("it failed");
}

QString unsafe_replace_question(const QString& name) {
    return QStringLiteral("%1 cannot be replaced safely on the server. Write over it in place?")
        .arg(name);
}
