#pragma once

#include <QString>
#include <QtGlobal>

// Why a file operation on the server failed, as a cause rather than words, so that the storage
// tab can tell a missing file from a refusal or a lost connection and say so in its own sentence.
// The server's own error text is not kept: it is the server's to word, of any length, and our
// words say the same.
struct FileFailure {
    enum class Cause {
        None, // nothing failed, or the operation did not say
        NoConnection,
        NoFileService, // connected, but the server gave no SFTP channel
        ConnectionLost,
        NoSuchFile,       // SSH_FX_NO_SUCH_FILE
        PermissionDenied, // SSH_FX_PERMISSION_DENIED
        Refused,          // SSH_FX_FAILURE: the server's catch-all, e.g. a name already taken
        Unsupported,      // SSH_FX_OP_UNSUPPORTED
        OtherStatus,      // any other status code, kept in status
        BadReply,         // a reply that does not belong to the request or cannot be read
        LocalRead,        // the local file cannot be read
        LocalWrite,       // the local file cannot be written
        Cancelled,
        StillThere,     // a folder delete ran and the folder is still there
        DanglingLink,   // a link whose target does not exist
        TimedOut,       // the server did not answer a request in time
        Incomplete,     // the file's data ended before the size the server stated for it
        IsFolder,       // a file was to be written where a folder of that name is
        Changed,        // the file was written to while it was read
        NotRegularFile, // a named pipe, socket or device: opening one can hang the server
        NameTooLong,    // a path no server takes, refused before it is sent
        // A replace that could not keep the file's owner and group, or whose folder takes no
        // new files: writing over the file in place is what is left (unsafe_replace_question).
        UnsafeReplace,
        OldContentAside, // a replace stopped half-way; the old content is at `where`
        MayBeReplaced,   // the server stopped answering before it said whether name was replaced
        CutShort         // a write over the file in place stopped part-way, for the reason `under`
    };

    Cause cause = Cause::None;
    quint32 status = 0; // the SFTP status code, when the server sent one
    // The file a replace was about, and where its old content went (OldContentAside, and
    // MayBeReplaced when the old content may have moved); as the server names them.
    QString name{};
    QString where{};
    Cause under = Cause::None; // CutShort: why the write stopped

    bool failed() const { return cause != Cause::None; }
    bool operator==(const FileFailure&) const = default;

    // The failure that a status reply with this code means (SSH_FX_OK gives None).
    static FileFailure from_status(quint32 code);
};

// The cause in a few lower-case words that complete "Cannot list /root: ...", e.g. "permission
// denied" or "no such file or folder".
QString failure_reason(const FileFailure& failure);
// The question the window puts after an UnsafeReplace: whether to write over the file in place.
QString unsafe_replace_question(const QString& name);
