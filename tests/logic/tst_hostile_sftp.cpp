#include "file_bytes.h"
#include "file_failure.h"
#include "server_monitor_fixture.h"
#include "ssh/sftp_session.h"
#include "test_ssh_server.h"
#include "transfer_control.h"
#include "vps_monitor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr qint64 MIB = 1024 * 1024;
// Short, so that a server that leaves a request unanswered costs the tests little.
constexpr std::chrono::milliseconds REPLY_LIMIT{2000};
// A wait longer than this would be the hang the tests look for.
constexpr qint64 HANG_MS = 10000;

// The process's peak resident memory since the last reset, in bytes.
qint64 peak_memory() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

void reset_peak_memory() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Sets the cancel flag from another thread after a delay, and notes when.
class CancelLater {
  public:
    CancelLater(TransferControl& control, std::chrono::milliseconds after) {
        thread_ = std::thread([this, &control, after] {
            const auto until = std::chrono::steady_clock::now() + after;
            while (!over_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            if (!over_) {
                timer_.start();
                control.cancelled = true;
            }
        });
    }
    ~CancelLater() { finish(); }
    CancelLater(const CancelLater&) = delete;
    CancelLater& operator=(const CancelLater&) = delete;

    // Milliseconds from the cancel to now; -1 when it never came.
    qint64 since_cancel() {
        finish();
        return timer_.isValid() ? timer_.elapsed() : -1;
    }

  private:
    void finish() {
        over_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::thread thread_;
    std::atomic<bool> over_{false};
    QElapsedTimer timer_;
};

} // namespace

// The file operations against an SFTP server that lies: a proxy in front of OpenSSH's
// sftp-server reshapes its replies by a mode that each new SFTP channel reads.
class TestHostileSftp : public QObject, private ServerMonitorFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void nothing_short_passes_as_whole_data();
    void nothing_short_passes_as_whole();
    void a_missing_reply_holds_bounded_memory_data();
    void a_missing_reply_holds_bounded_memory();
    void every_wait_can_be_cancelled_data();
    void every_wait_can_be_cancelled();
    void a_silent_subsystem_leaves_the_polls_working();
    void an_upload_never_destroys_the_servers_copy_data();
    void an_upload_never_destroys_the_servers_copy();
    void a_duplicated_reply_fails_nothing();
    void a_listing_without_end_fails();
    void a_repeated_batch_ends_the_listing();
    void an_endless_listing_holds_bounded_memory();
    void a_cancel_never_leaves_the_files_stuck_data();
    void a_cancel_never_leaves_the_files_stuck();
    void a_trickling_reply_ends_at_the_limit();

  private:
    // Every new SFTP channel from here on behaves by mode; the monitor connects again so that
    // its channel is one of them.
    void use_mode(const QString& mode, bool expect_files = true);
    QStringList names_on_server() const {
        return QDir(server_.home_dir())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    // The next operation after a failure works: a listing that shows the named files.
    void next_listing_shows(const QStringList& names);
};

void TestHostileSftp::initTestCase() {
    server_.set_hostile_sftp(true);
    start_server();
    if (QTest::currentTestFailed())
        return;
    monitor_->set_file_reply_limit(REPLY_LIMIT);
}

void TestHostileSftp::cleanup() {
    warn_with_server_log();
}

void TestHostileSftp::use_mode(const QString& mode, bool expect_files) {
    QVERIFY(server_.set_sftp_mode(QString()));
    QVERIFY(monitor_->connect().first);
    QVERIFY(monitor_->execute(QStringLiteral("find . -mindepth 1 -delete")));
    QVERIFY(server_.set_sftp_mode(mode));
    const auto [connected, message] = monitor_->connect();
    QCOMPARE(connected, expect_files);
}

void TestHostileSftp::next_listing_shows(const QStringList& names) {
    QVERIFY(server_.set_sftp_mode(QString()));
    FileFailure why;
    QStringList listed;
    for (const QStringList& row : monitor_->list_dir(QString(), nullptr, &why))
        listed.append(row.value(0));
    QCOMPARE(why, FileFailure());
    QCOMPARE(listed, names);
}

void TestHostileSftp::nothing_short_passes_as_whole_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("whole");
    for (const char* operation : {"download", "preview"}) {
        QTest::addRow("no data, %s", operation) << "zero-data" << operation << false;
        QTest::addRow("short then no data, %s", operation)
            << "short-then-zero" << operation << false;
        // Nothing is asked for past the stated size: the file comes whole, and no longer.
        QTest::addRow("data past the size, %s", operation) << "past-size" << operation << true;
    }
}

