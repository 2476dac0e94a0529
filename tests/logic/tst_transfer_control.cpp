#include "file_bytes.h"
#include "server_monitor_fixture.h"
#include "ssh/sftp_session.h"
#include "ssh/ssh_connection.h"
#include "test_ssh_server.h"
#include "transfer_control.h"
#include "vps_monitor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr qint64 MIB = 1024 * 1024;

// Watches a transfer from another thread: checks that the counts only grow and stay within the
// total, and cancels once `done` has passed cancel_at (never, when negative). Stops watching
// when it goes out of scope, so a transfer that fails early does not keep it waiting.
class Watcher {
  public:
    Watcher(TransferControl& control, qint64 cancel_at) : control_(control) {
        thread_ = std::thread([this, cancel_at] { watch(cancel_at); });
    }
    ~Watcher() { finish(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void finish() {
        over_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    qint64 done_at_cancel() const { return done_at_cancel_; }
    bool counts_were_sane() const { return sane_; }

  private:
    void watch(qint64 cancel_at) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        qint64 last = 0;
        while (!over_ && std::chrono::steady_clock::now() < deadline) {
            const qint64 total = control_.total.load();
            const qint64 done = control_.done.load();
            if (done < last || (total >= 0 && done > total))
                sane_ = false;
            last = done;
            if (cancel_at >= 0 && done >= cancel_at && done_at_cancel_ < 0) {
                done_at_cancel_ = done;
                control_.cancelled = true;
            }
            std::this_thread::sleep_for(200us);
        }
    }

    TransferControl& control_;
    std::thread thread_;
    std::atomic<bool> over_{false};
    std::atomic<qint64> done_at_cancel_{-1};
    std::atomic<bool> sane_{true};
};

// A TCP listener on 127.0.0.1 that accepts and then never says a word, as a server that hangs
// before its SSH banner.
class SilentServer {
  public:
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        for (int fd : {accepted_, listener_}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }
    bool accept_one(int timeout_ms) {
        pollfd incoming{listener_, POLLIN, 0};
        if (::poll(&incoming, 1, timeout_ms) != 1)
            return false;
        accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted_ >= 0;
    }
    // Whether the client has closed its end (EOF or reset), waiting at most timeout_ms; what it
    // sent before (its banner) is read and dropped.
    bool client_gone(int timeout_ms) const {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int left = timeout_ms - static_cast<int>(clock.elapsed());
            pollfd readable{accepted_, POLLIN, 0};
            if (left < 0 || ::poll(&readable, 1, left) != 1)
                return false;
            char bytes[4096];
            const ssize_t got = ::recv(accepted_, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
        }
    }

  private:
    int listener_ = -1;
    int accepted_ = -1;
    int port_ = 0;
};

} // namespace

// Progress and cancel of the file transfers, and DISCONNECT during a connection attempt, against
// a real OpenSSH server on loopback. Run under ThreadSanitizer by scripts/tsan.
class TestTransferControl : public QObject, private ServerMonitorFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void requests_as_large_as_the_server_takes();
    void listing_keeps_every_name_in_order_data();
    void listing_keeps_every_name_in_order();
    void progress_reaches_the_total_data();
    void progress_reaches_the_total();
    void cancelled_transfer_leaves_the_session_working_data();
    void cancelled_transfer_leaves_the_session_working();
    void disconnect_ends_a_connect_to_a_silent_server();
    void connect_attempt_keeps_its_time_limit();
    void disconnect_at_any_moment_of_a_connect_leaves_no_session();

  private:
    // A connection and an SFTP session of its own, outside the monitor.
    struct OwnSession {
        std::unique_ptr<SshConnection> connection;
        std::unique_ptr<SftpSession> files;
    };
    OwnSession open_session() const;
    QSet<qint64> session_pids() const {
        const QList<qint64> pids = server_.session_pids();
        return QSet<qint64>(pids.begin(), pids.end());
    }
};

void TestTransferControl::initTestCase() {
    start_and_connect();
}

void TestTransferControl::init() {
    connect_again_if_lost();
    QVERIFY(monitor_->execute(QStringLiteral("find . -mindepth 1 -delete")));
}

void TestTransferControl::cleanup() {
    warn_with_server_log();
}

TestTransferControl::OwnSession TestTransferControl::open_session() const {
    SshParams params;
    params.host = server_.host();
    params.port = server_.port();
    params.user = server_.user();
    params.key_path = server_.client_key_path();
    params.known_hosts_path = home_->known_hosts_path();
    QString error;
    OwnSession session;
    session.connection = SshConnection::open(params, &error);
    if (session.connection)
        session.files = SftpSession::open(*session.connection, &error);
    if (!session.files)
        qWarning("no SFTP session: %s", qPrintable(error));
    return session;
}

