#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QtGlobal>
#include <optional>

namespace sftp {
// The file type in an entry's permissions, and the types the program tells apart.
constexpr quint32 TYPE_BITS = 0170000;
constexpr quint32 REGULAR_TYPE = 0100000;
constexpr quint32 DIRECTORY_TYPE = 0040000;
constexpr quint32 LINK_TYPE = 0120000;
} // namespace sftp

// One entry of a remote directory with the attributes the server sent for it.
struct SftpEntry {
    QByteArray name;
    std::optional<quint32> permissions;
    std::optional<quint64> size;
    std::optional<quint32> access_time;
    std::optional<quint32> modify_time{};
    std::optional<quint32> uid{};
    std::optional<quint32> gid{};

    // Whether the server said the entry is of that type (sftp::DIRECTORY_TYPE, ...).
    bool has_type(quint32 type) const {
        return permissions && (*permissions & sftp::TYPE_BITS) == type;
    }
};

// The wire format of SFTP version 3 (draft-ietf-secsh-filexfer-02): requests put together and
// replies taken apart, with no channel and no clock, so that what a server sends can be checked
// on its own. Every length and count in a reply is the server's to choose; a decoder reads only
// what the bytes hold and says no value when a field runs past them.
namespace sftp {

enum : quint8 {
    SSH_FXP_INIT = 1,
    SSH_FXP_VERSION = 2,
    SSH_FXP_OPEN = 3,
    SSH_FXP_CLOSE = 4,
    SSH_FXP_READ = 5,
    SSH_FXP_WRITE = 6,
    SSH_FXP_LSTAT = 7,
    SSH_FXP_FSTAT = 8,
    SSH_FXP_FSETSTAT = 10,
    SSH_FXP_OPENDIR = 11,
    SSH_FXP_READDIR = 12,
    SSH_FXP_REMOVE = 13,
    SSH_FXP_MKDIR = 14,
    SSH_FXP_REALPATH = 16,
    SSH_FXP_STAT = 17,
    SSH_FXP_RENAME = 18,
    SSH_FXP_STATUS = 101,
    SSH_FXP_HANDLE = 102,
    SSH_FXP_DATA = 103,
    SSH_FXP_NAME = 104,
    SSH_FXP_ATTRS = 105,
    SSH_FXP_EXTENDED = 200,
    SSH_FXP_EXTENDED_REPLY = 201,
};

enum : quint32 {
    SSH_FXF_READ = 0x01,
    SSH_FXF_WRITE = 0x02,
    SSH_FXF_CREAT = 0x08,
    SSH_FXF_TRUNC = 0x10,
    SSH_FXF_EXCL = 0x20,
};

enum : quint32 {
    SSH_FILEXFER_ATTR_SIZE = 0x01,
    SSH_FILEXFER_ATTR_UIDGID = 0x02,
    SSH_FILEXFER_ATTR_PERMISSIONS = 0x04,
    SSH_FILEXFER_ATTR_ACMODTIME = 0x08,
    SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

// The status codes a server sends that mean something of their own; SSH_FX_EOF ends a read or a
// listing and is no failure where it is expected.
enum : quint32 {
    SSH_FX_OK = 0,
    SSH_FX_EOF = 1,
    SSH_FX_NO_SUCH_FILE = 2,
    SSH_FX_PERMISSION_DENIED = 3,
    SSH_FX_FAILURE = 4,
    SSH_FX_OP_UNSUPPORTED = 8,
};

constexpr quint32 PROTOCOL_VERSION = 3;
// A corrupt length must not make us buffer without end; no reply to our requests comes close.
constexpr quint32 MAX_PACKET = 4 * 1024 * 1024;

void put_u32(QByteArray* out, quint32 value);
void put_u64(QByteArray* out, quint64 value);
void put_string(QByteArray* out, QByteArrayView value);
// The attributes of a file to be made: only its permission bits, when given.
void put_attributes(QByteArray* out, std::optional<quint32> permissions);
// A payload that holds a single string: a path, a handle or an extension's name.
[[nodiscard]] QByteArray path_payload(QByteArrayView path);

// A packet under construction, with room for its payload; finish_packet fills in the length in
// front. The version of SSH_FXP_INIT stands where other requests have their id.
[[nodiscard]] QByteArray start_packet(quint8 type, quint32 id, qsizetype room = 64);
void finish_packet(QByteArray& packet);
// The id of a request begun with start_packet.
[[nodiscard]] quint32 request_id(const QByteArray& packet);

// A reply as it came: the body is what follows the request id (for SSH_FXP_VERSION, which has
// none, id holds the version), and views the bytes it was framed from.
struct Packet {
    quint8 type = 0;
    quint32 id = 0;
    QByteArrayView body;
};

// The first packet of the bytes received: Whole when all of it is there, Partial while more
// must come, Bad when its length cannot be a reply's (and the stream cannot be read on).
struct Frame {
    enum class State { Partial, Whole, Bad };
    State state = State::Partial;
    Packet packet;      // when Whole
    qsizetype size = 0; // when Whole: the bytes it takes, its length field included
};
[[nodiscard]] Frame frame_packet(QByteArrayView received);

// The status code of an SSH_FXP_STATUS body; the message after it is the server's to word and
// is not read.
[[nodiscard]] std::optional<quint32> decode_status(QByteArrayView body);
// Whether the reply is a status with this code.
[[nodiscard]] bool is_status(const Packet& reply, quint32 code);
// The handle of an SSH_FXP_HANDLE body.
[[nodiscard]] std::optional<QByteArray> decode_handle(QByteArrayView body);
// The data of an SSH_FXP_DATA body, viewing the body.
[[nodiscard]] std::optional<QByteArrayView> decode_data(QByteArrayView body);
// The attributes of an SSH_FXP_ATTRS body (the entry's name left empty).
[[nodiscard]] std::optional<SftpEntry> decode_attributes(QByteArrayView body);
// The size an SSH_FXP_ATTRS body states, read no further than the size itself: a reply that
// states none gives no value.
[[nodiscard]] std::optional<quint64> decode_size(QByteArrayView body);
// The entries of an SSH_FXP_NAME body, at most max_entries of them: a reply that holds more
// gives the first ones, the rest unread.
[[nodiscard]] std::optional<QList<SftpEntry>> decode_names(QByteArrayView body,
                                                           qsizetype max_entries);
// The names of the extensions an SSH_FXP_VERSION body offers, up to the first that cannot be
// read.
[[nodiscard]] QList<QByteArray> decode_extensions(QByteArrayView body);

// The reply to OpenSSH's limits@openssh.com; zero means the server sets no limit of its own.
struct Limits {
    quint64 max_packet = 0;
    quint64 max_read = 0;
    quint64 max_write = 0;
    quint64 max_open_handles = 0;
};
[[nodiscard]] std::optional<Limits> decode_limits(QByteArrayView body);

} // namespace sftp
