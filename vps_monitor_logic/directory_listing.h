#pragma once

#include "ssh/sftp_session.h"

#include <QList>
#include <QStringList>

// One row of a remote folder as the storage tab shows it: name, "DIR" or "FILE", size text
// and the access time as local "YYYY-MM-DD HH:MM". The name is the server's bytes through
// decode_utf8_exact, so that it names the same entry when it goes back to the server.
using ListingRow = QStringList;

// Size in KiB to one decimal, rounded as printf rounds, "1.5 KB"; the unit is always KB. A size
// of 2^63 bytes or more, which no file has, is "?".
QString size_text(quint64 bytes);
// Seconds since the epoch in this machine's time zone, "2026-04-14 10:39".
QString date_text(qint64 seconds);
// Rows for the entries, without the folder itself, its parent, and names that are empty or hold
// a "/": folders first, then files, each group ordered by the names' bytes (for UTF-8, the
// character codes: upper case before lower case).
QList<ListingRow> listing_rows(const QList<SftpEntry>& entries);
