#pragma once

#include "file_failure.h"
#include "ssh/sftp_wire.h"
#include "upload_mode.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

class QIODevice;
class SshChannel;
class SshConnection;
struct WaitLimit;
struct TransferControl;

// An SFTP (version 3) session spoken over one subsystem channel of the connection. It is our own
// small client rather than libssh's, because libssh's SFTP calls wait for the server inside the
// library, where neither a time-out nor another thread's work can reach them. Transfers keep
// several requests in flight, as large as the server says it accepts (OpenSSH's limits
// extension), and report to a TransferControl. Operations are serialised; each returns its
// failure value when the server refuses, the channel breaks, the server leaves a request
// unanswered for longer than the reply limit, or the caller cancels, and says why in *why when
// asked (the first thing that went wrong: a close that fails after a refused read does not hide
// the refusal).
//
// Every wait for a reply ends by the reply limit, counted from when the wait began (for a lone
// request, from when it was sent), never moved on by the bytes of a reply trickling in: a reply
// that is arriving earns only the time its bytes take over the slowest link allowed for, at most
// one more reply limit. For the operations that take a TransferControl, a wait also ends within
// about 100 ms of its cancel. A request left unanswered past the limit breaks the session
// (broken()), and its channel is closed. An operation that ends with replies still owed (a
// cancel, a failure half-way through a pipelined transfer) gives the session up too, without
// waiting: a server stuck on one request (sftp-server opening a named pipe) answers nothing after
// it, and the next operation must not queue behind it. Its channel is closed with the session,
// so that the server still reads what it was sent last. A reply that answers a request twice is
// dropped; only a reply to a request never sent breaks the session.
class SftpSession {
  public:
    // How long a request may go unanswered, and how long opening a session may take.
    // Longer than the connection takes to give up a server that fell silent altogether, so
    // that such a server is reported as a lost connection; this limit catches a file service
    // that stops answering on a connection that still does.
    static constexpr std::chrono::milliseconds REPLY_LIMIT{20000};
    // The pace of the slowest link a large reply is given extra time for, in bytes per second.
    static constexpr qint64 SLOWEST_LINK = 16 * 1024;

    // Opens the "sftp" subsystem and exchanges versions, all within reply_limit, which later
    // waits keep; null with *error set on failure, or once *stop is set.
    [[nodiscard]] static std::unique_ptr<SftpSession>
    open(SshConnection& connection, QString* error,
         std::chrono::milliseconds reply_limit = REPLY_LIMIT,
         const std::atomic<bool>* stop = nullptr);
    ~SftpSession();
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // A listing holds at most this many entries ("." and ".." aside), and stops at the reply
    // that takes past MAX_LISTING_BYTES either the bytes received or what its entries will hold
    // once shown (listing_cost()): a folder of 100,000 names of up to 40 bytes fits both, a
    // server that never ends its listing does not. What a listing holds stays under about
    // twice MAX_LISTING_BYTES: the entries as counted, and one reply being taken apart.
    static constexpr qsizetype MAX_LISTING_ENTRIES = 100000;
    static constexpr qsizetype MAX_LISTING_BYTES = 64 * 1024 * 1024;

    // Bytes asked for by one read request and sent by one write request.
    quint32 read_length() const { return read_length_; }
    quint32 write_length() const { return write_length_; }
    // Once the stream of requests and replies cannot be trusted any more (the channel failed, a
    // reply matched no request, the server left a request unanswered), every operation fails;
    // the owner opens a new session.
    [[nodiscard]] bool broken() const { return broken_.load(); }

    // What one listed entry of a name this long holds in memory until the storage tab shows it:
    // the entry, its name, the row's copy of it as text, the row's other fields, and the name's
    // place in the set that drops names a server sends twice.
    static constexpr qsizetype listing_cost(qsizetype name_bytes) { return 512 + 3 * name_bytes; }

