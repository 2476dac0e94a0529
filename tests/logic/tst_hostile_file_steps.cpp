#include "file_bytes.h"
#include "file_failure.h"
#include "server_monitor_fixture.h"
#include "test_ssh_server.h"
#include "transfer_control.h"
#include "vps_monitor.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

using namespace std::chrono_literals;

namespace {

constexpr qint64 MIB = 1024 * 1024;
// Short, so that a server that leaves a request unanswered costs the tests little; an operation
// that missed its cancel fails with Cause::TimedOut here instead of Cause::Cancelled.
constexpr std::chrono::milliseconds REPLY_LIMIT{2000};
// Bounds the waits for a thread's operation; none is timed.
constexpr int WAIT_MS = 30000;

// Runs an operation on a thread of its own, as the storage tab's jobs do.
class Running {
  public:
    explicit Running(std::function<bool()> operation)
        : thread_([this, operation = std::move(operation)] {
              result_ = operation();
              over_ = true;
          }) {}
    ~Running() { thread_.join(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    bool over() const { return over_.load(); }
    bool result() const { return result_.load(); }

  private:
    std::atomic<bool> result_{false};
    std::atomic<bool> over_{false};
    std::thread thread_;
};

} // namespace

// The steps of the storage tab against an SFTP server whose replies a proxy holds back: every
// file read is one version of the file, and every step ends soon after its cancel.
class TestHostileFileSteps : public QObject, private ServerMonitorFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void a_read_is_one_version_of_the_file_data();
    void a_read_is_one_version_of_the_file();
    void cancel_reaches_every_step_data();
    void cancel_reaches_every_step();
    void a_folder_gone_after_a_lost_look_is_deleted();
    void a_size_no_file_has_is_unknown();

  private:
    void use_mode(const QString& mode);
};

void TestHostileFileSteps::initTestCase() {
    server_.set_hostile_sftp(true);
    start_server();
    if (QTest::currentTestFailed())
        return;
    monitor_->set_file_reply_limit(REPLY_LIMIT);
}

void TestHostileFileSteps::cleanup() {
    warn_with_server_log();
}

// A clean home, and a monitor whose SFTP channel behaves by mode.
void TestHostileFileSteps::use_mode(const QString& mode) {
    QVERIFY(server_.set_sftp_mode(QString()));
    QVERIFY(monitor_->connect().first);
    QVERIFY(monitor_->execute(QStringLiteral("find . -mindepth 1 -delete")));
    QVERIFY(server_.set_sftp_mode(mode));
    QVERIFY(monitor_->connect().first);
}

void TestHostileFileSteps::a_read_is_one_version_of_the_file_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("whole");
    for (const char* operation : {"download", "preview"}) {
        // Part old, part new: no version of the file.
        QTest::addRow("rewritten in place, %s", operation) << "rewrite" << operation << false;
        QTest::addRow("rewritten larger in place, %s", operation)
            << "rewrite larger" << operation << false;
        // Appended to: from the outside the same as a larger rewrite, so not taken as whole.
        QTest::addRow("grown, %s", operation) << "grow" << operation << false;
        // What it held when it opened is one version.
        QTest::addRow("replaced by rename, %s", operation) << "replace" << operation << true;
    }
}

// The proxy passes the first data and holds every later reply until the file has changed on the
// server; the read then either gives the content the file had when it opened, or fails saying
// the file changed, and a download that fails keeps the earlier local file.
void TestHostileFileSteps::a_read_is_one_version_of_the_file() {
    QFETCH(QString, change);
    QFETCH(QString, operation);
    QFETCH(bool, whole);
    use_mode(QStringLiteral("hold-after-data"));
    const QByteArray old_content = random_bytes(2 * MIB);
    const QByteArray new_content = random_bytes(2 * MIB);
    QVERIFY(server_.put_home_file(QStringLiteral("file.bin"), old_content));
    // A time well in the past: a rewrite now gives the file a time of its own, whatever the
    // clock's resolution.
    const QByteArray path = QFile::encodeName(on_server(QStringLiteral("file.bin")));
    const utimbuf past{1000000000, 1000000000};
    QVERIFY(::utime(path.constData(), &past) == 0);
    const QString local = local_.filePath(QStringLiteral("file.bin"));
    const QByteArray earlier("the user's good copy\n");
    QVERIFY(write_bytes(local, earlier));

    TransferControl control;
    FileFailure why;
    QByteArray got;
    {
        Running read([&] {
            if (operation == QLatin1String("download"))
                return monitor_->download_file(QStringLiteral("file.bin"), local, &control, &why);
            const std::optional<QByteArray> bytes =
                monitor_->get_file_bytes(QStringLiteral("file.bin"), nullptr, &control, &why);
            got = bytes.value_or(QByteArray());
            return bytes.has_value();
        });
        QTRY_VERIFY_WITH_TIMEOUT(control.done.load() > 0 || read.over(), WAIT_MS);
        QVERIFY(!read.over());
        if (change.startsWith(QLatin1String("rewrite"))) {
            QFile file(QString::fromLocal8Bit(path));
            QVERIFY(file.open(QIODevice::ReadWrite)); // in place: no truncation
            const QByteArray content =
                change == QLatin1String("rewrite") ? new_content : new_content + new_content;
            QCOMPARE(file.write(content), content.size());
        } else if (change == QLatin1String("grow")) {
            QFile file(QString::fromLocal8Bit(path));
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(new_content), new_content.size());
        } else {
            QVERIFY(server_.put_home_file(QStringLiteral("file.new"), new_content));
            const QByteArray moved = QFile::encodeName(on_server(QStringLiteral("file.new")));
            QVERIFY(::rename(moved.constData(), path.constData()) == 0);
        }
        QVERIFY(server_.open_sftp_gate());
        QTRY_VERIFY_WITH_TIMEOUT(read.over(), WAIT_MS);
        QCOMPARE(read.result(), whole);
    }
    if (operation == QLatin1String("download"))
        got = read_bytes(local);
    if (whole) {
        QCOMPARE(why, FileFailure());
        QVERIFY(got == old_content);
        return;
    }
    QCOMPARE(why.cause, FileFailure::Cause::Changed);
    if (operation == QLatin1String("download"))
        QCOMPARE(got, earlier);
    QCOMPARE(QDir(local_.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("file.bin")});
}