// A reply without data is not the end of a file, a file does not end before its stated size,
// and does not go on past it. A download that fails leaves the earlier local file as it was.
void TestHostileSftp::nothing_short_passes_as_whole() {
    QFETCH(QString, mode);
    QFETCH(QString, operation);
    QFETCH(bool, whole);
    const QByteArray content = random_bytes(MIB);
    use_mode(mode);
    QVERIFY(server_.put_home_file(QStringLiteral("file.bin"), content));
    const QString local = local_.filePath(QStringLiteral("file.bin"));
    const QByteArray earlier("the user's good copy\n");
    QVERIFY(write_bytes(local, earlier));

    TransferControl control;
    FileFailure why;
    bool ok = false;
    QByteArray got;
    if (operation == QLatin1String("download")) {
        ok = monitor_->download_file(QStringLiteral("file.bin"), local, &control, &why);
        got = read_bytes(local);
    } else {
        const std::optional<QByteArray> bytes =
            monitor_->get_file_bytes(QStringLiteral("file.bin"), nullptr, &control, &why);
        ok = bytes.has_value();
        got = bytes.value_or(QByteArray());
    }
    QVERIFY(control.done.load() <= content.size());
    if (whole) {
        QVERIFY2(ok, qPrintable(failure_reason(why)));
        QCOMPARE(got.size(), content.size());
        QVERIFY(got == content);
        QCOMPARE(control.total.load(), content.size());
    } else {
        QVERIFY(!ok);
        QCOMPARE(why.cause, FileFailure::Cause::Incomplete);
        if (operation == QLatin1String("download"))
            QCOMPARE(got, earlier);
        QCOMPARE(QDir(local_.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("file.bin")});
    }
    next_listing_shows({QStringLiteral("file.bin")});
}

void TestHostileSftp::a_missing_reply_holds_bounded_memory_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<qint64>("size");
    QTest::addRow("preview") << "preview" << 12 * MIB;
    QTest::addRow("download") << "download" << 64 * MIB;
}

// The reply to the first read never comes while the later ones do. What arrives ahead of the gap
// is held only up to what may be in flight; then the operation waits for the reply, fails at
// the reply limit, and gives its memory back.
void TestHostileSftp::a_missing_reply_holds_bounded_memory() {
    QFETCH(QString, operation);
    QFETCH(qint64, size);
    use_mode(QStringLiteral("drop-first-read"));
    QVERIFY(server_.put_home_file(QStringLiteral("big.bin"), random_bytes(size)));
    const QString local = local_.filePath(QStringLiteral("big.bin"));
    QFile::remove(local);

    reset_peak_memory();
    const qint64 before = peak_memory();
    QElapsedTimer timer;
    timer.start();
    FileFailure why;
    bool ok = false;
    if (operation == QLatin1String("download"))
        ok = monitor_->download_file(QStringLiteral("big.bin"), local, nullptr, &why);
    else
        ok =
            monitor_->get_file_bytes(QStringLiteral("big.bin"), nullptr, nullptr, &why).has_value();
    const qint64 took = timer.elapsed();
    const qint64 grew = peak_memory() - before;
    qInfo("%s of %lld MiB with its first reply missing: failed after %lld ms, peak memory "
          "%+lld KiB",
          qPrintable(operation), size / MIB, took, grew / 1024);
    QVERIFY(!ok);
    QCOMPARE(why.cause, FileFailure::Cause::TimedOut);
    QVERIFY(took < HANG_MS);
    // Well below the file's size: the bound is what may be in flight (4 MiB on loopback) and the
    // receive buffer; a preview also reserves room for the stated size, which it does not touch.
    // The sanitizers keep memory of their own beside each byte, or freed memory aside: the bound is
    // checked in the normal build only.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    QVERIFY2(grew < 16 * MIB, qPrintable(QString::number(grew)));
#endif
    QVERIFY(!QFile::exists(local));
    next_listing_shows({QStringLiteral("big.bin")});
}

void TestHostileSftp::every_wait_can_be_cancelled_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("connects");
    QTest::addRow("delayed open, preview") << "delay-open:30000"
                                           << "preview" << true;
    QTest::addRow("delayed open, download") << "delay-open:30000"
                                            << "download" << true;
    QTest::addRow("delayed open, upload") << "delay-open:30000"
                                          << "upload" << true;
    QTest::addRow("delayed listing") << "delay-open:30000"
                                     << "listing" << true;
    // The channel opens and never answers: the connection goes on without files, and the next
    // file operation's new channel is as silent.
    QTest::addRow("silent subsystem, listing") << "silent"
                                               << "listing" << false;
}

