// Many files read in one operation. Each file: OPEN; on its handle FSTAT and the READs
// together; once the READs cover its size (or its end came), FSTAT again and CLOSE together.
// Its data goes to a hidden temporary file beside the local name, which takes the name only once
// the file is whole and both FSTATs tell of one version. With the listed size known, a small file
// takes two round trips, and its handle is held on the server for about one.

#include "ssh/sftp_batch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace sftp;

namespace {

// Replies in a row that carry no data before a file gives up: no server we know sends one.
constexpr int MAX_EMPTY_REPLIES = 128;
// Reads in flight for a file whose size is not known (listed as 0): one at first, doubling with
// each reply that brings data, so that many empty files do not each ask for the whole bound.
constexpr int MOST_UNSIZED_READS = 16;
// The part of a name that a temporary keeps, leaving room for its marks within 255 bytes.
constexpr qsizetype TEMPORARY_NAME_KEEPS = 200;
// The marks that tell the two FSTATs apart.
constexpr quint64 BEFORE = 0;
constexpr quint64 AFTER = 1;

QString local_temporary(const QString& local) {
    const QFileInfo info(local);
    return info.dir().filePath(QLatin1Char('.') + info.fileName().left(TEMPORARY_NAME_KEEPS) +
                               QStringLiteral(".vps-monitor-") +
                               QString::number(QRandomGenerator::global()->generate64(), 16) +
                               QStringLiteral(".part"));
}

bool entry_at(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// Gives the temporary the local name. Without replace, only while no entry has the name: false
// with errno EEXIST otherwise.
bool put_local(const QString& temporary, const QString& local, bool replace) {
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(local);
    if (replace)
        return std::rename(from.constData(), to.constData()) == 0;
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // A file system without the flag: a second name, made only where none is, then the first
    // one removed.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    (void)::unlink(from.constData());
    return true;
}

} // namespace

class SftpSession::BatchDownload : public SftpSession::Batch {
  public:
    using Batch::Batch;

  private:
    struct Range {
        quint64 offset;
        quint32 length;
    };
    struct Down : File {
        using File::File;
        QString temporary;
        QFile out;
        bool sized = false; // read up to the listed size, not to the end
        quint64 end = std::numeric_limits<quint64>::max();
        std::optional<SftpEntry> before;
        std::optional<SftpEntry> after;
        quint64 next_offset = 0;             // of the next new READ
        quint64 delivered = 0;               // bytes written to the temporary
        std::map<quint64, QByteArray> early; // data ahead of a gap, by offset
        quint64 early_bytes = 0;
        std::deque<Range> retries; // what came short, to be asked again
        int reads_out = 0;
        int data_replies = 0;
        int empty_replies = 0; // in a row
        bool at_end = false;   // the server said end of file (only without a size)
        bool closing = false;  // the last FSTAT and CLOSE were sent
    };
    static Down& down(File& file) { return static_cast<Down&>(file); }

    std::unique_ptr<File> make_file(BatchFile item) override {
        return std::make_unique<Down>(std::move(item));
    }

    bool begin(File& base) override {
        Down& file = down(base);
        const QString& local = file.item.local;
        if (!file.item.replace && entry_at(local))
            return fail_file(file, {FileFailure::Cause::Refused});
        file.temporary = local_temporary(local);
        file.out.setFileName(file.temporary);
        if (!file.out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.temporary.clear();
            return fail_file(file, {FileFailure::Cause::LocalWrite});
        }
        file.sized = file.item.size && *file.item.size > 0 &&
                     *file.item.size <= static_cast<quint64>(std::numeric_limits<qint64>::max());
        if (file.sized)
            file.end = *file.item.size;
        QByteArray payload = path_payload(file.item.remote);
        put_u32(&payload, SSH_FXF_READ);
        put_u32(&payload, 0); // no attributes
        file.holds_handle = true;
        return send_simple(file, SSH_FXP_OPEN, payload);
    }

    bool send_read(Down& file, Range range) {
        quint32 id = 0;
        QByteArray packet = begin_request(SSH_FXP_READ, file.handle.size() + 16, &id);
        put_string(&packet, file.handle);
        put_u64(&packet, range.offset);
        put_u32(&packet, range.length);
        ++file.reads_out;
        return send(file, packet, id, {nullptr, SSH_FXP_READ, range.offset, range.length});
    }

