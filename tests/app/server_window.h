#pragma once

#include "test_ssh_server.h"
#include "vps_monitor_app.h"
#include "worker.h"

#include <QLabel>
#include <QTest>
#include <memory>

// The main window on the test server, as the tests against a real server open it.

// What the header says once a session is up.
inline const QString CONNECTED = QStringLiteral("STATION: CONNECTED");
// A connection to the loopback server, shell included, is made well within this.
inline constexpr int CONNECT_TIMEOUT_MS = 20000;

inline ConnectionConfig server_config(const TestSshServer& server) {
    return {server.host(), server.user(), server.client_key_path(), server.port()};
}

// The window for the config, shown; its first connection attempt is already under way. A poll
// pause above 0 replaces the window's own before the first poll.
inline std::unique_ptr<VPSMonitorApp> show_window(const ConnectionConfig& config, int poll_ms = 0) {
    auto window = std::make_unique<VPSMonitorApp>(config);
    if (poll_ms > 0)
        window->worker->interval = poll_ms;
    window->show();
    return window;
}

// Waits until the header says CONNECTED; false, with the header's text as a warning, when it does
// not within CONNECT_TIMEOUT_MS.
inline bool wait_connected(const VPSMonitorApp& window) {
    if (QTest::qWaitFor([&window] { return window.status_l->text() == CONNECTED; },
                        CONNECT_TIMEOUT_MS))
        return true;
    qWarning("the window did not connect; its header says: %s",
             qPrintable(window.status_l->text()));
    return false;
}

// Opens the window on the test server and waits until it is on screen and connected.
inline bool open_connected(std::unique_ptr<VPSMonitorApp>& window, const TestSshServer& server,
                           int poll_ms = 0) {
    window = show_window(server_config(server), poll_ms);
    return QTest::qWaitForWindowExposed(window.get()) && wait_connected(*window);
}
