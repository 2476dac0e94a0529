#pragma once

#include "sftp_session.h"

#include <QList>
#include <QStringList>

// One row of a remote folder as the storage tab shows it: name, "DIR" or "FILE", size text
// and the access time as local "YYYY-MM-DD HH:MM".
using ListingRow = QStringList;

// Size in KiB to one decimal, "1.5 KB"; the unit is always KB.
QString size_text(quint64 bytes);
// Seconds since the epoch in this machine's time zone, "2026-04-14 10:39".
QString date_text(qint64 seconds);
// Rows for the entries, without the folder itself and its parent: folders first, then files,
// each group ordered by the names' character codes (upper case before lower case).
QList<ListingRow> listing_rows(const QList<SftpEntry>& entries);
