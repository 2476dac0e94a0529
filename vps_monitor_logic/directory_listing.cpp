#include "directory_listing.h"

#include "decimal_text.h"
#include "utf8_text.h"

#include <QDateTime>
#include <algorithm>

namespace {

// An attribute the server did not send shows as a dash.
const QString NOT_SENT = QStringLiteral("-");

// The folder itself, its parent, and names that no entry of a folder can have: an action on
// such a row would join it to the folder's path and reach outside the folder.
bool listed(const QByteArray& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
}

} // namespace

QString size_text(quint64 bytes) {
    // A double holds every size up to 2^53 exactly; larger ones are worked out in integers, so
    // that no digit is made up. No file is 2^63 bytes or more (qint64 ends there): such a size
    // is a server's error and shows as unknown.
    constexpr quint64 EXACT_IN_DOUBLE = quint64(1) << 53;
    constexpr quint64 NO_FILE_SIZE = quint64(1) << 63;
    if (bytes >= NO_FILE_SIZE)
        return QStringLiteral("?");
    if (bytes <= EXACT_IN_DOUBLE)
        return fixed_decimals(static_cast<double>(bytes) / 1024.0, 1) + QStringLiteral(" KB");
    // Tenths of a KiB, the remainder rounded half to even as printf rounds an exact value.
    const quint64 tenths = bytes / 1024 * 10 + bytes % 1024 * 10 / 1024;
    const quint64 rest = bytes % 1024 * 10 % 1024;
    const bool up = rest > 512 || (rest == 512 && tenths % 2 == 1);
    const quint64 rounded = tenths + (up ? 1 : 0);
    return QString::number(rounded / 10) + QLatin1Char('.') + QString::number(rounded % 10) +
           QStringLiteral(" KB");
}

QString date_text(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(
        QStringLiteral("yyyy-MM-dd HH:mm"));
}

QList<ListingRow> listing_rows(const QList<SftpEntry>& entries) {
    struct Keyed {
        bool is_dir;
        QByteArray name_bytes; // valid UTF-8 compares like the code points it encodes
        ListingRow row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(static_cast<size_t>(entries.size()));
    for (const SftpEntry& entry : entries) {
        if (!listed(entry.name))
            continue;
        // Sockets (0140000) and block devices (0060000) carry the folder's bit too: the whole type
        // field is compared.
        const bool is_dir = entry.has_type(sftp::DIRECTORY_TYPE);
        // The name as the server sent it, byte for byte: it names the entry in every operation.
        const QString name = decode_utf8_exact(entry.name);
        QString size = NOT_SENT;
        if (!is_dir && entry.size)
            size = size_text(*entry.size);
        const QString date = entry.access_time ? date_text(*entry.access_time) : NOT_SENT;
        keyed.push_back(
            {is_dir,
             entry.name,
             {name, is_dir ? QStringLiteral("DIR") : QStringLiteral("FILE"), size, date}});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.is_dir != b.is_dir)
            return a.is_dir;
        return a.name_bytes < b.name_bytes;
    });
    QList<ListingRow> rows;
    rows.reserve(static_cast<qsizetype>(keyed.size()));
    for (Keyed& item : keyed)
        rows.append(std::move(item.row));
    return rows;
}