// Cancelled while the server has not answered, an operation ends at once, saying so; left alone,
// it would fail at the reply limit. The next operation, against a server that answers, works.
void TestHostileSftp::every_wait_can_be_cancelled() {
    QFETCH(QString, mode);
    QFETCH(QString, operation);
    QFETCH(bool, connects);
    use_mode(mode, connects);
    QVERIFY(server_.put_home_file(QStringLiteral("file.txt"), "content\n"));
    const QString local = local_.filePath(QStringLiteral("upload.txt"));
    QVERIFY(write_bytes(local, "new content\n"));

    TransferControl control;
    FileFailure why;
    bool ok = false;
    CancelLater cancel(control, 300ms);
    if (operation == QLatin1String("preview"))
        ok = monitor_->get_file_bytes(QStringLiteral("file.txt"), nullptr, &control, &why)
                 .has_value();
    else if (operation == QLatin1String("download"))
        ok = monitor_->download_file(QStringLiteral("file.txt"),
                                     local_.filePath(QStringLiteral("down.txt")), &control, &why);
    else if (operation == QLatin1String("upload"))
        ok = monitor_->upload_file(local, QStringLiteral("file.txt"), &control, &why);
    else
        ok = !monitor_->list_dir(QString(), nullptr, &why, &control).isEmpty();
    const qint64 after_cancel = cancel.since_cancel();
    qInfo("%s: returned %lld ms after the cancel", QTest::currentDataTag(), after_cancel);
    QVERIFY(!ok);
    QCOMPARE(why.cause, FileFailure::Cause::Cancelled);
    QVERIFY(after_cancel >= 0 && after_cancel < 1000);
    QCOMPARE(read_bytes(on_server(QStringLiteral("file.txt"))), QByteArray("content\n"));
    // The server that delays may still carry out what was asked: whatever it does, the next
    // operation over a channel that answers works, and an upload leaves nothing behind.
    QTRY_COMPARE_WITH_TIMEOUT(names_on_server(), QStringList{QStringLiteral("file.txt")}, HANG_MS);
    if (mode.startsWith(QLatin1String("delay"))) {
        // The delaying channel fails its next request at the reply limit and is replaced.
        (void)monitor_->list_dir(QString());
    }
    next_listing_shows({QStringLiteral("file.txt")});
}

// An SFTP start that never ends must not keep the connection from its polls.
void TestHostileSftp::a_silent_subsystem_leaves_the_polls_working() {
    QVERIFY(server_.set_sftp_mode(QStringLiteral("silent")));
    QElapsedTimer timer;
    timer.start();
    const auto [connected, message] = monitor_->connect();
    qInfo("connect with a silent SFTP subsystem: %lld ms, \"%s\"", timer.elapsed(),
          qPrintable(message));
    QVERIFY(!connected);
    QVERIFY(timer.elapsed() < HANG_MS);
    QVERIFY(monitor_->has_client());
    QVERIFY(monitor_->get_stats().has_value());
    FileFailure why;
    QVERIFY(monitor_->list_dir(QString(), nullptr, &why).isEmpty());
    QCOMPARE(why.cause, FileFailure::Cause::NoFileService);
    // Once the server's files answer, the next file operation opens a channel of its own.
    QVERIFY(monitor_->execute(QStringLiteral("find . -mindepth 1 -delete")));
    QVERIFY(server_.put_home_file(QStringLiteral("seen.txt"), "x"));
    next_listing_shows({QStringLiteral("seen.txt")});
}

void TestHostileSftp::an_upload_never_destroys_the_servers_copy_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("works");
    QTest::addRow("plain") << "" << true;
    // The old file steps aside while the new one takes its name.
    QTest::addRow("no posix-rename") << "no-posix-rename" << true;
    QTest::addRow("subsystem exits at the first write") << "exit-after-writes:0" << false;
    QTest::addRow("subsystem exits after two writes") << "exit-after-writes:2" << false;
}

