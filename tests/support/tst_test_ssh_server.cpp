// Checks the SSH test server with OpenSSH's own client, so that failures in the program's tests
// can be told apart from failures of the fixture.

#include "test_ssh_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives one shared test server with OpenSSH's ssh and sftp clients and with ssh-keygen, and
// checks both what the clients report and what lands on disk. The small functions below read
// process states from /proc, compare file contents and poll with a bound, since remote processes
// change state and end some time after the call that caused it. The test class starts the server
// once and hands it from test to test, so a later test sees the host key and the stopped state
// that earlier ones left. A snapshot of SFTP processes before each test and a comparison after it
// show whether a session left anything running.
constexpr int WAIT_MS = 10000;
// How long an sftp client that the proxy leaves waiting runs before it is stopped; what the tests
// then check holds however long it would have waited.
constexpr int STALL_MS = 3000;

// The state letter follows the last ')' and a space: in "412 (sleep) S 400" the parenthesis is at
// 10, so the letter is read at 12. Without a ')' the index comes out as 1 and is rejected. A
// process that is gone gives '?', which equals none of the states the tests wait for.
char process_state(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray line = stat.readAll();
    const qsizetype at = line.lastIndexOf(')') + 2;
    return at > 1 && at < line.size() ? line[at] : '?';
}

