/*
 * Uploads a file to a name already taken on a test server, then compares what the server holds
 * with what the upload reported. Two data-driven tests cover renames that go wrong and files with
 * special owners, permissions or links; a third covers a write in place that breaks off. Each test
 * calls prepare() to empty the server's home and set the SFTP mode, then puts the server's copy
 * there and calls upload_file(). The server, the monitor and the local folder come from the
 * fixture and are shared by all rows. Results are read from the server's home on disk, not through
 * the monitor.
 */
#include "file_bytes.h"
#include "file_failure.h"
#include "server_monitor_fixture.h"
#include "test_ssh_server.h"
#include "transfer_control.h"
#include "vps_monitor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <atomic>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Short, so that a rename left unanswered costs the tests little.
constexpr std::chrono::milliseconds REPLY_LIMIT{2000};
// An upper bound in milliseconds, not a fixed wait: the check that uses it polls and goes on as
// soon as the names match.
constexpr int SETTLE_MS = 10000;

const QString NAME = QStringLiteral("data.bin");

// Sets the cancel flag from another thread after a delay.
class CancelLater {
  public:
    // The thread keeps a reference to control, so control must outlive this object.
    CancelLater(TransferControl& control, std::chrono::milliseconds after)
        : thread_([this, &control, after] {
              // The delay is slept in 5 ms slices so that the destructor can end it early; one
              // long sleep would make a quick upload wait out the full delay.
              const auto until = std::chrono::steady_clock::now() + after;
              while (!over_ && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(5ms);
              // The loop also ends when the object is being destroyed, and then the flag must stay
              // as it is.
              if (!over_)
                  control.cancelled = true;
          }) {}
    // The flag goes up before the join, otherwise the join would last until the delay runs out.
    // The join itself is required, since destroying a thread that is still joinable ends the
    // program.
    ~CancelLater() {
        over_ = true;
        thread_.join();
    }
    // The running thread holds this object's address, so a copy could not share it.
    CancelLater(const CancelLater&) = delete;
    CancelLater& operator=(const CancelLater&) = delete;

  private:
    std::atomic<bool> over_{false};
    // Declared after over_ because members are initialised in declaration order: the thread reads
    // over_ as soon as it starts.
    std::thread thread_;
};

QByteArray path_bytes(const QString& path) {
    return QFile::encodeName(path);
}

// Follows a link to its target unless follow is false. A failed call yields mode 0, which matches
// no file type, so a missing file cannot pass for a link.
struct stat status_of(const QString& path, bool follow = true) {
    struct stat status {};
    if ((follow ? ::stat : ::lstat)(path_bytes(path).constData(), &status) != 0)
        status.st_mode = 0;
    return status;
}

} // namespace

// Replacing a file on the server: what the server ends up holding is what the monitor says,
// whatever the server does with the renames, and a file is replaced only where sftp put would
// write it, keeping its link, permission bits, owner and group.
class TestReplaceUpload : public QObject, private ServerMonitorFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void the_name_never_loses_its_content_data();
    void the_name_never_loses_its_content();
    void a_file_is_replaced_as_sftp_put_would_data();
    void a_file_is_replaced_as_sftp_put_would();
    void a_write_in_place_that_stops_says_so();

  private:
    // A fresh home with the server's copy of NAME, and SFTP channels from now on behaving by mode.
    void prepare(const QString& mode);
    // Lists only the top level of the home, sorted by name. Hidden entries are included because
    // the name given to content moved aside starts with a dot, and a leftover of that kind has to
    // show up.
    QStringList names_on_server() const {
        return QDir(server_.home_dir())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
};

void TestReplaceUpload::initTestCase() {
    server_.set_hostile_sftp(true);
    start_server();
    // A failed check inside start_server() returns only from that function, so the failure is
    // looked up here before monitor_ is used.
    if (QTest::currentTestFailed())
        return;
    monitor_->set_file_reply_limit(REPLY_LIMIT);
}

// The chmod result is ignored because only the shut folder row creates that folder; after other
// rows the call simply fails.
void TestReplaceUpload::cleanup() {
    warn_with_server_log();
    // Whatever a test left: a folder the login may not change would keep the next one from
    // starting clean.
    (void)::chmod(path_bytes(on_server(QStringLiteral("shut"))).constData(), 0755);
}

