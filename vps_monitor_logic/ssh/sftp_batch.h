#pragma once

// What the many-file download and upload of SftpSession share (sftp_batch.cpp): the files in
// flight, the requests in flight across them, and the bounds on both.

#include "ssh/sftp_pipeline.h"
#include "ssh/sftp_session.h"
#include "ssh/ssh_channel.h"

#include <list>
#include <map>
#include <memory>

// Keeps many files in flight on one channel. Each file goes through its own steps (the
// subclasses'), sending its next requests when the replies it needs have come; the requests of
// all files go out together and their replies are matched by id, in whatever order they come.
//
// Bounds, whatever the batch holds:
// - Files holding a handle on the server (the OPEN sent and the CLOSE not yet): at most
//   batch_open_files_, a quarter of what the server says it allows and never more than
//   MOST_BATCH_FILES_OPEN (128). The server carries out requests in order, so a file whose CLOSE
//   has been sent no longer counts when the next OPEN reaches it. A small file holds its handle
//   for about one round trip: a batch of small files goes at about 128 files a round trip.
// - Files under way: at most FILES_ALIVE (three times that): those finishing after their CLOSE
//   (the checks, the rename) and those whose replies are still awaited after they failed.
// - Requests in flight: at most MOST_REQUESTS, a few more to clean up after a file that failed.
// - Bytes: the data asked for and not yet answered, sent and not yet acknowledged, or held
//   ahead of a gap, together stay within one InFlightBound (16 MiB at most) carried from file
//   to file, plus one request. With the receive buffer (the channel's window), a batch holds
//   about 40 MiB at most, whatever the files and their number.
class SftpSession::Batch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t MOST_REQUESTS = 1024;

    Batch(SftpSession& session, const NextFile& next, const FileFinished& finished);
    virtual ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // False once the stream broke: every file not yet finished is then reported with the cause.
    bool run();

  protected:
    struct File {
        explicit File(BatchFile given) : item(std::move(given)) {}
        virtual ~File() = default;
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        BatchFile item;
        QByteArray handle;
        bool reported = false;     // finished() was called: later replies only clean up
        bool holds_handle = false; // its OPEN was sent and its CLOSE not yet
        int outstanding = 0;       // requests sent and not yet answered
    };
    struct Request {
        File* file = nullptr;
        quint8 type = 0;
        quint64 offset = 0;
        quint32 length = 0; // bytes asked for (READ) or carried (WRITE)
        Clock::time_point sent{};
    };

    // A new file: made ready and its OPEN sent. False only when the stream broke; a file that
    // fails is reported.
    virtual std::unique_ptr<File> make_file(BatchFile item) = 0;
    virtual bool begin(File& file) = 0;
    // Sends what the file can send now (reads or writes as room allows, its close).
    virtual bool advance(File& file) = 0;
    virtual bool take_reply(File& file, const Request& request, const Packet& reply) = 0;
    // Undoes what a file that failed or was cancelled left: its handle, its temporary.
    virtual bool abandon(File& file) = 0;
    // A handle that came for a file already reported: it is closed, and what it made removed.
    virtual bool handle_after_end(File& file, const QByteArray& handle) = 0;
    // Whether a cancel can still stop the file (an upload already being renamed cannot).
    virtual bool stoppable(const File&) const { return true; }
    // The extra time the next reply earns: the bytes of a write still on their way.
    virtual std::chrono::milliseconds allowance() const { return std::chrono::milliseconds(0); }

    // Sends a request begun with begin_request; false when the stream broke.
    QByteArray begin_request(quint8 type, qsizetype room, quint32* id);
    bool send(File& file, QByteArray& packet, quint32 id, Request request);
    // A request made of a payload alone (a path or a handle and what follows it).
    bool send_simple(File& file, quint8 type, const QByteArray& payload);
    // Whether a request carrying this many bytes fits the bounds now.
    bool room(quint32 bytes) const;
    // Calls finished() once; the file's own replies still to come are only cleaned up after.
    void report(File& file, const FileFailure& failure);
    // Fails the file with this cause, cleaning up; false when the stream broke meanwhile.
    bool fail_file(File& file, const FileFailure& failure);
    // The failure a reply of the wrong kind stands for.
    static FileFailure failure_of(const Packet& reply);
    void add_done(File& file, quint64 bytes);

    SftpSession& session_;
    sftp::InFlightBound bound_;
    quint64 bytes_in_flight_ = 0; // asked or sent, not answered; and held ahead of a gap
    quint64 answered_ = 0;        // data bytes answered over the whole batch

  private:
    bool start_files();
    bool drop_cancelled();
    bool take(const Packet& reply);
    bool any_cancelled() const;
    bool broke();
    void forget_finished();

    const NextFile& next_;
    const FileFinished& finished_;
    const size_t files_alive_;
    std::list<std::unique_ptr<File>> files_;
    std::map<quint32, Request> in_flight_;
    bool exhausted_ = false; // next() gave no more
};
