// Many files written in one operation. Each file: OPEN of a new temporary beside the remote
// name, with the local file's permission bits; on its handle the WRITEs (and an FSETSTAT that
// gives the bits back where the server's umask took some); with the last WRITE the CLOSE; once
// every WRITE is acknowledged, a plain RENAME to the remote name, which OpenSSH's server never
// lets replace a file. A file that fails or is cancelled has its temporary removed.

#include "ssh/sftp_batch.h"

#include <QFile>
#include <QtEndian>
#include <sys/stat.h>

using namespace sftp;

namespace {

constexpr quint32 PERMISSION_BITS = 0777;

} // namespace

class SftpSession::BatchUpload : public SftpSession::Batch {
  public:
    using Batch::Batch;

  private:
    struct Up : File {
        using File::File;
        QFile source;
        QByteArray temporary;
        std::optional<quint32> permissions;
        quint64 offset = 0; // of the next WRITE
        bool source_done = false;
        bool closing = false;  // the CLOSE was sent
        bool made = false;     // the temporary is on the server
        bool renaming = false; // the RENAME was sent
    };
    static Up& up(File& file) { return static_cast<Up&>(file); }

    std::unique_ptr<File> make_file(BatchFile item) override {
        return std::make_unique<Up>(std::move(item));
    }

    // A RENAME on its way may already have put the file in place: its answer says.
    bool stoppable(const File& file) const override {
        return !static_cast<const Up&>(file).renaming;
    }

    // The oldest write's own bytes may still be on their way when its answer is awaited.
    std::chrono::milliseconds allowance() const override {
        const quint64 ahead = std::min<quint64>(bytes_in_flight_, session_.write_length_);
        return std::chrono::milliseconds(
            static_cast<qint64>(ahead * 1000 / static_cast<quint64>(SLOWEST_LINK)));
    }

    bool begin(File& base) override {
        Up& file = up(base);
        file.source.setFileName(file.item.local);
        if (!file.source.open(QIODevice::ReadOnly))
            return fail_file(file, {FileFailure::Cause::LocalRead});
        struct stat status {};
        if (::fstat(file.source.handle(), &status) == 0)
            file.permissions = static_cast<quint32>(status.st_mode) & PERMISSION_BITS;
        file.temporary = temporary_name(file.item.remote, "part");
        QByteArray payload = path_payload(file.temporary);
        put_u32(&payload, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL);
        put_attributes(&payload, file.permissions);
        file.holds_handle = true;
        return send_simple(file, SSH_FXP_OPEN, payload);
    }

    bool advance(File& base) override {
        Up& file = up(base);
        if (file.handle.isEmpty() || file.closing)
            return true;
        const quint32 length = session_.write_length_;
        while (!file.source_done && room(length)) {
            quint32 id = 0;
            QByteArray packet = begin_request(SSH_FXP_WRITE, file.handle.size() + 16 + length, &id);
            put_string(&packet, file.handle);
            put_u64(&packet, file.offset);
            put_u32(&packet, 0); // the data's length, once known
            const qsizetype header = packet.size();
            packet.resize(header + length);
            // The file's bytes go straight into the request.
            const qint64 got = file.source.read(packet.data() + header, length);
            if (got <= 0) {
                // 0 at the end, -1 on an error; a file read to its end says so.
                file.source_done = true;
                if (got < 0 || !file.source.atEnd())
                    return fail_file(file, {FileFailure::Cause::LocalRead});
                break;
            }
            packet.truncate(header + got);
            qToBigEndian(static_cast<quint32>(got), packet.data() + header - 4);
            const quint64 offset = file.offset;
            file.offset += static_cast<quint64>(got);
            if (!send(file, packet, id,
                      {nullptr, SSH_FXP_WRITE, offset, static_cast<quint32>(got)}))
                return false;
        }
        if (!file.source_done)
            return true;
        file.source.close();
        file.closing = true;
        file.holds_handle = false;
        return send_simple(file, SSH_FXP_CLOSE, path_payload(file.handle));
    }

    bool take_reply(File& base, const Request& request, const Packet& reply) override {
        Up& file = up(base);
        if (!take_step(file, request, reply))
            return false;
        if (file.reported || !file.closing || file.renaming || file.outstanding > 0)
            return true;
        // Every byte is on the server and the file closed: it takes its name.
        file.renaming = true;
        QByteArray payload = path_payload(file.temporary);
        put_string(&payload, file.item.remote);
        return send_simple(file, SSH_FXP_RENAME, payload);
    }

    bool take_step(Up& file, const Request& request, const Packet& reply) {
        switch (request.type) {
        case SSH_FXP_OPEN: {
            if (reply.type != SSH_FXP_HANDLE)
                return fail_file(file, failure_of(reply));
            std::optional<QByteArray> handle = decode_handle(reply.body);
            if (!handle)
                return fail_file(file, {FileFailure::Cause::BadReply});
            file.handle = std::move(*handle);
            file.made = true;
            if (file.permissions) {
                // A server that cannot set them still gets the file.
                QByteArray payload = path_payload(file.handle);
                put_attributes(&payload, file.permissions);
                if (!send_simple(file, SSH_FXP_FSETSTAT, payload))
                    return false;
            }
            return advance(file);
        }
        case SSH_FXP_WRITE:
        case SSH_FXP_CLOSE:
            if (!is_status(reply, SSH_FX_OK))
                return fail_file(file, failure_of(reply));
            if (request.type == SSH_FXP_WRITE)
                add_done(file, request.length);
            return true;
        case SSH_FXP_RENAME:
            if (!is_status(reply, SSH_FX_OK)) {
                // A name that is taken: OpenSSH answers a plain failure.
                file.renaming = false;
                return fail_file(file, failure_of(reply));
            }
            file.made = false;
            report(file, {});
            return true;
        default:
            return true; // FSETSTAT, and the clean-up
        }
    }

    bool abandon(File& base) override {
        Up& file = up(base);
        file.source.close();
        if (!file.handle.isEmpty() && !file.closing) {
            file.closing = true;
            file.holds_handle = false;
            if (!send_simple(file, SSH_FXP_CLOSE, path_payload(file.handle)))
                return false;
        }
        if (!file.made)
            return true;
        file.made = false;
        return send_simple(file, SSH_FXP_REMOVE, path_payload(file.temporary));
    }

    bool handle_after_end(File& base, const QByteArray& handle) override {
        Up& file = up(base);
        file.holds_handle = false;
        return send_simple(file, SSH_FXP_CLOSE, path_payload(handle)) &&
               send_simple(file, SSH_FXP_REMOVE, path_payload(file.temporary));
    }
};

bool SftpSession::upload_batch(const NextFile& next, const FileFinished& finished) {
    std::lock_guard guard(operation_mutex_);
    const OperationScope operation(this, nullptr);
    BatchUpload batch(*this, next, finished);
    return batch.run();
}