    // Every entry of the directory, "." and ".." included, each name once; no value on any
    // failure. A listing cut at the limits above gives the entries so far and sets *truncated.
    [[nodiscard]] std::optional<QList<SftpEntry>>
    list_directory(const QByteArray& path, bool* truncated = nullptr, FileFailure* why = nullptr,
                   TransferControl* control = nullptr);
    // The attributes of the entry at path (the name left empty): of what a link leads to when
    // follow_links is set (SSH_FXP_STAT), of the entry itself otherwise (SSH_FXP_LSTAT).
    [[nodiscard]] std::optional<SftpEntry> stat(const QByteArray& path, bool follow_links,
                                                FileFailure* why = nullptr,
                                                TransferControl* control = nullptr);
    // The transfers below count the bytes delivered (reads) or acknowledged by the server
    // (writes) in control->done, set control->total from the file's size when it is known, and
    // stop, failing, soon after control->cancelled is set, also while they wait for the server.
    // A cancelled read gives up the channel (a new session is opened for the next operation,
    // rather than waiting for the data still on its way).
    //
    // Only regular files are read (Cause::NotRegularFile otherwise). The file's size and
    // modification time are taken when it opens and again after the last read: a file whose
    // size or time moved fails with Cause::Changed. One that grew may have been appended to or
    // rewritten with more, which look alike from here, and the second would be part old, part
    // new.
    //
    // Reads end only at the server's end-of-file status, or at the size the server stated for
    // the file when it opened (later growth is not read). A file that ends before its stated
    // size fails with Cause::Incomplete, as does a server that keeps answering with no data.
    // A stated size of 0, which /proc and similar files give whatever they hold, is read to
    // its end.
    //
    // The whole file; no value on failure, or when it holds more than max_bytes, which also sets
    // *too_large.
    [[nodiscard]] std::optional<QByteArray> read_file(const QByteArray& path, qint64 max_bytes,
                                                      bool* too_large = nullptr,
                                                      TransferControl* control = nullptr,
                                                      FileFailure* why = nullptr);
    // Streams the remote file into sink, in order.
    [[nodiscard]] bool download(const QByteArray& path, QIODevice& sink,
                                TransferControl* control = nullptr, FileFailure* why = nullptr);
    // Writes everything source yields to a new file beside path, and only once all of it is
    // written puts that file in path's place (atomically where the server offers OpenSSH's
    // posix-rename). A link to a file is followed: what it leads to is replaced and the link
    // kept. A file that was there keeps its permission bits, owner and group; one the login may
    // not write is refused (PermissionDenied) and one whose owner cannot be kept, or whose
    // folder takes no new files, fails with UnsafeReplace, both touching nothing. A failed or
    // cancelled upload leaves path as it was and removes its new file; when the channel broke
    // before that could be done, *leftover names the file for the owner to remove over a new
    // session. Where the server leaves the outcome in doubt, it is looked up and reported:
    // true whenever the new file took the name, with no failure, and false with the cause
    // otherwise (OldContentAside or MayBeReplaced when the old content is not at its name).
    // UploadMode::InPlace writes over the file at path instead (CutShort when it stops
    // part-way).
    [[nodiscard]] bool upload(QIODevice& source, const QByteArray& path,
                              TransferControl* control = nullptr, FileFailure* why = nullptr,
                              QByteArray* leftover = nullptr,
                              UploadMode mode = UploadMode::Replace);
    // One file of a batch: many files copied in one operation, each with the care of one
    // (download() and upload() above), with many requests and files in flight at once and the
    // in-flight bound carried from file to file.
    struct BatchFile {
        QByteArray remote; // the file on the server: read (download) or written (upload)
        QString local;     // the local file: written (download) or read (upload)
        // The size listed for a download's file or of an upload's local file, when known.
        std::optional<quint64> size{};
        // Download: a local file of the name may be replaced. Upload: never set; a file that
        // replaces one on the server goes through upload(), with its rules for what it replaces.
        bool replace = false;
        // The item's: the file's bytes are added to its done as they are delivered or
        // acknowledged, and its cancel stops this file (and the item's other files).
        TransferControl* control = nullptr;
        quint64 tag = 0; // the caller's, handed back in finished
    };
    using NextFile = std::function<std::optional<BatchFile>()>;
    using FileFinished = std::function<void(const BatchFile&, const FileFailure&)>;
    // Copies the files next() gives until it gives none, calling finished() once for each with
    // its outcome (Cause::None when it was copied whole), on the calling thread, in any order.
    // A download writes the local file at a temporary name beside it and gives it its name only
    // when whole and checked (one version, as download()); without replace it never takes the
    // place of a local file that appeared meanwhile (Cause::Refused). An upload writes a new
    // file at a temporary name beside remote, with the local file's permission bits, and renames
    // it to remote without replacing anything (a file that appeared meanwhile: Cause::Refused);
    // a failed or cancelled file leaves no temporary behind while the session works. Returns
    // false once the session broke (the files not yet finished are then reported with the
    // cause, and next() is not called again).
    [[nodiscard]] bool download_batch(const NextFile& next, const FileFinished& finished);
    [[nodiscard]] bool upload_batch(const NextFile& next, const FileFinished& finished);
    // These stop, failing, soon after control->cancelled is set, as the transfers do.
    [[nodiscard]] bool remove(const QByteArray& path, FileFailure* why = nullptr,
                              TransferControl* control = nullptr);
    // With replace, an entry at new_path is replaced in one step (posix-rename); a server
    // without it refuses with Unsupported and nothing changes.
    [[nodiscard]] bool rename(const QByteArray& old_path, const QByteArray& new_path,
                              FileFailure* why = nullptr, TransferControl* control = nullptr,
                              bool replace = false);
    [[nodiscard]] bool make_directory(const QByteArray& path, FileFailure* why = nullptr,
                                      TransferControl* control = nullptr);

