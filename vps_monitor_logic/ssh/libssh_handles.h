#pragma once

// The SSH room's private header, and the only place in the program that includes libssh: every
// other file sees our own types. Included by the files of vps_monitor_logic/ssh/ alone.

#include "ssh/ssh_channel.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h> // ssh_send_keepalive, which serves clients as well
#include <memory>

struct KeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct SessionDeleter {
    void operator()(ssh_session session) const { ssh_free(session); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// libssh's channel behind an SshChannel. Owned by the SshChannel, but freed by its close(), or
// with the session once the connection is closed, so it is no unique_ptr: `raw` is used and
// cleared under the connection's lock.
struct SshChannel::Handle {
    ssh_channel raw = nullptr;
};