// The names of a local folder as its own readdir gives them: the order the server reads them in.
QList<QByteArray> names_in_folder_order(const QByteArray& path) {
    QList<QByteArray> names;
    DIR* folder = ::opendir(path.constData());
    if (folder == nullptr)
        return names;
    while (const dirent* entry = ::readdir(folder))
        names.append(QByteArray(entry->d_name));
    ::closedir(folder);
    return names;
}

// OpenSSH states its limits; a session that missed them would move files in 32 KiB requests.
void TestTransferControl::requests_as_large_as_the_server_takes() {
    const OwnSession session = open_session();
    QVERIFY(session.files);
    const std::unique_ptr<SftpSession>& files = session.files;
    qInfo("read length %u, write length %u", files->read_length(), files->write_length());
    QVERIFY(files->read_length() > 32 * 1024 && files->read_length() <= 256 * 1024);
    QVERIFY(files->write_length() > 32 * 1024 && files->write_length() <= 256 * 1024);
}

void TestTransferControl::listing_keeps_every_name_in_order_data() {
    QTest::addColumn<int>("files");
    // The server answers about a hundred names a request, and the listing keeps several requests
    // in flight: the end of the folder comes with none, a few, or many of them still on the way.
    QTest::newRow("empty") << 0;
    QTest::newRow("one reply") << 40;
    QTest::newRow("a few replies") << 350;
    QTest::newRow("many replies") << 6000;
}

// Every name, byte for byte and in the server's order, and the replies to the requests sent past
// the end of the folder do not upset what the session does next.
void TestTransferControl::listing_keeps_every_name_in_order() {
    QFETCH(int, files);
    QVERIFY(monitor_->execute(
        QStringLiteral("mkdir many small && touch small/a small/b && cd many && "
                       "{ seq 1 %1 | xargs -r touch; } && "
                       "if [ %1 -gt 0 ]; then touch \"$(printf 'bad\\377 name')\" "
                       "\"$(printf 'line\\nbreak')\" ' lead'; fi")
            .arg(files)));
    const QByteArray home = QFile::encodeName(server_.home_dir());
    const QList<QByteArray> expected = names_in_folder_order(home + "/many");
    QCOMPARE(expected.size(), 2 + (files > 0 ? files + 3 : 0));

    const OwnSession session = open_session();
    QVERIFY(session.files);
    for (int round = 0; round < 2; ++round) {
        bool truncated = true;
        FileFailure why;
        const std::optional<QList<SftpEntry>> listing =
            session.files->list_directory(home + "/many", &truncated, &why);
        QVERIFY2(listing, qPrintable(failure_reason(why)));
        QVERIFY(!truncated);
        QList<QByteArray> names;
        for (const SftpEntry& entry : *listing)
            names.append(entry.name);
        QCOMPARE(names, expected);

        // The next operations on the same session see their own replies.
        const std::optional<QList<SftpEntry>> small =
            session.files->list_directory(home + "/small");
        QVERIFY(small);
        QCOMPARE(small->size(), 4);
        const std::optional<SftpEntry> file = session.files->stat(home + "/small/a", false);
        QVERIFY(file);
        QVERIFY(!session.files->broken());
    }
}

void TestTransferControl::progress_reaches_the_total_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<qint64>("size");
    for (const char* operation : {"download", "upload", "preview"}) {
        QTest::addRow("%s, empty", operation) << operation << qint64(0);
        // Several requests, the last one short.
        QTest::addRow("%s, 3 MiB and 17 bytes", operation) << operation << 3 * MIB + 17;
    }
}

// The counts grow, never pass the total, and end at the file's size; the content is whole.
void TestTransferControl::progress_reaches_the_total() {
    QFETCH(QString, operation);
    QFETCH(qint64, size);
    const QByteArray content = random_bytes(size);
    const QString local = local_.filePath(QStringLiteral("progress-") + operation);
    if (operation == QLatin1String("upload"))
        QVERIFY(write_bytes(local, content));
    else
        QVERIFY(server_.put_home_file(QStringLiteral("file.bin"), content));

    TransferControl control;
    Watcher watcher(control, -1);
    if (operation == QLatin1String("download")) {
        QVERIFY(monitor_->download_file(QStringLiteral("file.bin"), local, &control));
        QCOMPARE(read_bytes(local), content);
    } else if (operation == QLatin1String("upload")) {
        QVERIFY(monitor_->upload_file(local, QStringLiteral("file.bin"), &control));
        QCOMPARE(read_bytes(on_server(QStringLiteral("file.bin"))), content);
    } else {
        QCOMPARE(monitor_->get_file_bytes(QStringLiteral("file.bin"), nullptr, &control),
                 std::optional<QByteArray>(content));
    }
    watcher.finish();
    QVERIFY(watcher.counts_were_sane());
    QCOMPARE(control.total.load(), size);
    QCOMPARE(control.done.load(), size);
}