// The home is emptied before the requested mode is set, so the cleaning does not run under it. The
// second connect() comes after the mode change, and what the caller uploads next runs under that
// mode.
void TestReplaceUpload::prepare(const QString& mode) {
    QVERIFY(server_.set_sftp_mode(QString()));
    QVERIFY(monitor_->connect().first);
    // The -mindepth 1 spares the starting folder itself, while everything in it goes, hidden files
    // included.
    QVERIFY(monitor_->execute(QStringLiteral("find . -mindepth 1 -delete")));
    QVERIFY(server_.set_sftp_mode(mode));
    QVERIFY(monitor_->connect().first);
}

void TestReplaceUpload::the_name_never_loses_its_content_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("cancel");
    // What the server holds afterwards: "new" (replaced, and true), "old" (as it was), "aside"
    // (the old content where the message says), "either" (the server stopped answering),
    // "folder" (a folder at the name, untouched).
    QTest::addColumn<QString>("holds");
    QTest::addColumn<FileFailure::Cause>("cause");
    using enum FileFailure::Cause;
    // Joined in front of a second mode with a plus sign. In these rows rename 2 moves the old file
    // aside and rename 3 gives the new file its name, as the row names tell.
    const QString plain = QStringLiteral("no-posix-rename+");
    QTest::addRow("refused") << "refuse-rename:1" << false << "old" << Refused;
    // The rename happens although the reply says denied, so success has to be reported from what
    // the server holds, not from the reply.
    QTest::addRow("done, answered denied") << "deny-rename:1" << false << "new" << None;
    // The cancel comes after the rename has taken effect, so the expected result is a plain
    // success and not Cancelled.
    QTest::addRow("unanswered, cancelled") << "drop-rename:1" << true << "new" << None;
    QTest::addRow("unanswered") << "drop-rename:1" << false << "either" << MayBeReplaced;
    QTest::addRow("plain, every rename refused")
        << plain + QLatin1String("refuse-rename:1") << false << "old" << Refused;
    QTest::addRow("plain, the old file cannot step aside")
        << plain + QLatin1String("refuse-rename:2") << false << "old" << Refused;
    // Refusing starts at rename 3, the new file's, and the attempt to bring the old file back is
    // refused too. The name is then left empty, and the message must say where the old content
    // went.
    QTest::addRow("plain, the old file cannot come back")
        << plain + QLatin1String("refuse-rename:3") << false << "aside" << OldContentAside;
    QTest::addRow("plain, done, answered denied")
        << plain + QLatin1String("deny-rename:3") << false << "new" << None;
    // Cancelled while the old file is stepping aside: the old content must be back under its own
    // name before the upload reports Cancelled.
    QTest::addRow("plain, stepping aside unanswered, cancelled")
        << plain + QLatin1String("drop-rename:2") << true << "old" << Cancelled;
    QTest::addRow("plain, the new file's rename unanswered, cancelled")
        << plain + QLatin1String("drop-rename:3") << true << "new" << None;
    QTest::addRow("a folder said to be a file")
        << "folder-as-file" << false << "folder" << PermissionDenied;
    QTest::addRow("plain, a folder said to be a file")
        << plain + QLatin1String("folder-as-file") << false << "folder" << PermissionDenied;
}

