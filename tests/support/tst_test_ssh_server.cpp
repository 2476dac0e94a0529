// Checks the SSH test server with OpenSSH's own client, so that failures in the program's tests
// can be told apart from failures of the fixture.

#include "test_ssh_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int WAIT_MS = 10000;

char process_state(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray line = stat.readAll();
    const qsizetype at = line.lastIndexOf(')') + 2;
    return at > 1 && at < line.size() ? line[at] : '?';
}

QByteArray process_name(qint64 pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

unsigned file_mode(const QString& path) {
    struct stat info {};
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

template <typename Check> bool wait_until(Check check) {
    QElapsedTimer timer;
    timer.start();
    while (!check()) {
        if (timer.hasExpired(WAIT_MS))
            return false;
        QThread::msleep(20);
    }
    return true;
}

bool port_is_free(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections closed by the server linger in TIME_WAIT; SO_REUSEADDR looks past those, so
    // only a listener left behind makes this fail.
    const bool bound =
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
    close(fd);
    return bound;
}

} // namespace

class TestTestSshServer : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void runs_commands_in_a_clean_home();
    void writes_config_line();
    void home_files_are_shared_with_the_account();
    void session_signals_reach_remote_processes();
    void restart_with_new_host_key();
    void stop_frees_the_port();
    void generate_key_honours_passphrase_data();
    void generate_key_honours_passphrase();

  private:
    QStringList ssh_args(const QString& command) const;
    QByteArray ssh(const QString& command);

    ScopedTestHome home_;
    TestSshServer server_;
};

void TestTestSshServer::initTestCase() {
    QString error;
    QVERIFY2(server_.start(&error), qPrintable(error));
    QVERIFY(server_.is_running());
    QVERIFY(server_.port() > 0);
    QCOMPARE(file_mode(server_.client_key_path()), 0600u);
}

QStringList TestTestSshServer::ssh_args(const QString& command) const {
    return {QStringLiteral("-F"),
            QStringLiteral("/dev/null"),
            QStringLiteral("-i"),
            server_.client_key_path(),
            QStringLiteral("-p"),
            QString::number(server_.port()),
            QStringLiteral("-o"),
            QStringLiteral("BatchMode=yes"),
            QStringLiteral("-o"),
            QStringLiteral("IdentitiesOnly=yes"),
            QStringLiteral("-o"),
            QStringLiteral("StrictHostKeyChecking=no"),
            QStringLiteral("-o"),
            QStringLiteral("UserKnownHostsFile=") + home_.known_hosts_path(),
            QStringLiteral("-o"),
            QStringLiteral("LogLevel=ERROR"),
            QStringLiteral("-o"),
            QStringLiteral("ConnectTimeout=10"),
            server_.user() + QStringLiteral("@127.0.0.1"),
            command};
}

QByteArray TestTestSshServer::ssh(const QString& command) {
    QProcess client;
    client.setStandardInputFile(QProcess::nullDevice());
    client.start(QStringLiteral("ssh"), ssh_args(command));
    if (!client.waitForFinished(WAIT_MS) || client.exitCode() != 0) {
        client.kill();
        client.waitForFinished(WAIT_MS);
        qWarning("ssh %s failed: %s\nsshd log:\n%s", qPrintable(command),
                 client.readAllStandardError().constData(), qPrintable(server_.log()));
        return "<failed>";
    }
    return client.readAllStandardOutput();
}

void TestTestSshServer::runs_commands_in_a_clean_home() {
    const QByteArray expected = "hi\n" + QFile::encodeName(server_.home_dir()) + "\n";
    if (geteuid() != 0) {
        QCOMPARE(ssh(QStringLiteral("echo hi; pwd")), expected);
        return;
    }
    // As root the test account's home starts empty: no skeleton files, nothing left over.
    QCOMPARE(ssh(QStringLiteral("echo hi; pwd; ls -A")), expected);
    QCOMPARE(server_.user(), QStringLiteral("vpsmon-test"));
}

void TestTestSshServer::writes_config_line() {
    QTemporaryDir folder;
    const QString path = server_.write_config(folder.path());
    QCOMPARE(path, folder.filePath(QStringLiteral("vps_config.json")));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()),
             QStringLiteral("{\"host\": \"127.0.0.1\", \"user\": \"%1\", \"key_path\": \"%2\", "
                            "\"port\": %3}")
                 .arg(server_.user(), server_.client_key_path())
                 .arg(server_.port()));
}