    bool send_attributes(Down& file, quint64 mark) {
        quint32 id = 0;
        const QByteArray payload = path_payload(file.handle);
        QByteArray packet = begin_request(SSH_FXP_FSTAT, payload.size(), &id);
        packet.append(payload);
        return send(file, packet, id, {nullptr, SSH_FXP_FSTAT, mark});
    }

    bool advance(File& base) override {
        Down& file = down(base);
        if (file.handle.isEmpty() || file.closing)
            return true;
        // What came short is asked again whatever the bytes in flight: what came after it is
        // held until it is there.
        while (!file.retries.empty() && room(0)) {
            if (!send_read(file, file.retries.front()))
                return false;
            file.retries.pop_front();
        }
        const quint32 chunk = session_.read_length_;
        const int most_reads =
            file.sized ? std::numeric_limits<int>::max()
                       : std::min(MOST_UNSIZED_READS, 1 << std::min(file.data_replies, 4));
        while (file.retries.empty() && !file.at_end && file.next_offset < file.end &&
               file.reads_out < most_reads && room(chunk)) {
            const auto length =
                static_cast<quint32>(std::min<quint64>(chunk, file.end - file.next_offset));
            if (!send_read(file, {file.next_offset, length}))
                return false;
            file.next_offset += length;
        }
        const bool asked_all =
            file.retries.empty() &&
            (file.sized ? file.next_offset >= file.end : file.at_end && file.reads_out == 0);
        if (!asked_all)
            return true;
        file.closing = true;
        file.holds_handle = false;
        return send_attributes(file, AFTER) &&
               send_simple(file, SSH_FXP_CLOSE, path_payload(file.handle));
    }

    bool take_reply(File& base, const Request& request, const Packet& reply) override {
        Down& file = down(base);
        if (!take_step(file, request, reply))
            return false;
        if (file.reported || !file.closing || file.outstanding > 0)
            return true;
        return complete(file);
    }

    bool take_step(Down& file, const Request& request, const Packet& reply) {
        switch (request.type) {
        case SSH_FXP_OPEN: {
            if (reply.type != SSH_FXP_HANDLE)
                return fail_file(file, failure_of(reply));
            std::optional<QByteArray> handle = decode_handle(reply.body);
            if (!handle)
                return fail_file(file, {FileFailure::Cause::BadReply});
            file.handle = std::move(*handle);
            return send_attributes(file, BEFORE) && advance(file);
        }
        case SSH_FXP_FSTAT:
            return take_attributes(file, request.offset, reply);
        case SSH_FXP_READ:
            --file.reads_out;
            return take_read(file, request, reply);
        case SSH_FXP_CLOSE:
            return is_status(reply, SSH_FX_OK) || fail_file(file, failure_of(reply));
        default:
            return true;
        }
    }

    bool take_attributes(Down& file, quint64 mark, const Packet& reply) {
        // A server that gives no attributes cannot tell of a change; download() takes it so too.
        if (reply.type != SSH_FXP_ATTRS)
            return true;
        const std::optional<SftpEntry> entry = decode_attributes(reply.body);
        if (!entry)
            return fail_file(file, {FileFailure::Cause::BadReply});
        if (mark == AFTER) {
            file.after = entry;
            return true;
        }
        if (entry->permissions && !entry->has_type(REGULAR_TYPE))
            return fail_file(file, {FileFailure::Cause::NotRegularFile});
        // Read up to the listed size, the file must still have it: one that changed since it
        // was listed is not the one the caller counted on.
        const std::optional<quint64> size = stated_size(entry);
        if (file.sized && size && *size != file.end)
            return fail_file(file, {FileFailure::Cause::Changed});
        file.before = entry;
        return true;
    }