  private:
    // The request size every server takes; a server that states its limits gets larger ones.
    static constexpr quint32 DEFAULT_CHUNK = 32 * 1024;

    using Packet = sftp::Packet;
    // One operation: the caller's cancel flag for its length, and its first failure handed to
    // the caller however it returns.
    class OperationScope {
      public:
        OperationScope(SftpSession* session, FileFailure* why, TransferControl* control = nullptr);
        ~OperationScope();
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;

      private:
        SftpSession* session_;
        FileFailure* why_;
    };
    class PipelinedListing;
    class PipelinedRead;
    class PipelinedWrite;
    // Many files in one operation (sftp_batch.cpp, sftp_batch_upload.cpp).
    class Batch;
    class BatchDownload;
    class BatchUpload;
    // The most files a batch holds open on the server at once, whatever the server allows
    // (OpenSSH's sftp-server states about its RLIMIT_NOFILE: 19,995 on the test machine). Small
    // files go at this many a round trip; each one alive also keeps a local file open.
    static constexpr quint32 MOST_BATCH_FILES_OPEN = 128;
    // Requests sent while it lives are answered within the reply limit however the caller's
    // cancel stands: they are what keeps the server's file whole, or what tells whether it is.
    class CancelHeld {
      public:
        explicit CancelHeld(SftpSession* session)
            : session_(session), stop_(std::exchange(session->stop_, nullptr)) {}
        ~CancelHeld() { session_->stop_ = stop_; }
        CancelHeld(const CancelHeld&) = delete;
        CancelHeld& operator=(const CancelHeld&) = delete;

      private:
        SftpSession* session_;
        const std::atomic<bool>* stop_;
    };
    using DataSink = std::function<bool(QByteArrayView)>;