void TestReplaceUpload::the_name_never_loses_its_content() {
    QFETCH(QString, mode);
    QFETCH(bool, cancel);
    QFETCH(QString, holds);
    QFETCH(FileFailure::Cause, cause);
    prepare(mode);
    const QByteArray old_content("the server's copy\n");
    const QString remote = on_server(NAME);
    // Putting a file inside the folder creates the folder at NAME and gives the test something to
    // find untouched later.
    if (holds == QLatin1String("folder"))
        QVERIFY(server_.put_home_file(NAME + QStringLiteral("/inside.txt"), old_content));
    else
        QVERIFY(server_.put_home_file(NAME, old_content));
    const QByteArray content = random_bytes(64 * 1024);
    const QString local = local_.filePath(NAME);
    QVERIFY(write_bytes(local, content));

    TransferControl control;
    FileFailure why;
    bool ok = false;
    {
        // The inner block ends the canceller, and joins its thread, before any result is checked
        // and while control still exists. The cancel comes 300 ms in, well before the 2000 ms
        // reply limit, so it arrives while a dropped reply is still being waited for.
        std::optional<CancelLater> later;
        if (cancel)
            later.emplace(control, 300ms);
        ok = monitor_->upload_file(local, NAME, &control, &why);
    }
    qInfo("%s", qPrintable(failure_reason(why)));
    QCOMPARE(why.cause, cause);
    // The return value and the failure record must agree: true exactly when no failure is
    // recorded.
    QCOMPARE(ok, !why.failed());
    if (holds == QLatin1String("new")) {
        QVERIFY(read_bytes(remote) == content);
    } else if (holds == QLatin1String("old")) {
        QCOMPARE(read_bytes(remote), old_content);
    } else if (holds == QLatin1String("aside")) {
        // Nothing may remain at the name, and the place reported must hold the old bytes. It must
        // also be the only entry left, which shows that the uploaded temporary file was removed.
        QVERIFY(!QFileInfo::exists(remote));
        QVERIFY(why.where.startsWith(QStringLiteral(".data.bin.vps-monitor-")));
        QCOMPARE(read_bytes(on_server(why.where)), old_content);
        QCOMPARE(failure_reason(why),
                 QStringLiteral("the old content of data.bin is now in ") + why.where);
        QCOMPARE(names_on_server(), QStringList{why.where});
    } else if (holds == QLatin1String("either")) {
        // Without an answer both outcomes are allowed, but a mixture or a shortened file is not.
        const QByteArray now = read_bytes(remote);
        QVERIFY(now == content || now == old_content);
        QCOMPARE(failure_reason(why),
                 QStringLiteral("the server stopped answering; data.bin may have been replaced"));
    } else {
        QVERIFY(QFileInfo(remote).isDir());
        QCOMPARE(read_bytes(on_server(NAME + QStringLiteral("/inside.txt"))), old_content);
    }
    // Nothing of the upload stays behind (a cancelled one removes its file without waiting).
    if (holds == QLatin1String("new") || holds == QLatin1String("old") ||
        holds == QLatin1String("folder"))
        QTRY_COMPARE_WITH_TIMEOUT(names_on_server(), QStringList{NAME}, SETTLE_MS);
}

void TestReplaceUpload::a_file_is_replaced_as_sftp_put_would_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<FileFailure::Cause>("cause");
    using enum FileFailure::Cause;
    QTest::addRow("link to a file") << "link" << None;
    QTest::addRow("read-only file") << "read-only" << PermissionDenied;
    QTest::addRow("another user's file") << "root's" << PermissionDenied;
    QTest::addRow("another user's file the login may write") << "root's, writable" << UnsafeReplace;
    QTest::addRow("folder that takes no new files") << "shut folder" << UnsafeReplace;
}