// The server's file keeps its content until a whole new one takes its place, and keeps its
// permission bits then; no unfinished file stays behind.
void TestHostileSftp::an_upload_never_destroys_the_servers_copy() {
    QFETCH(QString, mode);
    QFETCH(bool, works);
    use_mode(mode);
    const QByteArray old_content("the server's copy\n");
    QVERIFY(server_.put_home_file(QStringLiteral("data.bin"), old_content));
    QCOMPARE(::chmod(QFile::encodeName(on_server(QStringLiteral("data.bin"))).constData(), 0640),
             0);
    const QByteArray content = random_bytes(4 * MIB);
    const QString local = local_.filePath(QStringLiteral("data.bin"));
    QVERIFY(write_bytes(local, content));

    FileFailure why;
    const bool ok = monitor_->upload_file(local, QStringLiteral("data.bin"), nullptr, &why);
    QCOMPARE(ok, works);
    const QString remote = on_server(QStringLiteral("data.bin"));
    if (works) {
        QVERIFY(read_bytes(remote) == content);
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(remote).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, 0640u);
    } else {
        QCOMPARE(why.cause, FileFailure::Cause::ConnectionLost);
        QCOMPARE(read_bytes(remote), old_content);
    }
    QCOMPARE(names_on_server(), QStringList{QStringLiteral("data.bin")});
    next_listing_shows({QStringLiteral("data.bin")});
}

// A reply that answers a request already answered (a second CLOSE status) is dropped: the next
// operation, which the server carries out, is reported done.
void TestHostileSftp::a_duplicated_reply_fails_nothing() {
    use_mode(QStringLiteral("duplicate-close"));
    QVERIFY(server_.put_home_file(QStringLiteral("file.txt"), "content\n"));
    QCOMPARE(monitor_->get_file_bytes(QStringLiteral("file.txt")).value_or("<failed>"),
             QByteArray("content\n"));
    FileFailure why;
    QVERIFY2(monitor_->mkdir(QStringLiteral("made"), &why), qPrintable(failure_reason(why)));
    QVERIFY(QFileInfo(on_server(QStringLiteral("made"))).isDir());
    QCOMPARE(monitor_->list_dir(QString()).size(), 2);
    QCOMPARE(monitor_->get_file_bytes(QStringLiteral("file.txt")).value_or("<failed>"),
             QByteArray("content\n"));
}

// A server that answers every request for more names with an empty batch, never with the end,
// does not keep the listing going: it fails at once, and says why.
void TestHostileSftp::a_listing_without_end_fails() {
    use_mode(QStringLiteral("endless-listing"));
    QVERIFY(server_.put_home_file(QStringLiteral("seen.txt"), "x"));
    QElapsedTimer timer;
    timer.start();
    FileFailure why;
    bool truncated = false;
    const QList<QStringList> rows = monitor_->list_dir(QString(), &truncated, &why);
    qInfo("gave up after %lld ms: %s", timer.elapsed(), qPrintable(failure_reason(why)));
    QVERIFY(rows.isEmpty());
    QCOMPARE(why.cause, FileFailure::Cause::BadReply);
    QVERIFY(timer.elapsed() < HANG_MS);
    // The session stays in step, but its file service still answers so: a new one is opened.
    QVERIFY(server_.set_sftp_mode(QString()));
    QVERIFY(monitor_->connect().first);
    next_listing_shows({QStringLiteral("seen.txt")});
}