void TestTransferControl::cancelled_transfer_leaves_the_session_working_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<qint64>("size");
    QTest::newRow("download") << "download" << 64 * MIB;
    QTest::newRow("upload") << "upload" << 64 * MIB;
    QTest::newRow("preview") << "preview" << VPSMonitor::PREVIEW_LIMIT;
}

// Cancelled from another thread half-way, the transfer stops soon after and fails, and leaves
// an earlier file of its name as it was and nothing else, on either side. The requests still in
// flight when it stopped do not disturb the next listing, download and upload, which come out
// whole.
void TestTransferControl::cancelled_transfer_leaves_the_session_working() {
    QFETCH(QString, operation);
    QFETCH(qint64, size);
    const QByteArray content = random_bytes(size);
    QTemporaryDir folder;
    const QString local = folder.filePath(QStringLiteral("target.bin"));
    const QByteArray earlier("an earlier file of that name\n");
    if (operation == QLatin1String("upload")) {
        QVERIFY(write_bytes(local, content));
        QVERIFY(server_.put_home_file(QStringLiteral("big.bin"), earlier));
    } else {
        QVERIFY(server_.put_home_file(QStringLiteral("big.bin"), content));
        QVERIFY(write_bytes(local, earlier));
    }

    const auto sftp_channels = [this] {
        return server_.log().count(QStringLiteral("subsystem 'sftp'"));
    };
    const qsizetype channels_before = sftp_channels();
    TransferControl control;
    Watcher watcher(control, size / 2);
    bool ok = true;
    if (operation == QLatin1String("download"))
        ok = monitor_->download_file(QStringLiteral("big.bin"), local, &control);
    else if (operation == QLatin1String("upload"))
        ok = monitor_->upload_file(local, QStringLiteral("big.bin"), &control);
    else
        ok = monitor_->get_file_bytes(QStringLiteral("big.bin"), nullptr, &control).has_value();
    watcher.finish();
    QVERIFY(!ok);
    QVERIFY(watcher.counts_were_sane());
    QCOMPARE(control.total.load(), size);
    const qint64 done = control.done.load();
    qInfo("cancelled at %lld of %lld bytes, stopped at %lld", watcher.done_at_cancel(), size, done);
    QVERIFY(watcher.done_at_cancel() >= size / 2);
    // Stopped soon after the cancel: what was already on its way, not the rest of the file.
    QVERIFY2(done - watcher.done_at_cancel() <= 8 * MIB, qPrintable(QString::number(done)));

    if (operation == QLatin1String("upload")) {
        // The cancelled upload's channel is given up, and the next listing runs on a new one
        // while the old one carries out what it was sent, its file's removal last.
        const auto names = [this] {
            QStringList listed;
            for (const QStringList& row : monitor_->list_dir(QString()))
                listed.append(row.value(0));
            return listed;
        };
        QTRY_COMPARE_WITH_TIMEOUT(names(), QStringList{QStringLiteral("big.bin")}, 10000);
        QCOMPARE(read_bytes(on_server(QStringLiteral("big.bin"))), earlier);
    } else {
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("target.bin")});
        QCOMPARE(read_bytes(local), earlier);
    }

    QVERIFY(server_.put_home_file(QStringLiteral("folder/small.txt"), "small\n"));
    const QList<QStringList> rows = monitor_->list_dir(QStringLiteral("folder"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][0], QStringLiteral("small.txt"));
    const QString again = folder.filePath(QStringLiteral("again.bin"));
    if (operation == QLatin1String("upload")) {
        QVERIFY(monitor_->upload_file(local, QStringLiteral("big.bin")));
        QCOMPARE(read_bytes(on_server(QStringLiteral("big.bin"))), content);
        QVERIFY(monitor_->download_file(QStringLiteral("big.bin"), again));
    } else {
        QVERIFY(monitor_->download_file(QStringLiteral("big.bin"), again));
        QVERIFY(monitor_->upload_file(again, QStringLiteral("copy.bin")));
        QCOMPARE(read_bytes(on_server(QStringLiteral("copy.bin"))), content);
    }
    QCOMPARE(read_bytes(again), content);
    QCOMPARE(monitor_->get_file_bytes(QStringLiteral("folder/small.txt")).value_or("<failed>"),
             QByteArray("small\n"));
    QVERIFY(!monitor_->connection_lost());
    // A cancelled transfer owes replies when it ends: its SFTP channel is given up for a new
    // one, and only one.
    QCOMPARE(sftp_channels() - channels_before, 1);
}

