#pragma once

#include "file_failure.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

class QIODevice;
class SshChannel;
class SshConnection;
struct TransferControl;

// One entry of a remote directory with the attributes the server sent for it.
struct SftpEntry {
    QByteArray name;
    std::optional<quint32> permissions;
    std::optional<quint64> size;
    std::optional<quint32> access_time;
};

// An SFTP (version 3) session spoken over one subsystem channel of the connection. It is our own
// small client rather than libssh's, because libssh's SFTP calls wait for the server inside the
// library, where neither a time-out nor another thread's work can reach them. Transfers keep
// several requests in flight, as large as the server says it accepts (OpenSSH's limits
// extension), and report to a TransferControl. Operations are serialised; each returns its
// failure value when the server refuses, the channel breaks or the caller cancels, and says why
// in *why when asked (the first thing that went wrong: a close that fails after a refused read
// does not hide the refusal).
class SftpSession {
  public:
    // Opens the "sftp" subsystem and exchanges versions; null with *error set on failure.
    [[nodiscard]] static std::unique_ptr<SftpSession> open(SshConnection& connection,
                                                           QString* error);
    ~SftpSession();
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // A listing holds at most this many entries, and stops at the reply that takes what it holds
    // past MAX_LISTING_BYTES: real folders stay far below both, a server that never ends its
    // listing does not.
    static constexpr qsizetype MAX_LISTING_ENTRIES = 100000;
    static constexpr qsizetype MAX_LISTING_BYTES = 64 * 1024 * 1024;

    int version() const { return version_; }
    // Bytes asked for by one read request and sent by one write request.
    quint32 read_length() const { return read_length_; }
    quint32 write_length() const { return write_length_; }
    // Once the stream of requests and replies cannot be trusted any more (the channel failed, a
    // reply matched no request), every operation fails; the owner opens a new session.
    [[nodiscard]] bool broken() const { return broken_.load(); }

    // Every entry of the directory, "." and ".." included; no value on any failure. A listing cut
    // at the limits above gives the entries so far and sets *truncated.
    [[nodiscard]] std::optional<QList<SftpEntry>>
    list_directory(const QByteArray& path, bool* truncated = nullptr, FileFailure* why = nullptr);
    // The attributes of the entry at path (the name left empty): of what a link leads to when
    // follow_links is set (SSH_FXP_STAT), of the entry itself otherwise (SSH_FXP_LSTAT).
    [[nodiscard]] std::optional<SftpEntry> stat(const QByteArray& path, bool follow_links,
                                                FileFailure* why = nullptr);
    // The transfers below count the bytes delivered (reads) or acknowledged by the server
    // (writes) in control->done, set control->total from the file's size when it is known, and
    // stop, failing, soon after control->cancelled is set, also while they wait for the server.
    // A cancelled read gives up the channel (a new session is opened for the next operation,
    // rather than waiting for the data still on its way); a cancelled upload leaves the session
    // in step, and the remote file with what had arrived.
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
    // Creates or truncates the remote file and writes everything source yields.
    [[nodiscard]] bool upload(QIODevice& source, const QByteArray& path,
                              TransferControl* control = nullptr, FileFailure* why = nullptr);
    [[nodiscard]] bool remove(const QByteArray& path, FileFailure* why = nullptr);
    [[nodiscard]] bool rename(const QByteArray& old_path, const QByteArray& new_path,
                              FileFailure* why = nullptr);
    [[nodiscard]] bool make_directory(const QByteArray& path, FileFailure* why = nullptr);

  private:
    struct Packet;
    class StopScope;
    class FailureScope;
    using DataSink = std::function<bool(QByteArrayView)>;

    explicit SftpSession(std::shared_ptr<SshChannel> channel);
    // Asks the server for its limits when its version reply offers the extension, and sizes the
    // requests by them.
    void adopt_limits(const QByteArray& extensions);
    // Sends a packet begun with start_packet, whose length it fills in.
    [[nodiscard]] bool send_request(QByteArray& packet);
    // The packet's body stays valid until the next read.
    [[nodiscard]] bool read_packet(Packet* packet);
    // The next reply that an operation still waits for, skipping those owed to requests that an
    // earlier operation gave up.
    [[nodiscard]] bool read_reply(Packet* packet);
    // The replies to these requests will still come; they are dropped when they do.
    template <typename Ids> void give_up(const Ids& ids);
    quint32 next_id() { return ++last_id_; }
    // Sends one request and waits for its reply.
    [[nodiscard]] std::optional<Packet> call(quint8 type, const QByteArray& payload);
    [[nodiscard]] bool call_for_status(quint8 type, const QByteArray& payload);
    // Keeps the first failure of the operation under way; later ones follow from it.
    void fail(FileFailure::Cause cause);
    // A reply that is not the one the request wants: the status it carries, or a bad reply.
    void fail_reply(const Packet& reply);
    // The stream stopped: the caller's cancel, or the channel.
    void fail_stream();
    [[nodiscard]] std::optional<QByteArray> open_handle(quint8 type, const QByteArray& payload);
    [[nodiscard]] bool close_handle(const QByteArray& handle);
    [[nodiscard]] std::optional<quint64> file_size(const QByteArray& handle);
    [[nodiscard]] bool read_all(const QByteArray& handle, const DataSink& sink,
                                TransferControl* control);
    [[nodiscard]] bool write_all(const QByteArray& handle, QIODevice& source,
                                 TransferControl* control);
    // Closes the handle without waiting for the answer, which is dropped when it comes.
    void close_handle_later(const QByteArray& handle);
    // The stream is given up: replies still on their way are never read.
    void abandon_channel();

    // One operation at a time: held for its whole length, waits for the server included. Guards
    // the stream's state below (received_, the ids, stop_, abandoned_); the version and lengths
    // are set by open() before the session is shared, and broken_ is atomic. Taken before the
    // connection's lock (docs/threads.md).
    std::mutex operation_mutex_;
    std::shared_ptr<SshChannel> channel_;
    QByteArray received_;        // bytes received and not yet taken as packets...
    qsizetype received_pos_ = 0; // ...starting here
    qint64 received_since_top_up_ = std::numeric_limits<qint64>::max(); // see WINDOW_TOP_UP
    quint32 last_id_ = 0;
    int version_ = 0;
    quint32 read_length_;
    quint32 write_length_;
    // Set during a transfer: the caller's cancel flag, which also ends a wait for the server.
    const std::atomic<bool>* stop_ = nullptr;
    std::set<quint32> abandoned_; // requests whose replies nobody waits for any more
    FileFailure failure_;         // of the operation under way
    std::atomic<bool> broken_{false};
};