    SftpSession(std::shared_ptr<SshChannel> channel, std::chrono::milliseconds reply_limit);
    // Asks the server for its limits when its version reply offers the extension, and sizes the
    // requests by them; notes the extensions the transfers use.
    void adopt_extensions(const QList<QByteArray>& offered);
    // Sends a packet begun with sftp::start_packet, whose length it fills in. The request's reply
    // is awaited from here on.
    [[nodiscard]] bool send_request(QByteArray& packet);
    // The packet's body stays valid until the next read. Waits until limit, and past it only
    // for a reply that is arriving, by the time its bytes earn (SLOWEST_LINK), at most one more
    // reply limit; a wait that passes that breaks the session.
    // With interrupted, the wait asks it about every 100 ms whether to end early, and ends
    // when it says so: false, with nothing failed and the stream in step.
    [[nodiscard]] bool read_packet(Packet* packet, const WaitLimit& limit,
                                   const std::function<bool()>* interrupted = nullptr);
    // The next reply to a request still awaited, dropping replies to requests given up or
    // answered already, within the reply limit and the allowance.
    [[nodiscard]] bool
    read_reply(Packet* packet, std::chrono::milliseconds allowance = std::chrono::milliseconds(0));
    // The same within limit, interrupted as read_packet is: false and not broken() then.
    [[nodiscard]] bool read_reply_until(Packet* packet, const WaitLimit& limit,
                                        const std::function<bool()>* interrupted = nullptr);
    // The replies to these requests (a map keyed by request id) will still come; they are
    // dropped when they do.
    template <typename InFlight> void give_up(const InFlight& in_flight) {
        for (const auto& entry : in_flight)
            awaited_.erase(entry.first);
    }
    quint32 next_id() { return ++last_id_; }
    // Sends one request and waits for its reply.
    [[nodiscard]] std::optional<Packet> call(quint8 type, const QByteArray& payload);
    [[nodiscard]] bool call_for_status(quint8 type, const QByteArray& payload);
    // Sends one request whose reply nobody waits for; it is dropped when it comes.
    void send_later(quint8 type, const QByteArray& payload);
    // Keeps the first failure of the operation under way; later ones follow from it.
    void fail(FileFailure::Cause cause);
    // A reply that is not the one the request wants: the status it carries, or a bad reply.
    void fail_reply(const Packet& reply);
    // The stream stopped: the caller's cancel, the reply limit, or the channel.
    void fail_stream(const WaitLimit& limit);
    [[nodiscard]] bool cancelled() const;
    [[nodiscard]] std::optional<SftpEntry> attributes(const QByteArray& path, bool follow_links);
    [[nodiscard]] std::optional<QByteArray> open_handle(quint8 type, const QByteArray& payload);
    [[nodiscard]] bool close_handle(const QByteArray& handle);
    // The attributes of an open file (SSH_FXP_FSTAT); no value when the server gives none.
    [[nodiscard]] std::optional<SftpEntry> handle_attributes(const QByteArray& handle);
    // Opens path for reading once it is known to be a regular file (following links): a named
    // pipe, socket or device is never opened, as opening one can hold the server itself.
    [[nodiscard]] std::optional<QByteArray> open_regular_file(const QByteArray& path);
    // After the last read: false, failing with Cause::Changed, when the open file's size and
    // time say it was rewritten since before was taken.
    [[nodiscard]] bool still_as_read(const QByteArray& handle,
                                     const std::optional<SftpEntry>& before);
    [[nodiscard]] bool read_all(const QByteArray& handle, std::optional<quint64> size,
                                const DataSink& sink, TransferControl* control);
    [[nodiscard]] bool write_all(const QByteArray& handle, QIODevice& source,
                                 TransferControl* control);
    // Replacing a file (sftp_replace.cpp). The file an upload is for: path, or what the link at
    // path leads to; no value, failing, when it is a folder or a dangling link.
    struct UploadTarget {
        QByteArray path;
        std::optional<SftpEntry> existing; // the file there now
    };
    [[nodiscard]] std::optional<UploadTarget> upload_target(const QByteArray& path);
    // Whether the login may write the file: it is opened for writing, changing nothing.
    [[nodiscard]] bool may_write(const QByteArray& path);
    // The path with every link resolved (SSH_FXP_REALPATH).
    [[nodiscard]] std::optional<QByteArray> real_path(const QByteArray& path);
    // Opens the file an upload is written to, with the permission bits given, and sets them once
    // more when the server's umask may have taken some away.
    [[nodiscard]] std::optional<QByteArray> open_upload(const QByteArray& temporary,
                                                        std::optional<quint32> permissions);
    // Gives the open file the owner and group of the file it replaces, and checks that it has
    // them; false when the server will not.
    [[nodiscard]] bool give_owner(const QByteArray& handle, const SftpEntry& existing);
    // A name beside path for an upload's file, marked as the program's and unlike any other.
    static QByteArray temporary_name(const QByteArray& path, const char* mark);
    // Sets the failure for a replace that the server left in doubt.
    void may_be_replaced(const QByteArray& path, const QByteArray& aside);
    // Removes what an upload that ended early left; false, to be returned by the upload.
    bool discard_upload(const QByteArray& temporary, QByteArray* leftover);
    bool replace(QIODevice& source, const UploadTarget& target, TransferControl* control,
                 QByteArray* leftover);
    bool write_in_place(QIODevice& source, const UploadTarget& target, TransferControl* control);
    // Puts the finished upload at path; existed says whether a file was there before.
    [[nodiscard]] bool put_in_place(const QByteArray& temporary, const QByteArray& path,
                                    bool existed);
    [[nodiscard]] bool step_aside_and_replace(const QByteArray& temporary, const QByteArray& path);
    [[nodiscard]] bool rename_to(const QByteArray& from, const QByteArray& to, bool replacing);
    // After a rename whose answer was not OK: whether from has gone and to is there (true), from
    // is still there (false), or the server cannot tell. Asked whatever the cancel; the
    // operation's failure stays as it was.
    [[nodiscard]] std::optional<bool> moved(const QByteArray& from, const QByteArray& to);
    // Whether an entry is at path; no value when the server does not say.
    [[nodiscard]] std::optional<bool> exists(const QByteArray& path);
    // The outcome of a rename that was not answered OK, looked up: true once from took to's
    // place, otherwise false with the failure left as it was, or MayBeReplaced.
    bool settle_rename(const QByteArray& from, const QByteArray& to, const QByteArray& name,
                       const QByteArray& aside);
    // The stream is given up: replies still on their way are never read. Closing the channel
    // only queues its close message; nothing waits for the server.
    void abandon_channel();
    // At the end of every operation: replies still owed mean a server that may never send them,
    // or sends them late; the session is given up (broken) rather than read past them, its
    // channel left for the owner to close.
    void end_operation();