// The listener takes the connection and never sends its banner: without DISCONNECT the attempt
// would wait for its whole connect timeout.
void TestTransferControl::disconnect_ends_a_connect_to_a_silent_server() {
    SilentServer silent;
    QVERIFY(silent.port() > 0);
    VPSMonitor monitor(QStringLiteral("127.0.0.1"), server_.user(), server_.client_key_path(),
                       silent.port());
    std::pair<bool, QString> result{true, QString()};
    std::atomic<qint64> returned_ms{-1};
    QElapsedTimer clock;
    clock.start();
    std::thread connecting([&] {
        result = monitor.connect();
        returned_ms = clock.elapsed();
    });
    const bool accepted = silent.accept_one(5000);
    // Well into the wait for the banner.
    std::this_thread::sleep_for(200ms);
    const qint64 disconnect_at = clock.elapsed();
    QVERIFY(monitor.disconnect());
    const qint64 disconnect_took = clock.elapsed() - disconnect_at;
    // The connection is shut down before disconnect() returns.
    const bool gone = accepted && silent.client_gone(1000);
    connecting.join();
    const qint64 ended_after = returned_ms - disconnect_at;
    qInfo("disconnect() took %lld ms; connect() returned %lld ms after it: %s", disconnect_took,
          ended_after, qPrintable(result.second));
    QVERIFY(accepted);
    QVERIFY(gone);
    QVERIFY(!result.first);
    QVERIFY(!result.second.isEmpty());
    QVERIFY2(ended_after < 2000, qPrintable(QString::number(ended_after)));
    QVERIFY2(disconnect_took < 1000, qPrintable(QString::number(disconnect_took)));
    QVERIFY(!monitor.has_client());
    QVERIFY(!monitor.execute(QStringLiteral("true")));
}

// The connect timeout bounds the whole attempt, also when the server hangs after the TCP
// connection is made.
void TestTransferControl::connect_attempt_keeps_its_time_limit() {
    SilentServer silent;
    SshParams params;
    params.host = QStringLiteral("127.0.0.1");
    params.port = silent.port();
    params.user = server_.user();
    params.key_path = server_.client_key_path();
    params.known_hosts_path = home_->known_hosts_path();
    params.connect_timeout = 500ms;
    QElapsedTimer clock;
    clock.start();
    QString error;
    const std::unique_ptr<SshConnection> connection = SshConnection::open(params, &error);
    const qint64 took = clock.elapsed();
    qInfo("a 500 ms attempt gave up after %lld ms: %s", took, qPrintable(error));
    QVERIFY(!connection);
    QVERIFY2(error.contains(QStringLiteral("Timeout")), qPrintable(error));
    QVERIFY(took >= 450);
    QVERIFY2(took < 5000, qPrintable(QString::number(took)));
}

// DISCONNECT at every stage of a real connection attempt, from the moment the server has taken
// the TCP connection (the key exchange, the login, the SFTP start, just as it succeeds, after
// it): connect() returns, nothing stays stored, and the server keeps no session of it.
void TestTransferControl::disconnect_at_any_moment_of_a_connect_leaves_no_session() {
    monitor_->disconnect();
    QTRY_VERIFY_WITH_TIMEOUT(session_pids().isEmpty(), 5000);
    VPSMonitor monitor(server_.host(), server_.user(), server_.client_key_path(), server_.port());
    // How long a whole connect() takes here, to spread the moments over it.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(monitor.connect().first);
    const qint64 whole_us = std::max<qint64>(clock.nsecsElapsed() / 1000, 1000);
    QVERIFY(monitor.disconnect());

    constexpr int ROUNDS = 16;
    int succeeded = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        QTRY_VERIFY_WITH_TIMEOUT(session_pids().isEmpty(), 5000);
        std::pair<bool, QString> result;
        std::thread connecting([&] { result = monitor.connect(); });
        // Once the server has a process for the connection, connect() is surely under way.
        QElapsedTimer waited;
        waited.start();
        while (session_pids().isEmpty() && waited.elapsed() < 5000)
            std::this_thread::sleep_for(100us);
        std::this_thread::sleep_for(std::chrono::microseconds(whole_us * round / (ROUNDS - 4)));
        QVERIFY(monitor.disconnect());
        connecting.join();
        succeeded += result.first ? 1 : 0;
        QVERIFY2(!monitor.has_client(), qPrintable(QString::number(round)));
        QVERIFY(!monitor.has_sftp());
    }
    qInfo("%d of %d attempts had succeeded before their disconnect (a whole connect: %lld ms)",
          succeeded, ROUNDS, whole_us / 1000);
    QTRY_VERIFY_WITH_TIMEOUT(session_pids().isEmpty(), 10000);
}

QTEST_GUILESS_MAIN(TestTransferControl)
#include "tst_transfer_control.moc"
