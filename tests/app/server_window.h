#pragma once

#include "dialog_seam.h"
#include "test_ssh_server.h"
#include "vps_monitor_app.h"
#include "window_parts.h"
#include "worker.h"

#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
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
    if (QTest::qWaitFor([&window] { return part<QLabel>(window, "status_l")->text() == CONNECTED; },
                        CONNECT_TIMEOUT_MS))
        return true;
    qWarning("the window did not connect; its header says: %s",
             qPrintable(part<QLabel>(window, "status_l")->text()));
    return false;
}

// Opens the window on the test server and waits until it is on screen and connected.
inline bool open_connected(std::unique_ptr<VPSMonitorApp>& window, const TestSshServer& server,
                           int poll_ms = 0) {
    window = show_window(server_config(server), poll_ms);
    return QTest::qWaitForWindowExposed(window.get()) && wait_connected(*window);
}

// The parts a window test against the test server keeps: the server for the whole test case, and
// for each test a fresh HOME (its known_hosts starts empty and the real one is never touched), a
// local folder, scripted answers to the window's questions and the window itself. A test class
// takes it as a base beside QObject and calls its steps from initTestCase(), init() and
// cleanup().
class ServerWindowFixture {
  protected:
    explicit ServerWindowFixture(TestSshServer::Account account = TestSshServer::Account::Standard)
        : server_(account) {}

    // For initTestCase().
    void start_server() {
        QString error;
        QVERIFY2(server_.start(&error), qPrintable(error));
    }
    // For init(): a server that a test stopped runs again.
    void begin_test() {
        home_ = std::make_unique<ScopedTestHome>();
        dialogs_ = std::make_unique<ScriptedDialogs>();
        local_ = std::make_unique<QTemporaryDir>();
        if (!server_.is_running()) {
            QString error;
            QVERIFY2(server_.restart(false, &error), qPrintable(error));
        }
    }
    // For cleanup(): the server's log when the test failed; then the window closes before what
    // it used goes.
    void end_test() {
        if (QTest::currentTestFailed())
            qWarning("sshd log:\n%s", qPrintable(server_.log().right(4000)));
        server_.continue_sessions();
        window_.reset();
        dialogs_.reset();
        local_.reset();
        home_.reset();
    }

    ConnectionConfig config() const { return server_config(server_); }
    QString on_server(const QString& relative) const {
        return QDir(server_.home_dir()).filePath(relative);
    }

    TestSshServer server_;
    std::unique_ptr<ScopedTestHome> home_;
    std::unique_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<QTemporaryDir> local_;
    std::unique_ptr<VPSMonitorApp> window_;
};