// Empty when the process has ended in the meantime, so callers may pass pids from a listing that
// is already out of date. The kernel ends the name with a newline, hence the trimming.
QByteArray process_name(qint64 pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

// Drops the file type and keeps the permission bits, so a regular file's 0100600 becomes 0600. A
// file that cannot be examined gives 0, which fails a comparison with 0600.
unsigned file_mode(const QString& path) {
    struct stat info {};
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Tests the condition before the clock, so one that already holds returns without sleeping, and
// one that turns true during the last sleep still counts. The check runs at least once; whatever
// it stores through its captures is from the latest try, which callers use in their failure
// messages.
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

// Running proxies and the sftp-servers behind them (/proc's comm cuts names to 15 characters).
QSet<qint64> sftp_processes() {
    QSet<qint64> found;
    // The listing also holds ".", ".." and named folders of /proc; they fail the number conversion
    // below and get an empty name, which matches neither program.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        const QByteArray name = number ? process_name(pid) : QByteArray();
        // A zombie has already ended and only waits for its parent to collect it, so it does not
        // count as left running.
        if ((name == "sftp-server" || name == "vps-monitor-hos") && process_state(pid) != 'Z')
            found.insert(pid);
    }
    return found;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Varied content
// matters: zeros or blocks written at the wrong offset would not show in a uniform file. The array
// may start uninitialized because the loop sets each byte.
QByteArray random_bytes(qsizetype size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = static_cast<char>(random.bounded(256));
    return bytes;
}

// A missing or unreadable file looks the same as an empty one. The tests of broken transfers
// accept that, as an empty result is also a valid start of the content.
QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed on return, so a client process started afterwards reads the whole content.
// Truncating keeps the tail of a longer old file from surviving.
bool write_file(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// A shorter start of the whole: what a transfer that broke off leaves behind.
bool cut_short(const QByteArray& part, const QByteArray& whole) {
    // The size must be strictly smaller: a complete copy is not cut short and makes the check
    // fail, while an empty part passes for any content that is not empty.
    return part.size() < whole.size() && whole.startsWith(part);
}

// The defaults describe a run that never reached a normal exit: exit_code stays -1 after a crash,
// after a stop at the bound, or when the batch file could not be written, and succeeded() is then
// false.
struct SftpRun {
    bool stopped = false; // still waiting at its bound
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
    bool succeeded() const { return !stopped && exit_code == 0; }
};

// Tries to become the listener itself. On Linux two sockets with SO_REUSEADDR can both bind a port
// as long as neither listens, so listen() must succeed as well. A failed socket() makes bind()
// fail and reports the port as taken.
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

// Qt Test runs the slots in the order of their declaration, and that order matters here: tests
// that connect must stand before stop_frees_the_port(), which leaves the server down. The key
// tests may follow it, as they need only the client key file.
class TestTestSshServer : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void runs_commands_in_a_clean_home();
    void writes_config_line();
    void home_files_are_shared_with_the_account();
    void session_signals_reach_remote_processes();
    void restart_with_new_host_key();
    void hostile_sftp_passes_through();
    void hostile_sftp_spoils_downloads_data();
    void hostile_sftp_spoils_downloads();
    void hostile_sftp_silent_never_starts();
    void hostile_sftp_cuts_an_upload();
    void hostile_sftp_duplicate_close_keeps_the_session();
    void stop_frees_the_port();
    void generate_key_honours_passphrase_data();
    void generate_key_honours_passphrase();

  private:
    QStringList ssh_args(const QString& command) const;
    QByteArray ssh(const QString& command);
    // Runs OpenSSH's sftp with the batch in folder (where local paths lead), stopped at bound_ms.
    SftpRun sftp(const QString& folder, const QString& batch, int bound_ms = WAIT_MS);

    // Declared before server_, so HOME points at the temporary folder before the server object is
    // built and until after it is destroyed.
    ScopedTestHome home_;
    TestSshServer server_;
    // Pids of SFTP processes that ran before the current test; cleanup() subtracts them, so those
    // of other programs on the machine are not blamed on the test.
    QSet<qint64> sftp_before_;
};

void TestTestSshServer::initTestCase() {
    // The other tests do not use SFTP, so one server serves them all.
    server_.set_hostile_sftp(true);
    // Accepted only after set_hostile_sftp(true). The empty mode passes everything through, so the
    // server starts out behaving normally.
    QVERIFY(server_.set_sftp_mode(QString()));
    QString error;
    QVERIFY2(server_.start(&error), qPrintable(error));
    QVERIFY(server_.is_running());
    QVERIFY(server_.port() > 0);
    // OpenSSH's client refuses a private key that others may read, so wrong permissions would
    // otherwise show up as puzzling login failures in each later test.
    QCOMPARE(file_mode(server_.client_key_path()), 0600u);
}

// Runs before each test and, for the data-driven ones, before each row, so every row is compared
// with its own snapshot.
void TestTestSshServer::init() {
    sftp_before_ = sftp_processes();
}

// Whichever way a session ended, neither the proxy nor sftp-server stays behind it.
void TestTestSshServer::cleanup() {
    // Runs after failed tests too, so a hostile mode never leaks into the next test. It must also
    // succeed after stop_frees_the_port(), when no server is running.
    QVERIFY(server_.set_sftp_mode(QString()));
    QSet<qint64> left;
    QVERIFY2(wait_until([&] {
                 left = sftp_processes() - sftp_before_;
                 return left.isEmpty();
             }),
             qPrintable(QStringLiteral("left running: %1").arg(left.size())));
}

// Shuts out the developer's own setup: no configuration file, no extra keys from an agent, no
// prompts that would hang the test. The known_hosts file is named outright because OpenSSH looks
// up the home folder in the account database and ignores HOME.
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

// Gives the command's standard output, or "<failed>" on a time-out or a non-zero exit. That marker
// equals no output the tests expect, so the caller's comparison fails, and the warning adds the
// client's errors and the server's log.
QByteArray TestTestSshServer::ssh(const QString& command) {
    QProcess client;
    client.setStandardInputFile(QProcess::nullDevice());
    client.start(QStringLiteral("ssh"), ssh_args(command));
    if (!client.waitForFinished(WAIT_MS) || client.exitCode() != 0) {
        // Also reached when the client has already exited with an error; killing and waiting then
        // do nothing.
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
    // An ordinary user's real home may hold any files, so its listing is left out. As root the
    // listing must add nothing, which is why the same expected text serves both cases.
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
    // Compares the whole text, so spacing and key order count too, and the port must be a number
    // without quotes.
    QCOMPARE(QString::fromUtf8(file.readAll()),
             QStringLiteral("{\"host\": \"127.0.0.1\", \"user\": \"%1\", \"key_path\": \"%2\", "
                            "\"port\": %3}")
                 .arg(server_.user(), server_.client_key_path())
                 .arg(server_.port()));
}

void TestTestSshServer::home_files_are_shared_with_the_account() {
    const QString made_remotely = QStringLiteral("vpsmon-fixture-remote.txt");
    const QString put_locally = QStringLiteral("vpsmon-fixture-dir/local.txt");
    // The redirected echo prints nothing, so an empty result means success here; a failure would
    // give "<failed>".
    QCOMPARE(ssh(QStringLiteral("echo remote > ") + made_remotely), QByteArray());
    QFile remote(QDir(server_.home_dir()).filePath(made_remotely));
    QVERIFY(remote.open(QIODevice::ReadOnly));
    QCOMPARE(remote.readAll(), QByteArray("remote\n"));

    QVERIFY(server_.put_home_file(put_locally, "local\n"));
    // Each step needs more rights than the one before: reading the file, appending to it, then
    // deleting it with its folder. Through && the first refusal makes the exit code non-zero, so
    // wrong ownership cannot go unnoticed.
    QCOMPARE(ssh(QStringLiteral("cat %1 && echo more >> %1 && rm -r %2 vpsmon-fixture-dir")
                     .arg(put_locally, made_remotely)),
             QByteArray("local\n"));
    QVERIFY(!QFile::exists(remote.fileName()));
}

void TestTestSshServer::session_signals_reach_remote_processes() {
    // Sessions of earlier commands take a moment to wind down after their client has gone.
    QVERIFY(wait_until([&] { return server_.session_pids().isEmpty(); }));
    // With no session open there is nothing to signal; true here would mean that the listening
    // sshd was counted as a session.
    QVERIFY(!server_.stop_sessions());
    QProcess client;
    client.setStandardInputFile(QProcess::nullDevice());
    client.start(QStringLiteral("ssh"), ssh_args(QStringLiteral("sleep 30")));
    qint64 sleeper = 0;
    QVERIFY2(wait_until([&] {
                 // Searched by name, as the session also holds sshd processes and possibly a
                 // shell, and the command appears only some time after the client starts.
                 for (const qint64 pid : server_.session_pids())
                     if (process_name(pid) == "sleep")
                         sleeper = pid;
                 return sleeper != 0;
             }),
             qPrintable(server_.log()));

    QVERIFY(server_.stop_sessions());
    // A signal is sent before its effect can be seen, so the state is polled: 'T' is stopped, and
    // 'S' below is the sleep command waiting again.
    QVERIFY(wait_until([&] { return process_state(sleeper) == 'T'; }));
    QVERIFY(server_.continue_sessions());
    QVERIFY(wait_until([&] { return process_state(sleeper) == 'S'; }));
    QVERIFY(server_.kill_sessions());
    QVERIFY(client.waitForFinished(WAIT_MS));
    // The client lost its connection instead of seeing the command end, so it must report an
    // error. The last check shows that the listener survived the killing of its sessions.
    QVERIFY(client.exitCode() != 0);
    QVERIFY(wait_until([&] { return server_.session_pids().isEmpty(); }));
    QVERIFY(server_.is_running());
}

void TestTestSshServer::restart_with_new_host_key() {
    const QString old_key = server_.host_key_line();
    const int old_port = server_.port();
    QVERIFY(old_key.startsWith(QStringLiteral("ssh-ed25519 AAAA")));
    // Left in the home to show what a restart does to it; the listing at the end of this test
    // looks for it.
    QVERIFY(server_.put_home_file(QStringLiteral("left-over"), "x"));

    QString error;
    QVERIFY2(server_.restart(false, &error), qPrintable(error));
    QCOMPARE(server_.host_key_line(), old_key);
    QVERIFY2(server_.restart(true, &error), qPrintable(error));
    QVERIFY(server_.host_key_line() != old_key);
    QCOMPARE(server_.port(), old_port);

    QFile::remove(home_.known_hosts_path()); // the old key would now be refused
    // Each start empties the test account's home, so as root the file is gone; the current user's
    // own home must keep it.
    const QByteArray listing = geteuid() == 0 ? "" : "left-over\n";
    // The final rm -f succeeds whether or not the file exists, so a failing ls does not turn the
    // result into "<failed>". It also clears the file from a real home.
    QCOMPARE(ssh(QStringLiteral("ls left-over 2>/dev/null; rm -f left-over")), listing);
}

// The folder must exist and receives a file named "batch". With -b the client echoes each command
// as "sftp> ..." to its output and ends at the first one that fails; tests use that echo to tell
// which commands were reached.
SftpRun TestTestSshServer::sftp(const QString& folder, const QString& batch, int bound_ms) {
    const QString batch_file = QDir(folder).filePath(QStringLiteral("batch"));
    if (!write_file(batch_file, batch.toUtf8()))
        return {};
    QProcess client;
    client.setWorkingDirectory(folder);
    client.setStandardInputFile(QProcess::nullDevice());
    client.start(QStringLiteral("sftp"),
                 {QStringLiteral("-b"), batch_file, QStringLiteral("-F"),
                  QStringLiteral("/dev/null"), QStringLiteral("-i"), server_.client_key_path(),
                  QStringLiteral("-P"), QString::number(server_.port()), QStringLiteral("-o"),
                  QStringLiteral("IdentitiesOnly=yes"), QStringLiteral("-o"),
                  QStringLiteral("StrictHostKeyChecking=no"), QStringLiteral("-o"),
                  QStringLiteral("UserKnownHostsFile=/dev/null"), QStringLiteral("-o"),
                  QStringLiteral("LogLevel=ERROR"), QStringLiteral("-o"),
                  QStringLiteral("ConnectTimeout=10"),
                  server_.user() + QStringLiteral("@127.0.0.1")});
    SftpRun run;
    // Reaching the bound is an expected outcome for some modes, so it is recorded in the result
    // and not treated as a failure here.
    if (!client.waitForFinished(bound_ms)) {
        run.stopped = true;
        client.terminate(); // sftp takes its ssh along on SIGTERM
        if (!client.waitForFinished(WAIT_MS)) {
            client.kill();
            client.waitForFinished(WAIT_MS);
        }
    } else if (client.exitStatus() == QProcess::NormalExit) {
        run.exit_code = client.exitCode();
    }
    run.out = client.readAllStandardOutput();
    run.err = client.readAllStandardError();
    return run;
}

// After the restart above as well: the server keeps its proxy.
void TestTestSshServer::hostile_sftp_passes_through() {
    // More than the 255 KiB (261120 bytes) that the client writes at a time, so the upload takes
    // at least two writes, such as 261120 and 38880 bytes, and the proxy has to pass on a
    // sequence.
    const QByteArray content = random_bytes(300000, 1);
    QVERIFY(server_.put_home_file(QStringLiteral("pass/remote.bin"), content));
    QTemporaryDir local;
    QVERIFY(write_file(local.filePath(QStringLiteral("local.bin")), content));
    const SftpRun run = sftp(local.path(), QStringLiteral("get pass/remote.bin got.bin\n"
                                                          "put local.bin pass/put.bin\n"
                                                          "ls pass\n"));
    QVERIFY2(run.succeeded(), run.err.constData());
    QCOMPARE(read_file(local.filePath(QStringLiteral("got.bin"))), content);
    QCOMPARE(read_file(QDir(server_.home_dir()).filePath(QStringLiteral("pass/put.bin"))), content);
    QVERIFY2(run.out.contains("remote.bin") && run.out.contains("put.bin"), run.out.constData());
}

void TestTestSshServer::hostile_sftp_spoils_downloads_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("zero-data") << QStringLiteral("zero-data");
    QTest::newRow("short-then-zero") << QStringLiteral("short-then-zero");
}

// OpenSSH's client asks again for what it did not get and so waits for ever; whatever it wrote
// by then is only a start of the file.
void TestTestSshServer::hostile_sftp_spoils_downloads() {
    QFETCH(QString, mode);
    const QByteArray content = random_bytes(300000, 2);
    QVERIFY(server_.put_home_file(QStringLiteral("remote.bin"), content));
    // Set before the client starts, because the proxy reads its mode once, when its channel opens.
    QVERIFY(server_.set_sftp_mode(mode));
    QTemporaryDir local;
    const SftpRun run = sftp(local.path(), QStringLiteral("get remote.bin got.bin\n"), STALL_MS);
    // Holds both for a client stopped while waiting and for one that gave up with an error by
    // itself.
    QVERIFY(!run.succeeded());
    const QByteArray got = read_file(local.filePath(QStringLiteral("got.bin")));
    QVERIFY2(cut_short(got, content), qPrintable(QString::number(got.size())));
}

void TestTestSshServer::hostile_sftp_silent_never_starts() {
    QVERIFY(server_.set_sftp_mode(QStringLiteral("silent")));
    QTemporaryDir local;
    const SftpRun run = sftp(local.path(), QStringLiteral("ls\n"), STALL_MS);
    QVERIFY(!run.succeeded());
    // The client echoes a command only once the SFTP session is set up, so the missing prompt
    // shows that it never got that far.
    QVERIFY2(!run.out.contains("sftp>"), run.out.constData()); // no command of the batch ran
    QVERIFY(server_.is_running());
}

void TestTestSshServer::hostile_sftp_cuts_an_upload() {
    // OpenSSH's client writes up to 255 KiB at a time: this takes several writes.
    const QByteArray content = random_bytes(1024 * 1024, 3);
    QTemporaryDir local;
    QVERIFY(write_file(local.filePath(QStringLiteral("local.bin")), content));
    QVERIFY(server_.set_sftp_mode(QStringLiteral("exit-after-writes:1")));
    const SftpRun run = sftp(local.path(), QStringLiteral("put local.bin cut.bin\nls\n"));
    // Here the connection really ends, so the client must notice and exit by itself within the
    // bound, without reaching the ls.
    QVERIFY(!run.stopped);
    QVERIFY(run.exit_code != 0);
    QVERIFY2(!run.out.contains("sftp> ls"), run.out.constData());
    const QByteArray landed =
        read_file(QDir(server_.home_dir()).filePath(QStringLiteral("cut.bin")));
    QVERIFY2(cut_short(landed, content), qPrintable(QString::number(landed.size())));
}

// OpenSSH's client meets the second reply to its CLOSE in the next command and calls it a
// mismatched reply: the session is still there to run that command.
void TestTestSshServer::hostile_sftp_duplicate_close_keeps_the_session() {
    const QByteArray content = random_bytes(50000, 4);
    QVERIFY(server_.put_home_file(QStringLiteral("remote.bin"), content));
    QVERIFY(server_.set_sftp_mode(QStringLiteral("duplicate-close")));
    QTemporaryDir local;
    // The ls is essential: the surplus reply is read only when another command waits for its own
    // answer.
    const SftpRun run = sftp(local.path(), QStringLiteral("get remote.bin got.bin\nls\n"));
    QVERIFY(!run.stopped);
    QCOMPARE(read_file(local.filePath(QStringLiteral("got.bin"))), content);
    QVERIFY2(run.out.contains("sftp> ls"), run.out.constData());
    QVERIFY2(run.err.contains("ID mismatch"), run.err.constData());
}

void TestTestSshServer::stop_frees_the_port() {
    server_.stop();
    QVERIFY(!server_.is_running());
    QVERIFY(server_.session_pids().isEmpty());
    // Asks for the port after the stop, so port() must keep its value while the server is down.
    QVERIFY(port_is_free(server_.port()));
}

void TestTestSshServer::generate_key_honours_passphrase_data() {
    QTest::addColumn<QString>("passphrase");
    QTest::newRow("none") << QString();
    // The space shows that the passphrase reaches ssh-keygen as one argument.
    QTest::newRow("secret") << QStringLiteral("s3cret words");
}

void TestTestSshServer::generate_key_honours_passphrase() {
    QFETCH(QString, passphrase);
    QTemporaryDir folder;
    const QString key = folder.filePath(QStringLiteral("id_test"));
    QVERIFY(QFile::copy(server_.client_key_path(), key)); // an existing file is replaced
    QVERIFY(TestSshServer::generate_key(key, passphrase));
    QCOMPARE(file_mode(key), 0600u);

    // With -y ssh-keygen derives the public key from the private one, which works only with the
    // right passphrase; -P supplies it, so no prompt appears and a wrong one ends in a non-zero
    // exit code.
    const auto opens_with = [&](const QString& tried) {
        QProcess keygen;
        keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-y"), QStringLiteral("-P"),
                                                    tried, QStringLiteral("-f"), key});
        return keygen.waitForFinished(WAIT_MS) && keygen.exitCode() == 0;
    };
    QVERIFY(opens_with(passphrase));
    // Opening without a passphrase can be expected to fail only for a key that has one.
    if (!passphrase.isEmpty())
        QVERIFY(!opens_with(QString()));
}

// Creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestTestSshServer)
#include "tst_test_ssh_server.moc"
