#pragma once

#include "vps_monitor_app.h"

#include <QTemporaryDir>

// A window that never reaches the network: its key file does not exist, so every connection
// attempt ends at once without a packet sent.
struct OfflineWindow {
    QTemporaryDir dir;
    VPSMonitorApp window{ConnectionConfig{QStringLiteral("127.0.0.1"), QStringLiteral("root"),
                                          dir.filePath(QStringLiteral("no_such_key")), 1}};
};
