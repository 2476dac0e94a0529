#pragma once

#include "ssh/ssh_connection.h"

#include <QString>
#include <memory>

struct SshConnectionState;

// The one-shot set-up of a connection: process-wide libssh settings, the session's options and
// ciphers, the key file, the handshake with its host-key check and the login, all within
// params.connect_timeout and ended at once by abort (see SshConnection::open). Returns the
// connection's state, ready for its users, or null with *error set.
[[nodiscard]] std::shared_ptr<SshConnectionState>
establish_connection(const SshParams& params, QString* error, ConnectAbort* abort);