void TestHostileFileSteps::cancel_reaches_every_step_data() {
    QTest::addColumn<QString>("step");
    for (const char* step :
         {"preview look-up", "delete file", "delete folder", "new folder", "rename"})
        QTest::newRow(step) << step;
}

// Every step waits on a server that holds the reply longer than the reply limit; the cancel
// ends it, saying so (a missed cancel would end at the limit, timed out), and the next
// operation works over the same connection.
void TestHostileFileSteps::cancel_reaches_every_step() {
    QFETCH(QString, step);
    use_mode(QStringLiteral("delay-paths:30000"));
    QCOMPARE(run(QStringLiteral("echo x > file && mkdir folder && echo ok")),
             QStringLiteral("ok\n"));
    TransferControl control;
    FileFailure why;
    {
        Running running([&]() -> bool {
            if (step == QLatin1String("preview look-up"))
                return monitor_->is_folder(QStringLiteral("file"), &why, &control).has_value();
            if (step == QLatin1String("delete file"))
                return monitor_->delete_path(QStringLiteral("file"), false, &why, &control);
            if (step == QLatin1String("delete folder"))
                return monitor_->delete_path(QStringLiteral("folder"), true, &why, &control);
            if (step == QLatin1String("new folder"))
                return monitor_->mkdir(QStringLiteral("made"), &why, &control);
            return monitor_->rename_path(QStringLiteral("file"), QStringLiteral("moved"), &why,
                                         &control);
        });
        QTest::qWait(200); // the step is waiting for its reply, or is about to
        control.cancelled = true;
        QTRY_VERIFY_WITH_TIMEOUT(running.over(), WAIT_MS);
        // A folder delete has run rm by the time it looks; it reports the delete done.
        QCOMPARE(running.result(), step == QLatin1String("delete folder"));
    }
    QCOMPARE(why.cause, FileFailure::Cause::Cancelled);
    QVERIFY(server_.set_sftp_mode(QString()));
    FileFailure next;
    QVERIFY(!monitor_->list_dir(QString(), nullptr, &next).isEmpty());
    QCOMPARE(next, FileFailure());
}

// The look that follows a folder delete goes unanswered past the reply limit: the delete looks
// again, over a new channel, finds the folder gone and reports it deleted.
void TestHostileFileSteps::a_folder_gone_after_a_lost_look_is_deleted() {
    use_mode(QStringLiteral("drop-one-lstat"));
    QCOMPARE(run(QStringLiteral("mkdir -p folder/inner && echo ok")), QStringLiteral("ok\n"));
    FileFailure why{FileFailure::Cause::BadReply, 99};
    QVERIFY(monitor_->delete_path(QStringLiteral("folder"), true, &why));
    QCOMPARE(why, FileFailure());
    QVERIFY(!QFile::exists(on_server(QStringLiteral("folder"))));
}

// A server that states 2^64 - 1 bytes for every open file: the size is taken as unknown, and a
// preview or download reads the file to its end, with a progress total that is never negative.
void TestHostileFileSteps::a_size_no_file_has_is_unknown() {
    use_mode(QStringLiteral("huge-size"));
    const QByteArray content = random_bytes(300 * 1024);
    QVERIFY(server_.put_home_file(QStringLiteral("file.bin"), content));
    FileFailure why;
    TransferControl preview;
    const std::optional<QByteArray> bytes =
        monitor_->get_file_bytes(QStringLiteral("file.bin"), nullptr, &preview, &why);
    QCOMPARE(why, FileFailure());
    QVERIFY(bytes == content);
    QCOMPARE(preview.total.load(), content.size());

    TransferControl download;
    const QString local = local_.filePath(QStringLiteral("file.bin"));
    QVERIFY(monitor_->download_file(QStringLiteral("file.bin"), local, &download, &why));
    QVERIFY(read_bytes(local) == content);
    QCOMPARE(download.total.load(), content.size());
}

QTEST_GUILESS_MAIN(TestHostileFileSteps)
#include "tst_hostile_file_steps.moc"