void TestTestSshServer::home_files_are_shared_with_the_account() {
    const QString made_remotely = QStringLiteral("vpsmon-fixture-remote.txt");
    const QString put_locally = QStringLiteral("vpsmon-fixture-dir/local.txt");
    QCOMPARE(ssh(QStringLiteral("echo remote > ") + made_remotely), QByteArray());
    QFile remote(QDir(server_.home_dir()).filePath(made_remotely));
    QVERIFY(remote.open(QIODevice::ReadOnly));
    QCOMPARE(remote.readAll(), QByteArray("remote\n"));

    QVERIFY(server_.put_home_file(put_locally, "local\n"));
    QCOMPARE(ssh(QStringLiteral("cat %1 && echo more >> %1 && rm -r %2 vpsmon-fixture-dir")
                     .arg(put_locally, made_remotely)),
             QByteArray("local\n"));
    QVERIFY(!QFile::exists(remote.fileName()));
}

void TestTestSshServer::session_signals_reach_remote_processes() {
    // Sessions of earlier commands take a moment to wind down after their client has gone.
    QVERIFY(wait_until([&] { return server_.session_pids().isEmpty(); }));
    QVERIFY(!server_.stop_sessions());
    QProcess client;
    client.setStandardInputFile(QProcess::nullDevice());
    client.start(QStringLiteral("ssh"), ssh_args(QStringLiteral("sleep 30")));
    qint64 sleeper = 0;
    QVERIFY2(wait_until([&] {
                 for (const qint64 pid : server_.session_pids())
                     if (process_name(pid) == "sleep")
                         sleeper = pid;
                 return sleeper != 0;
             }),
             qPrintable(server_.log()));

    QVERIFY(server_.stop_sessions());
    QVERIFY(wait_until([&] { return process_state(sleeper) == 'T'; }));
    QVERIFY(server_.continue_sessions());
    QVERIFY(wait_until([&] { return process_state(sleeper) == 'S'; }));
    QVERIFY(server_.kill_sessions());
    QVERIFY(client.waitForFinished(WAIT_MS));
    QVERIFY(client.exitCode() != 0);
    QVERIFY(wait_until([&] { return server_.session_pids().isEmpty(); }));
    QVERIFY(server_.is_running());
}

void TestTestSshServer::restart_with_new_host_key() {
    const QString old_key = server_.host_key_line();
    const int old_port = server_.port();
    QVERIFY(old_key.startsWith(QStringLiteral("ssh-ed25519 AAAA")));
    QVERIFY(server_.put_home_file(QStringLiteral("left-over"), "x"));

    QString error;
    QVERIFY2(server_.restart(false, &error), qPrintable(error));
    QCOMPARE(server_.host_key_line(), old_key);
    QVERIFY2(server_.restart(true, &error), qPrintable(error));
    QVERIFY(server_.host_key_line() != old_key);
    QCOMPARE(server_.port(), old_port);

    QFile::remove(home_.known_hosts_path()); // the old key would now be refused
    const QByteArray listing = geteuid() == 0 ? "" : "left-over\n";
    QCOMPARE(ssh(QStringLiteral("ls left-over 2>/dev/null; rm -f left-over")), listing);
}

void TestTestSshServer::stop_frees_the_port() {
    server_.stop();
    QVERIFY(!server_.is_running());
    QVERIFY(server_.session_pids().isEmpty());
    QVERIFY(port_is_free(server_.port()));
}

void TestTestSshServer::generate_key_honours_passphrase_data() {
    QTest::addColumn<QString>("passphrase");
    QTest::newRow("none") << QString();
    QTest::newRow("secret") << QStringLiteral("s3cret words");
}

void TestTestSshServer::generate_key_honours_passphrase() {
    QFETCH(QString, passphrase);
    QTemporaryDir folder;
    const QString key = folder.filePath(QStringLiteral("id_test"));
    QVERIFY(QFile::copy(server_.client_key_path(), key)); // an existing file is replaced
    QVERIFY(TestSshServer::generate_key(key, passphrase));
    QCOMPARE(file_mode(key), 0600u);

    const auto opens_with = [&](const QString& tried) {
        QProcess keygen;
        keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-y"), QStringLiteral("-P"),
                                                    tried, QStringLiteral("-f"), key});
        return keygen.waitForFinished(WAIT_MS) && keygen.exitCode() == 0;
    };
    QVERIFY(opens_with(passphrase));
    if (!passphrase.isEmpty())
        QVERIFY(!opens_with(QString()));
}

QTEST_GUILESS_MAIN(TestTestSshServer)
#include "tst_test_ssh_server.moc"