// A server that answers every request for more names with the same batch lists each name once:
// the repeats bring nothing new, and the listing ends as a bad reply instead of growing.
void TestHostileSftp::a_repeated_batch_ends_the_listing() {
    use_mode(QStringLiteral("repeat-listing"));
    for (const char* name : {"a", "b", "c"})
        QVERIFY(server_.put_home_file(QString::fromLatin1(name), "x"));
    FileFailure why;
    const QList<QStringList> rows = monitor_->list_dir(QString(), nullptr, &why);
    QVERIFY(rows.isEmpty());
    QCOMPARE(why.cause, FileFailure::Cause::BadReply);
    // The session stays in step, but its file service still answers so: a new one is opened.
    QVERIFY(server_.set_sftp_mode(QString()));
    QVERIFY(monitor_->connect().first);
    next_listing_shows({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
}

// Names without end, each of 255 bytes: the listing is cut by what its rows hold, and the peak
// memory of listing them, rows included, stays within about twice the stated limit.
void TestHostileSftp::an_endless_listing_holds_bounded_memory() {
    use_mode(QStringLiteral("endless-long-names"));
    reset_peak_memory();
    const qint64 before = peak_memory();
    bool truncated = false;
    FileFailure why;
    const qsizetype rows = monitor_->list_dir(QString(), &truncated, &why).size();
    const qint64 grew = peak_memory() - before;
    qInfo("an endless listing of long names: %lld rows, peak memory %+lld KiB",
          static_cast<long long>(rows), grew / 1024);
    QVERIFY2(!why.failed(), qPrintable(failure_reason(why)));
    QVERIFY(truncated);
    QVERIFY(rows > 0);
    QVERIFY(rows < SftpSession::MAX_LISTING_ENTRIES);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    QVERIFY2(grew < 2 * SftpSession::MAX_LISTING_BYTES, qPrintable(QString::number(grew)));
#endif
    QVERIFY(server_.set_sftp_mode(QString()));
    QVERIFY(monitor_->connect().first);
    next_listing_shows({});
}

void TestHostileSftp::a_cancel_never_leaves_the_files_stuck_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("cause");
    const int cancelled = static_cast<int>(FileFailure::Cause::Cancelled);
    // stall-from:N: from the first request of SFTP type N on, the server answers nothing.
    QTest::addRow("during a listing") << "stall-from:12"
                                      << "listing" << cancelled;
    QTest::addRow("during a download") << "stall-from:5"
                                       << "download" << cancelled;
    QTest::addRow("during a stat") << "stall-from:17"
                                   << "stat" << cancelled;
    QTest::addRow("during a preview's open") << "stall-from:3"
                                             << "preview" << cancelled;
    // OpenSSH's sftp-server itself would wait in opening a named pipe that nobody writes: the
    // pipe is refused before it is opened.
    QTest::addRow("preview of a named pipe")
        << ""
        << "pipe" << static_cast<int>(FileFailure::Cause::NotRegularFile);
}

// An operation cancelled while the server owes it replies, which it may never send, leaves
// nothing for the next operation to wait behind: the next listing, over a server that answers,
// works at once, though the reply limit is long enough to fail the test if it waited for it.
void TestHostileSftp::a_cancel_never_leaves_the_files_stuck() {
    QFETCH(QString, mode);
    QFETCH(QString, operation);
    QFETCH(int, cause);
    monitor_->set_file_reply_limit(60s);
    use_mode(mode);
    monitor_->set_file_reply_limit(REPLY_LIMIT);
    QVERIFY(server_.put_home_file(QStringLiteral("file.txt"), "content\n"));
    // Made by the server's user, and open to this process for the writer below.
    QVERIFY(monitor_->execute(QStringLiteral("mkfifo -m 666 pipe")));
    const QString pipe = on_server(QStringLiteral("pipe"));

    TransferControl control;
    FileFailure why;
    bool ok = false;
    {
        CancelLater cancel(control, 300ms);
        if (operation == QLatin1String("listing"))
            ok = !monitor_->list_dir(QString(), nullptr, &why, &control).isEmpty();
        else if (operation == QLatin1String("download"))
            ok = monitor_->download_file(QStringLiteral("file.txt"),
                                         local_.filePath(QStringLiteral("down.txt")), &control,
                                         &why);
        else if (operation == QLatin1String("stat"))
            ok = monitor_->is_folder(QStringLiteral("file.txt"), &why, &control).has_value();
        else
            ok = monitor_
                     ->get_file_bytes(operation == QLatin1String("pipe")
                                          ? QStringLiteral("pipe")
                                          : QStringLiteral("file.txt"),
                                      nullptr, &control, &why)
                     .has_value();
    }
    QVERIFY(!ok);
    QCOMPARE(static_cast<int>(why.cause), cause);
    // The old channel's session is not waited for; this listing runs on a new one.
    QVERIFY(server_.set_sftp_mode(QString()));
    FileFailure next;
    const QList<QStringList> rows = monitor_->list_dir(QString(), nullptr, &next);
    QVERIFY2(!next.failed(), qPrintable(failure_reason(next)));
    QCOMPARE(rows.size(), 2);
    // A writer lets the stuck sftp-server go, so that it ends with its channel.
    const int writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        ::close(writer);
}

// A server that sends its replies a byte at a time, each well within the reply limit, does not
// keep a request alive: the limit runs from the request, not from the last byte. Here the
// first request after the version exchange (the limits) already fails, so the SFTP start fails
// rather than living on, and so does each file operation's new start.
void TestHostileSftp::a_trickling_reply_ends_at_the_limit() {
    use_mode(QStringLiteral("trickle:700"), false);
    FileFailure why;
    QVERIFY(monitor_->list_dir(QString(), nullptr, &why).isEmpty());
    QCOMPARE(why.cause, FileFailure::Cause::NoFileService);
    QVERIFY(!monitor_->connection_lost());
    next_listing_shows({});
}

QTEST_GUILESS_MAIN(TestHostileSftp)
#include "tst_hostile_sftp.moc"
