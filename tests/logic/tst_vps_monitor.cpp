/*
 * Exercises VPSMonitor from end to end: connecting, recording host keys, running commands, opening
 * a shell, polling statistics and losing the link. One test server is shared by the whole run,
 * while each test and data row gets its own home folder, so a host key recorded by one does not
 * reach the next. Tests may stop, rekey or freeze the server, and rely on init() and cleanup() to
 * make it usable again. Most tests build a monitor, call connect(), then check both the returned
 * values and what was left on disk.
 */
#include "file_size_limit.h"
#include "ssh/ssh_connection.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

// The monitor's connection operations against a real OpenSSH server on loopback.
class TestVpsMonitor : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void missing_details_data();
    void missing_details();
    void key_not_found();
    void connects_and_records_unknown_host();
    void host_key_that_cannot_be_recorded_is_reported();
    void host_key_is_recorded_whole_or_not_at_all_data();
    void host_key_is_recorded_whole_or_not_at_all();
    void known_host_is_accepted_without_change();
    void changed_host_key_is_refused();
    void unreadable_entry_is_refused();
    void ssh_layer_failures_data();
    void ssh_layer_failures();
    void execute_returns_standard_output_data();
    void execute_returns_standard_output();
    void execute_without_connection();
    void large_output_arrives_whole();
    void second_connect_replaces_first();
    void disconnect_with_nothing_open();
    void shell_round_trip();
    void polls_follow_the_cadence_across_reconnects();
    void killed_session_is_noticed();
    void silent_server_releases_waiting_calls();

  private:
    VPSMonitor make_monitor(const QString& key_path = QString()) const;
    QByteArray known_hosts() const;

    TestSshServer server_;
    // Held by pointer so that cleanup() can destroy one home before init() builds the next.
    std::unique_ptr<ScopedTestHome> home_;
    // Lives as long as the test object, so files made here outlast a single test or data row.
    QTemporaryDir scratch_;
};

// Qt runs this once, before the first test; a failure here keeps the tests from running at all.
void TestVpsMonitor::initTestCase() {
    QString error;
    QVERIFY2(server_.start(&error), qPrintable(error));
}

// Qt runs this before each test function and each data row. The restart matters after the "closed
// port" row, which leaves the server stopped.
void TestVpsMonitor::init() {
    home_ = std::make_unique<ScopedTestHome>();
    if (!server_.is_running()) {
        QString error;
        QVERIFY2(server_.restart(false, &error), qPrintable(error));
    }
}

// Runs after failed tests too. Sessions are resumed first because a failed check returns early,
// which could leave them frozen for the next test.
void TestVpsMonitor::cleanup() {
    server_.continue_sessions();
    if (QTest::currentTestFailed())
        qWarning("sshd log:\n%s", qPrintable(server_.log().right(4000)));
    home_.reset();
}

// An empty key path selects the key the server accepts, so a test that needs a truly empty path
// has to construct its own monitor.
VPSMonitor TestVpsMonitor::make_monitor(const QString& key_path) const {
    return VPSMonitor(server_.host(), server_.user(),
                      key_path.isEmpty() ? server_.client_key_path() : key_path, server_.port());
}

// A file that cannot be opened reads as empty, so a test that must prove the file is absent checks
// for it directly.
QByteArray TestVpsMonitor::known_hosts() const {
    QFile file(home_->known_hosts_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestVpsMonitor::missing_details_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("key");
    // A null string, unlike the empty ones below, becomes a host of std::nullopt in the test.
    QTest::newRow("no host") << QString() << "u"
                             << "/k";
    QTest::newRow("empty user") << "h"
                                << ""
                                << "/k";
    QTest::newRow("empty key path") << "h"
                                    << "u"
                                    << "";
}

void TestVpsMonitor::missing_details() {
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, key);
    VPSMonitor monitor(host.isNull() ? std::nullopt : std::optional(host), user, key, 22);
    // The second attempt shows that a refused connect() leaves nothing behind that changes the
    // answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto [ok, message] = monitor.connect();
        QVERIFY(!ok);
        QCOMPARE(message, QStringLiteral("Missing connection details."));
    }
    QVERIFY(!monitor.has_client());
}

void TestVpsMonitor::key_not_found() {
    // The "absent" folder does not exist, yet the message must show the path with "absent/.."
    // folded away, so the cleaning cannot depend on the file system.
    const QString key = scratch_.filePath(QStringLiteral("absent/../no_such_key"));
    VPSMonitor monitor(server_.host(), server_.user(), key, server_.port());
    const auto [ok, message] = monitor.connect();
    QVERIFY(!ok);
    QCOMPARE(message,
             QStringLiteral("Key not found: ") + scratch_.filePath(QStringLiteral("no_such_key")));
    // The missing key ends the attempt before a host key is recorded.
    QVERIFY(!QFile::exists(home_->known_hosts_path()));
}