// Refused files are left untouched; where only the replace is unsafe, writing in place works and
// keeps the file's owner.
void TestReplaceUpload::a_file_is_replaced_as_sftp_put_would() {
    QFETCH(QString, setup);
    QFETCH(FileFailure::Cause, cause);
    // Matches both rows that start with root's, the writable one included.
    const bool root_owned = setup.startsWith(QLatin1String("root's"));
    // Only root can give a file to user 0, so these rows are skipped otherwise.
    if (root_owned && ::geteuid() != 0)
        QSKIP("a file of another user is made by root; the tests do not run as root");
    if (root_owned && server_.user() == QStringLiteral("root"))
        QSKIP("the server logs in as root, who may write any file");
    prepare(QString());
    const QByteArray old_content("the server's copy\n");
    QString name = NAME;
    QString file = on_server(NAME);
    if (setup == QLatin1String("shut folder")) {
        name = QStringLiteral("shut/") + NAME;
        file = on_server(name);
    }
    QVERIFY(server_.put_home_file(name, old_content));
    if (setup == QLatin1String("link")) {
        name = QStringLiteral("link.bin");
        // The link target is the bare name, resolved from the link's own folder. The variable file
        // still points at data.bin, so the later checks read the target while the upload goes to
        // link.bin.
        QVERIFY(QFile::link(NAME, on_server(name)));
    } else if (setup == QLatin1String("read-only")) {
        QCOMPARE(::chmod(path_bytes(file).constData(), 0444), 0);
    } else if (root_owned) {
        QCOMPARE(::chown(path_bytes(file).constData(), 0, 0), 0);
        QCOMPARE(::chmod(path_bytes(file).constData(),
                         setup.endsWith(QLatin1String("writable")) ? 0666 : 0644),
                 0);
    } else {
        // The folder is closed only now because the server's copy had to be created in it first.
        // Mode 0555 blocks new entries but not writing to the file already there.
        QCOMPARE(::chmod(path_bytes(on_server(QStringLiteral("shut"))).constData(), 0555), 0);
    }
    // Taken after the setup has changed modes and owner, so the comparison at the end expects
    // those values.
    const struct stat before = status_of(file);
    const QByteArray content = random_bytes(64 * 1024);
    const QString local = local_.filePath(NAME);
    QVERIFY(write_bytes(local, content));

    FileFailure why;
    const bool ok = monitor_->upload_file(local, name, nullptr, &why);
    qInfo("%s", qPrintable(failure_reason(why)));
    QCOMPARE(why.cause, cause);
    QCOMPARE(ok, !why.failed());
    QCOMPARE(read_bytes(file), ok ? content : old_content);
    if (cause == FileFailure::Cause::UnsafeReplace) {
        QCOMPARE(unsafe_replace_question(why.name),
                 why.name + QStringLiteral(" cannot be replaced safely on the server. Write over "
                                           "it in place?"));
        // The same upload in place must now succeed, and it must also clear the UnsafeReplace left
        // in why by the first attempt.
        QVERIFY2(monitor_->upload_file(local, name, nullptr, &why, UploadMode::InPlace),
                 qPrintable(failure_reason(why)));
        QCOMPARE(why, FileFailure());
        QVERIFY(read_bytes(file) == content);
    }
    // The file is the same file, or one like it: its kind, permission bits, owner and group.
    const struct stat after = status_of(file);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    // Checked without following the link, as the followed status would describe data.bin even if
    // link.bin were still a link.
    if (setup == QLatin1String("link"))
        QVERIFY(S_ISLNK(status_of(on_server(name), false).st_mode));
    QStringList expected{NAME};
    if (setup == QLatin1String("link"))
        expected.append(QStringLiteral("link.bin"));
    else if (setup == QLatin1String("shut folder"))
        expected = {QStringLiteral("shut")};
    QCOMPARE(names_on_server(), expected);
}

// The file is emptied before it is written over: a write that stops part-way says the file is
// cut short, and why.
void TestReplaceUpload::a_write_in_place_that_stops_says_so() {
    prepare(QStringLiteral("exit-after-writes:1"));
    QVERIFY(server_.put_home_file(NAME, QByteArray("the server's copy\n")));
    const QString local = local_.filePath(NAME);
    // 4 MiB is meant to take more than one write, so that stopping after the first leaves the file
    // incomplete.
    QVERIFY(write_bytes(local, random_bytes(4 * 1024 * 1024)));
    FileFailure why;
    QVERIFY(!monitor_->upload_file(local, NAME, nullptr, &why, UploadMode::InPlace));
    // The cause tells what became of the file, and under tells what brought it about; the message
    // is built from both.
    QCOMPARE(why.cause, FileFailure::Cause::CutShort);
    QCOMPARE(why.under, FileFailure::Cause::ConnectionLost);
    QCOMPARE(failure_reason(why),
             QStringLiteral("data.bin was cut short on the server: the connection was lost"));
    QVERIFY(QFileInfo(on_server(NAME)).size() < 4 * 1024 * 1024);
}

// Supplies an application object without any GUI, so the tests run where there is no display.
QTEST_GUILESS_MAIN(TestReplaceUpload)
#include "tst_replace_upload.moc"
