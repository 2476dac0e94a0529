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