// An unknown host is accepted and its key recorded. For the folder, the mask 0x0077 picks out Qt's
// group and other bits, so owner-only permissions leave an empty set.
void TestVpsMonitor::connects_and_records_unknown_host() {
    VPSMonitor monitor = make_monitor();
    const auto [ok, message] = monitor.connect();
    QVERIFY2(ok, qPrintable(message));
    QCOMPARE(message, QStringLiteral("Connected"));
    QVERIFY(monitor.has_client());
    QVERIFY(monitor.has_sftp());
    // The port is part of the recorded name, in the form [host]:port, so servers on different
    // ports of one address have separate entries.
    const QByteArray expected = QStringLiteral("[127.0.0.1]:%1 %2")
                                    .arg(server_.port())
                                    .arg(server_.host_key_line())
                                    .toUtf8();
    QVERIFY2(known_hosts().contains(expected), known_hosts().constData());
    QVERIFY(!monitor.host_key_warning());
    // The folder it made is private, as OpenSSH makes it.
    QCOMPARE(QFileInfo(home_->path() + QStringLiteral("/.ssh")).permissions() & 0x0077,
             QFileDevice::Permissions());
}

// Failing to save the key does not fail the connection; it shows up only as a warning that names
// the file.
void TestVpsMonitor::host_key_that_cannot_be_recorded_is_reported() {
    // A file where the .ssh folder should be: nothing can be recorded, whoever runs the test.
    QFile blocker(home_->path() + QStringLiteral("/.ssh"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    VPSMonitor monitor = make_monitor();
    const auto [ok, message] = monitor.connect();
    QVERIFY2(ok, qPrintable(message));
    QCOMPARE(message, QStringLiteral("Connected"));
    QVERIFY(monitor.host_key_warning());
    QVERIFY2(monitor.host_key_warning()->contains(home_->known_hosts_path()),
             qPrintable(*monitor.host_key_warning()));
}

void TestVpsMonitor::host_key_is_recorded_whole_or_not_at_all_data() {
    QTest::addColumn<bool>("disk_full");
    QTest::newRow("earlier last line without its end") << false;
    QTest::newRow("disk fills part-way") << true;
}

// The user's file keeps every earlier key whole, and a write that fails takes nothing away and
// adds nothing torn; the server is then used all the same, with the warning.
void TestVpsMonitor::host_key_is_recorded_whole_or_not_at_all() {
    QFETCH(bool, disk_full);
    QVERIFY(QDir().mkpath(home_->path() + QStringLiteral("/.ssh")));
    // There is deliberately no newline at the end: an entry appended without adding one first
    // would run into this line and spoil both. The host name differs, so this line does not make
    // the test server known.
    const QByteArray earlier = "example.org " + server_.host_key_line().toUtf8();
    QFile file(home_->known_hosts_path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(earlier), earlier.size());
    // Closing flushes the line to disk before connect() reads the file.
    file.close();

    VPSMonitor monitor = make_monitor();
    std::pair<bool, QString> result;
    if (disk_full) {
        const FileSizeLimit limit(static_cast<rlim_t>(earlier.size() + 10));
        result = monitor.connect();
    } else {
        result = monitor.connect();
    }
    QVERIFY2(result.first, qPrintable(result.second));
    QVERIFY(monitor.execute(QStringLiteral("true")));
    if (disk_full) {
        QVERIFY(monitor.host_key_warning());
        QVERIFY2(monitor.host_key_warning()->contains(home_->known_hosts_path()),
                 qPrintable(*monitor.host_key_warning()));
        // An exact match proves that the old content was not cut short and that no part of the new
        // entry remains.
        QCOMPARE(known_hosts(), earlier);
    } else {
        QVERIFY(!monitor.host_key_warning());
        const QByteArray entry = QStringLiteral("[127.0.0.1]:%1 %2")
                                     .arg(server_.port())
                                     .arg(server_.host_key_line())
                                     .toUtf8();
        QCOMPARE(known_hosts(), earlier + "\n" + entry + "\n");
    }
}

// The exact comparison would also catch a second copy of the same entry.
void TestVpsMonitor::known_host_is_accepted_without_change() {
    {
        VPSMonitor first = make_monitor();
        QVERIFY(first.connect().first);
    }
    const QByteArray recorded = known_hosts();
    VPSMonitor second = make_monitor();
    QVERIFY(second.connect().first);
    QCOMPARE(known_hosts(), recorded);
}

void TestVpsMonitor::changed_host_key_is_refused() {
    {
        VPSMonitor first = make_monitor();
        QVERIFY(first.connect().first);
    }
    const QByteArray recorded = known_hosts();
    QString error;
    // Passing true gives the server a new host key, so the entry recorded above for the same
    // address and port no longer matches.
    QVERIFY2(server_.restart(true, &error), qPrintable(error));
    VPSMonitor monitor = make_monitor();
    const auto [ok, message] = monitor.connect();
    QVERIFY(!ok);
    // The message must name both the entry and the file, so that the user can find the line in
    // question.
    QVERIFY2(message.contains(QStringLiteral("[127.0.0.1]:%1").arg(server_.port())),
             qPrintable(message));
    QVERIFY2(message.contains(home_->known_hosts_path()), qPrintable(message));
    QVERIFY(!monitor.execute(QStringLiteral("true")));
    QCOMPARE(known_hosts(), recorded);
}

// The entry names this very server but its key is not valid base64. Skipping it would make the
// host look unknown and get its key recorded, so the connection must be refused and the file left
// as it was.
void TestVpsMonitor::unreadable_entry_is_refused() {
    QDir().mkpath(home_->path() + QStringLiteral("/.ssh"));
    const QByteArray damaged =
        QStringLiteral("[127.0.0.1]:%1 ssh-ed25519 not-base64!\n").arg(server_.port()).toUtf8();
    QFile file(home_->known_hosts_path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(damaged);
    file.close();
    VPSMonitor monitor = make_monitor();
    const auto [ok, message] = monitor.connect();
    QVERIFY(!ok);
    QVERIFY2(message.contains(home_->known_hosts_path()), qPrintable(message));
    QCOMPARE(known_hosts(), damaged);
}

// Each kind selects a branch in the test; "closed port" has none of its own and falls to the last
// else.
void TestVpsMonitor::ssh_layer_failures_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("key not authorized") << "foreign";
    QTest::newRow("passphrase-protected key") << "passphrase";
    QTest::newRow("key path is a folder") << "folder";
    QTest::newRow("key path is a FIFO") << "fifo";
    QTest::newRow("key path is a device") << "device";
    QTest::newRow("not a key") << "garbage";
    QTest::newRow("nothing listening") << "closed port";
}

void TestVpsMonitor::ssh_layer_failures() {
    QFETCH(QString, kind);
    QString key = server_.client_key_path();
    // Read before the server may be stopped below, so the closed port is the one it was listening
    // on.
    int port = server_.port();
    if (kind == QStringLiteral("foreign") || kind == QStringLiteral("passphrase")) {
        key = scratch_.filePath(kind);
        // The "foreign" key is well formed and has no passphrase, but the server was not told of
        // it.
        QVERIFY(TestSshServer::generate_key(
            key, kind == QStringLiteral("passphrase") ? QStringLiteral("secret") : QString()));
    } else if (kind == QStringLiteral("folder")) {
        key = scratch_.path();
    } else if (kind == QStringLiteral("fifo")) {
        // Opening a FIFO that no one writes to would wait for ever.
        key = scratch_.filePath(QStringLiteral("fifo"));
        QVERIFY(QFile::exists(key) || ::mkfifo(QFile::encodeName(key).constData(), 0600) == 0);
    } else if (kind == QStringLiteral("device")) {
        // This device can be opened but has no end, so reading it whole would not finish.
        key = QStringLiteral("/dev/zero");
    } else if (kind == QStringLiteral("garbage")) {
        key = scratch_.filePath(QStringLiteral("garbage"));
        QFile file(key);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file object is destroyed at the end of this block, which writes the text out before
        // connect() looks at it.
        file.write("this is no key\n");
    } else {
        server_.stop();
    }
    VPSMonitor monitor(server_.host(), server_.user(), key, port);
    QElapsedTimer timer;
    timer.start();
    const auto [ok, message] = monitor.connect();
    QVERIFY(!ok);
    QVERIFY(!message.isEmpty());
    // A bad key or closed port must be refused promptly, not after a long timeout.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    if (kind == QStringLiteral("passphrase"))
        QVERIFY2(message.contains(QStringLiteral("passphrase")), qPrintable(message));
    QVERIFY(!monitor.execute(QStringLiteral("true")));
}

void TestVpsMonitor::execute_returns_standard_output_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("output");
    QTest::newRow("lines") << "echo one; echo two"
                           << "one\ntwo\n";
    // A command that prints nothing gives an empty string, which callers can tell apart from
    // std::nullopt for a failed call.
    QTest::newRow("empty output is a value") << "true"
                                             << "";
    QTest::newRow("standard error dropped") << "echo out; echo err >&2"
                                            << "out\n";
    // The exit status 3 does not discard the output or turn the result into std::nullopt.
    QTest::newRow("failing command") << "echo partial; exit 3"
                                     << "partial\n";
    // The byte \377 cannot occur in UTF-8 and \342\202 is a three-byte character cut short, so
    // both vanish; \303\251 is a whole character and stays as é.
    QTest::newRow("invalid UTF-8 dropped")
        << R"(printf 'a\377b\303\251c\342\202')" << QStringLiteral(u"abéc");
    QTest::newRow("no pseudo-terminal") << "test -t 1 && echo tty || echo notty"
                                        << "notty\n";
}

void TestVpsMonitor::execute_returns_standard_output() {
    QFETCH(QString, command);
    QFETCH(QString, output);
    VPSMonitor monitor = make_monitor();
    QVERIFY(monitor.connect().first);
    const std::optional<QString> result = monitor.execute(command);
    QVERIFY(result.has_value());
    QCOMPARE(*result, output);
}

void TestVpsMonitor::execute_without_connection() {
    VPSMonitor monitor = make_monitor();
    QVERIFY(!monitor.execute(QStringLiteral("echo hi")));
    QVERIFY(!monitor.get_shell());
}

void TestVpsMonitor::large_output_arrives_whole() {
    VPSMonitor monitor = make_monitor();
    QVERIFY(monitor.connect().first);
    // Plenty on standard error too: unread, it would stall the channel.
    const std::optional<QString> result = monitor.execute(
        QStringLiteral("head -c 3000000 /dev/zero | tr '\\0' x; head -c 3000000 /dev/zero >&2"));
    QVERIFY(result.has_value());
    // The size shows that nothing was lost, and the count of x that no zero bytes from standard
    // error were mixed in.
    QCOMPARE(result->size(), 3000000);
    QCOMPARE(result->count(QLatin1Char('x')), 3000000);
}

void TestVpsMonitor::second_connect_replaces_first() {
    VPSMonitor monitor = make_monitor();
    QVERIFY(monitor.connect().first);
    // The baseline is measured, since one connection may use several server processes.
    const qsizetype one_session = server_.session_pids().size();
    QVERIFY(one_session > 0);
    QVERIFY(monitor.connect().first);
    // The old session's processes take a moment to exit, hence the retry. If the first connection
    // were kept, the count would stay above the baseline.
    QTRY_COMPARE_WITH_TIMEOUT(server_.session_pids().size(), one_session, 5000);
    QCOMPARE(monitor.execute(QStringLiteral("echo again")).value_or(QString()),
             QStringLiteral("again\n"));
}

void TestVpsMonitor::disconnect_with_nothing_open() {
    VPSMonitor monitor = make_monitor();
    QVERIFY(monitor.disconnect());
    QVERIFY(monitor.connect().first);
    QVERIFY(monitor.disconnect());
    QVERIFY(!monitor.has_client());
    QVERIFY(!monitor.has_sftp());
    QVERIFY(!monitor.execute(QStringLiteral("true")));
    // A deliberate disconnect is not reported as a lost connection.
    QVERIFY(!monitor.connection_lost());
    QVERIFY(monitor.disconnect());
}

void TestVpsMonitor::shell_round_trip() {
    VPSMonitor monitor = make_monitor();
    QVERIFY(monitor.connect().first);
    std::shared_ptr<SshChannel> shell = monitor.get_shell();
    QVERIFY(shell);
    // The shell works out the sum, so "shell-42" can come only from the command having run; an
    // echo of the typed text would show the expression instead.
    QVERIFY(shell->send("echo shell-$((40+2))\n"));
    QByteArray seen;
    QElapsedTimer timer;
    timer.start();
    // Output may arrive in pieces that split the marker, so it is gathered until the marker is
    // whole or ten seconds pass.
    while (!seen.contains("shell-42") && timer.elapsed() < 10000) {
        if (shell->has_output())
            seen += shell->receive(4096).value_or(QByteArray());
        else
            QTest::qWait(20);
    }
    QVERIFY2(seen.contains("shell-42"), seen.constData());
    // The channel pointer outlives the connection, but after this its calls must report failure.
    monitor.disconnect();
    QVERIFY(!shell->send("echo late\n"));
    QVERIFY(!shell->receive(4096));
}

// Polls 2 to 5 are light and poll 6 is full, with kernel, system and process details. The
// unconnected first poll counts towards the six, and reconnecting does not restart the count.
void TestVpsMonitor::polls_follow_the_cadence_across_reconnects() {
    VPSMonitor monitor = make_monitor();
    // A poll without a connection counts but yields nothing and leaves the rate state alone.
    QVERIFY(!monitor.get_stats());
    QCOMPARE(monitor.fetch_counter(), 1);
    QVERIFY(monitor.connect().first);
    std::optional<StatsSnapshot> light = monitor.get_stats(); // poll 2
    QVERIFY(light && !light->empty());
    QVERIFY(!light->kernel);
    // In a light poll the process list is present but empty, not missing.
    QVERIFY(light->processes && light->processes->isEmpty());
    QVERIFY(light->mem_total && light->load_avg && light->disk_total && light->cpu_percent);
    // A speed needs two samples. This is the first successful poll, so only the total is known.
    QVERIFY(light->net_in_total && !light->net_in_speed);
    QVERIFY(light->uptime && !light->uptime->isEmpty());
    QVERIFY(!light->uptime->startsWith(QStringLiteral("up ")));
    for (int poll = 3; poll <= 5; ++poll)
        QVERIFY(monitor.get_stats());
    QVERIFY(monitor.connect().first);                        // the counter carries over
    std::optional<StatsSnapshot> full = monitor.get_stats(); // poll 6
    QVERIFY(full);
    QCOMPARE(monitor.fetch_counter(), 6);
    QVERIFY(full->kernel && full->os && full->cores);
    // Poll 5 supplied the earlier sample, so a speed is available even though the connection was
    // replaced in between.
    QVERIFY(full->net_in_speed && *full->net_in_speed >= 0);
    QVERIFY(full->processes && !full->processes->isEmpty());
    QCOMPARE(full->processes->front().size(), 11);
}

void TestVpsMonitor::killed_session_is_noticed() {
    VPSMonitor monitor = make_monitor();
    QVERIFY(monitor.connect().first);
    QVERIFY(!monitor.connection_lost());
    // Starting with a value proves that the later std::nullopt came from execute().
    std::optional<QString> result = QStringLiteral("unset");
    // execute() blocks until the command ends, so it runs on its own thread while this one kills
    // the session.
    std::thread poller([&] { result = monitor.execute(QStringLiteral("sleep 30; echo done")); });
    QTRY_VERIFY_WITH_TIMEOUT(server_.session_pids().size() >= 3, 5000);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(server_.kill_sessions());
    // Joining first makes it safe to read the result that the other thread writes.
    poller.join();
    QVERIFY(!result.has_value());
    // Far less than the 30 seconds of sleep, so the call was ended by the kill and not by the
    // command finishing.
    QVERIFY(timer.elapsed() < 5000);
    QVERIFY(monitor.connection_lost().has_value());
    QVERIFY(!monitor.execute(QStringLiteral("true")));
}

void TestVpsMonitor::silent_server_releases_waiting_calls() {
    VPSMonitor monitor = make_monitor();
    QVERIFY(monitor.connect().first);
    std::shared_ptr<SshChannel> shell = monitor.get_shell();
    QVERIFY(shell);
    // Stopped processes keep their sockets open, so no close reaches the client and the loss has
    // to be found by waiting.
    QVERIFY(server_.stop_sessions());
    QElapsedTimer timer;
    timer.start();
    std::optional<QString> first = QStringLiteral("unset");
    std::thread other([&] { first = monitor.execute(QStringLiteral("echo one")); });
    // Two calls wait on the same silent connection at once, and the one time limit below covers
    // both.
    const std::optional<QString> second = monitor.execute(QStringLiteral("echo two"));
    other.join();
    const qint64 elapsed = timer.elapsed();
    QVERIFY(!first.has_value());
    QVERIFY(!second.has_value());
    QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
    QVERIFY(monitor.connection_lost().has_value());
    // The shell opened before the silence is lost along with the connection.
    QVERIFY(!shell->send("echo\n"));
    QVERIFY(server_.continue_sessions());
    // A new connection works once the server answers again.
    QVERIFY(monitor.connect().first);
    // A successful connect() clears the earlier loss.
    QVERIFY(!monitor.connection_lost());
}

// The tests need an event loop for their timed waits but no display. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestVpsMonitor)
#include "tst_vps_monitor.moc"
