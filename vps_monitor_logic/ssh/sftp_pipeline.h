#pragma once

#include "transfer_control.h"

#include <QtGlobal>
#include <cstddef>

// What the pipelined read and write of SftpSession share.
namespace sftp {

// Requests in flight, bounded in count and in bytes: more than the SSH channel's window (about
// 1.2 MiB) keeps the server reading ahead, and the bytes bound what a cancelled or failed read
// leaves on its way.
constexpr size_t MAX_IN_FLIGHT = 64;
constexpr quint64 MAX_BYTES_IN_FLIGHT = 4 * 1024 * 1024;

inline bool is_cancelled(const TransferControl* control) {
    return control != nullptr && control->is_cancelled();
}

} // namespace sftp
