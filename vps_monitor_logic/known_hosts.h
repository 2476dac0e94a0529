#pragma once

#include <QByteArray>
#include <QString>

// The name under which a server is recorded in known_hosts: "host" on port 22, "[host]:port"
// on any other port.
QString known_hosts_name(const QString& host, int port);

// True when some line of the known_hosts text names the server, by its plain name or by a
// hashed name ("|1|salt|hash"), whatever the rest of the line holds. The SSH layer skips lines
// it cannot parse and then calls such a server unknown; this tells that case apart, so that a
// damaged entry refuses the server instead of being answered with a second one.
bool known_hosts_names_server(const QByteArray& text, const QString& host, int port);

// Appends one entry ("name type base64", with or without its line end) to the known_hosts file
// at `path`, on a line of its own: a last line without a line end gets one first, so that the
// key on it stays whole. A missing file is created readable by its owner only; its folder must
// exist. The file is written and synced in full or left exactly as it was: after a failed write
// (a full disk, a size limit, a failing sync or close) it is cut back to its earlier length, and
// a file this call created is removed again. False, with *error set, when the entry is not
// recorded. Blocks on the disk: never call it on the interface thread.
bool append_known_host(const QString& path, const QByteArray& line, QString* error);
