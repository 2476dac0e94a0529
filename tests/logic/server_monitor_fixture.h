#pragma once

#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

// A real OpenSSH server on the loopback interface, a fresh HOME, and one monitor connected to it
// for the whole test case. A test class takes it as a base beside QObject and calls its steps
// from initTestCase(), init() and cleanup().
class ServerMonitorFixture {
  protected:
    // For initTestCase(): starts the server and connects the monitor.
    void start_and_connect() {
        start_server();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(monitor_->connect().first);
    }
    // Starts the server and makes the monitor, not yet connected.
    void start_server() {
        home_ = std::make_unique<ScopedTestHome>();
        QString error;
        QVERIFY2(server_.start(&error), qPrintable(error));
        monitor_ = std::make_unique<VPSMonitor>(server_.host(), server_.user(),
                                                server_.client_key_path(), server_.port());
    }
    // For init(): connects again when the test before left the connection closed or broken.
    void connect_again_if_lost() {
        if (!monitor_->has_client() || monitor_->connection_lost())
            QVERIFY(monitor_->connect().first);
    }
    // For cleanup(): the end of the server's log, when the test failed.
    void warn_with_server_log() const {
        if (QTest::currentTestFailed())
            qWarning("sshd log:\n%s", qPrintable(server_.log().right(3000)));
    }

    QString on_server(const QString& relative) const {
        return QDir(server_.home_dir()).filePath(relative);
    }
    // Runs a command as the login account, for setting up and checking the server's side.
    QString run(const QString& command) {
        return monitor_->execute(command).value_or(QStringLiteral("<failed>"));
    }

    TestSshServer server_;
    std::unique_ptr<ScopedTestHome> home_;
    std::unique_ptr<VPSMonitor> monitor_;
    // A local folder for the files the transfers read and write.
    QTemporaryDir local_;
};
