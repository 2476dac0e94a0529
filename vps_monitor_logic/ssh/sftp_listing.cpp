// Listing a folder with several READDIR requests in flight on its handle.

#include "ssh/sftp_session.h"

#include <QSet>
#include <algorithm>
#include <set>

using namespace sftp;

namespace {

// A server answers about a hundred names per READDIR, so a large folder takes many of them;
// asked one at a time, each costs a round trip. The listing starts with a few in flight, enough
// for any small folder, and asks two more for each batch of names that comes back, up to this
// many: over a link of 50 ms that lists 20,000 entries in about ten round trips. Each reply is
// one packet, so what is on its way stays below this many packets.
constexpr size_t FIRST_IN_FLIGHT = 4;
constexpr size_t MAX_LISTING_IN_FLIGHT = 32;
// Replies in a row that bring no names before a listing gives up: a server that answers so
// without end would otherwise keep it going until the listing's byte limit, a few bytes a reply.
constexpr int MAX_EMPTY_REPLIES = 2 * static_cast<int>(MAX_LISTING_IN_FLIGHT);

} // namespace

// A folder read on one handle has one order: the order in which the server reads it, batch after
// batch, and it answers each READDIR with the next batch, or with end-of-file once the folder is
// read. So the entries are taken in the order their replies come, whichever request each
// answers, and the listing ends at the first end-of-file; the replies to the requests still on
// their way then (end-of-file too, from an honest server) are dropped when they come.
class SftpSession::PipelinedListing {
  public:
    PipelinedListing(SftpSession& session, const QByteArray& handle)
        : session_(session), handle_(handle) {}
    // However the listing ends, the replies still owed are not taken for those of later requests.
    ~PipelinedListing() {
        for (const quint32 id : in_flight_)
            session_.awaited_.erase(id);
    }
    PipelinedListing(const PipelinedListing&) = delete;
    PipelinedListing& operator=(const PipelinedListing&) = delete;

    // True once the server said the folder ends, or a limit cut it (which sets *cut).
    bool run(QList<SftpEntry>* entries, bool* cut) {
        for (;;) {
            if (wire_bytes_ > MAX_LISTING_BYTES || held_ > MAX_LISTING_BYTES) {
                *cut = true;
                return true;
            }
            if (!send_requests())
                return false;
            Packet reply;
            if (!session_.read_reply(&reply))
                return false;
            if (in_flight_.erase(reply.id) == 0) {
                session_.broken_ = true;
                session_.fail(FileFailure::Cause::BadReply);
                return false;
            }
            wire_bytes_ += reply.body.size();
            if (reply.type == SSH_FXP_STATUS) {
                if (is_status(reply, SSH_FX_EOF))
                    return true;
                session_.fail_reply(reply);
                return false;
            }
            if (reply.type != SSH_FXP_NAME) {
                session_.fail_reply(reply);
                return false;
            }
            // Room for "." and "..", and for one name past the limit, which says the folder
            // holds more than a listing takes.
            std::optional<QList<SftpEntry>> names =
                decode_names(reply.body, MAX_LISTING_ENTRIES - counted_ + 3);
            if (!names) {
                session_.fail(FileFailure::Cause::BadReply);
                return false;
            }
            const qsizetype before = entries->size();
            if (!take(std::move(*names), entries)) {
                *cut = true;
                return true;
            }
            // A batch that brings nothing new, empty or all seen before, is no progress.
            empty_replies_ = entries->size() == before ? empty_replies_ + 1 : 0;
            if (empty_replies_ > MAX_EMPTY_REPLIES) {
                session_.fail(FileFailure::Cause::BadReply);
                return false;
            }
            in_flight_limit_ = std::min(in_flight_limit_ + 2, MAX_LISTING_IN_FLIGHT);
        }
    }

  private:
    bool send_requests() {
        while (in_flight_.size() < in_flight_limit_) {
            const quint32 id = session_.next_id();
            QByteArray packet = start_packet(SSH_FXP_READDIR, id, handle_.size() + 4);
            put_string(&packet, handle_);
            in_flight_.insert(id);
            if (!session_.send_request(packet))
                return false;
        }
        return true;
    }

    // Adds the names not seen before; false at the first name past MAX_LISTING_ENTRIES.
    //
    // A folder never holds a name twice, so a name that comes again is dropped rather than
    // failing the listing: a folder changed while it is read may give an entry twice, and its
    // rows stay whole. A server that sends the same batch without end brings nothing new and
    // ends as a bad reply (MAX_EMPTY_REPLIES). The set shares the names' bytes with the
    // entries; its own cost is part of listing_cost().
    bool take(QList<SftpEntry>&& names, QList<SftpEntry>* entries) {
        for (SftpEntry& entry : names) {
            const bool dots = entry.name == "." || entry.name == "..";
            if (!dots && counted_ >= MAX_LISTING_ENTRIES)
                return false;
            if (seen_.contains(entry.name))
                continue;
            seen_.insert(entry.name);
            counted_ += dots ? 0 : 1;
            held_ += listing_cost(entry.name.size());
            entries->append(std::move(entry));
        }
        return true;
    }

    SftpSession& session_;
    const QByteArray& handle_;
    std::set<quint32> in_flight_; // the requests whose replies are still to come
    size_t in_flight_limit_ = FIRST_IN_FLIGHT;
    qsizetype wire_bytes_ = 0; // of the replies taken
    qsizetype held_ = 0;       // what the entries taken will hold (listing_cost())
    qsizetype counted_ = 0;    // entries but "." and ".."
    QSet<QByteArray> seen_;    // names taken
    int empty_replies_ = 0;    // replies in a row that brought no new name
};

std::optional<QList<SftpEntry>> SftpSession::list_directory(const QByteArray& path, bool* truncated,
                                                            FileFailure* why,
                                                            TransferControl* control) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, why, control);
    const std::optional<QByteArray> handle = open_handle(SSH_FXP_OPENDIR, path_payload(path));
    if (!handle)
        return std::nullopt;
    QList<SftpEntry> entries;
    bool cut = false;
    bool complete = false;
    {
        PipelinedListing listing(*this, *handle);
        complete = listing.run(&entries, &cut);
    }
    // A cancelled listing still closes its handle, without waiting for the answer.
    if (cancelled()) {
        send_later(SSH_FXP_CLOSE, path_payload(*handle));
        return std::nullopt;
    }
    if (!close_handle(*handle) || !complete)
        return std::nullopt;
    if (truncated != nullptr)
        *truncated = cut;
    return entries;
}