    // One operation at a time: held for its whole length, waits for the server included. Guards
    // the stream's state below (received_, the ids, stop_, awaited_, owed_); the lengths and
    // extensions are set by open() before the session is shared, and broken_ is atomic. Taken
    // before the connection's lock (docs/threads.md).
    std::mutex operation_mutex_;
    std::shared_ptr<SshChannel> channel_;
    const std::chrono::milliseconds reply_limit_;
    QByteArray received_;        // bytes received and not yet taken as packets...
    qsizetype received_pos_ = 0; // ...starting here
    quint32 last_id_ = 0;
    quint32 read_length_ = DEFAULT_CHUNK;
    quint32 write_length_ = DEFAULT_CHUNK;
    bool posix_rename_ = false; // the server renames over an existing file on request
    // A quarter of the handles the server says it allows, at most MOST_BATCH_FILES_OPEN; a
    // server that does not say gets a few.
    quint32 batch_open_files_ = 16;
    // Set for the operation under way: the caller's cancel flag, which also ends a wait.
    const std::atomic<bool>* stop_ = nullptr;
    std::set<quint32> awaited_; // requests sent whose replies are still wanted
    std::set<quint32> owed_;    // requests sent whose replies have not come, wanted or not
    FileFailure failure_;       // of the operation under way
    std::atomic<bool> broken_{false};
};