    bool take_read(Down& file, const Request& request, const Packet& reply) {
        if (reply.type == SSH_FXP_STATUS) {
            if (!is_status(reply, SSH_FX_EOF))
                return fail_file(file, failure_of(reply));
            // A file that ends before its listed size is not whole.
            if (file.sized)
                return fail_file(file, {FileFailure::Cause::Incomplete});
            file.at_end = true;
            return true;
        }
        const std::optional<QByteArrayView> data =
            reply.type == SSH_FXP_DATA ? decode_data(reply.body) : std::nullopt;
        if (!data || static_cast<quint64>(data->size()) > request.length)
            return fail_file(file, {FileFailure::Cause::BadReply});
        const auto got = static_cast<quint32>(data->size());
        if (got == 0 && ++file.empty_replies > MAX_EMPTY_REPLIES)
            return fail_file(file, {FileFailure::Cause::Incomplete});
        if (got > 0) {
            file.empty_replies = 0;
            ++file.data_replies;
        }
        if (got < request.length) {
            // Its close already sent, the file can no longer be asked again: it ended early.
            if (file.closing)
                return fail_file(file, {FileFailure::Cause::Incomplete});
            file.retries.push_back({request.offset + got, request.length - got});
        }
        if (request.offset == file.delivered) {
            if (!deliver(file, *data))
                return true;
        } else if (got > 0 && file.early.emplace(request.offset, data->toByteArray()).second) {
            file.early_bytes += got;
            bytes_in_flight_ += got;
        }
        return deliver_early(file);
    }

    // Writes what came ahead of a gap, once the gap is filled.
    bool deliver_early(Down& file) {
        while (!file.reported && !file.early.empty() &&
               file.early.begin()->first <= file.delivered) {
            const auto first = file.early.begin();
            const QByteArray piece = first->second;
            const quint64 skip = file.delivered - first->first;
            file.early_bytes -= static_cast<quint64>(piece.size());
            bytes_in_flight_ -= static_cast<quint64>(piece.size());
            file.early.erase(first);
            if (skip < static_cast<quint64>(piece.size()))
                (void)deliver(file, QByteArrayView(piece).sliced(static_cast<qsizetype>(skip)));
        }
        return true;
    }

    // False when the file failed (the local write).
    bool deliver(Down& file, QByteArrayView piece) {
        if (piece.isEmpty())
            return true;
        if (file.out.write(piece.data(), piece.size()) != piece.size()) {
            (void)fail_file(file, {FileFailure::Cause::LocalWrite});
            return false;
        }
        file.delivered += static_cast<quint64>(piece.size());
        add_done(file, static_cast<quint64>(piece.size()));
        return true;
    }

    // Every reply of the file has come, its CLOSE answered OK.
    bool complete(Down& file) {
        if (!file.early.empty() || (file.sized && file.delivered != file.end))
            return fail_file(file, {FileFailure::Cause::BadReply});
        if (file.before && file.after && !same_version(*file.before, *file.after))
            return fail_file(file, {FileFailure::Cause::Changed});
        const bool flushed = file.out.flush();
        file.out.close();
        if (!flushed || file.out.error() != QFileDevice::NoError)
            return fail_file(file, {FileFailure::Cause::LocalWrite});
        if (!put_local(file.temporary, file.item.local, file.item.replace)) {
            const bool taken = errno == EEXIST;
            return fail_file(
                file, {taken ? FileFailure::Cause::Refused : FileFailure::Cause::LocalWrite});
        }
        file.temporary.clear();
        report(file, {});
        return true;
    }

    bool abandon(File& base) override {
        Down& file = down(base);
        if (file.out.isOpen())
            file.out.close();
        if (!file.temporary.isEmpty())
            (void)QFile::remove(file.temporary);
        file.temporary.clear();
        bytes_in_flight_ -= file.early_bytes;
        file.early_bytes = 0;
        file.early.clear();
        if (file.handle.isEmpty() || file.closing)
            return true;
        file.closing = true;
        file.holds_handle = false;
        return send_simple(file, SSH_FXP_CLOSE, path_payload(file.handle));
    }

    bool handle_after_end(File& file, const QByteArray& handle) override {
        file.holds_handle = false;
        return send_simple(file, SSH_FXP_CLOSE, path_payload(handle));
    }
};

bool SftpSession::download_batch(const NextFile& next, const FileFinished& finished) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, nullptr);
    BatchDownload batch(*this, next, finished);
    return batch.run();
}
