/*
 * Runs SftpSession::download_batch() and upload_batch() against a running test server, then checks
 * what was reported for each file and which bytes ended up on disk. A test writes its source files
 * with put(), describes them with file_for(), opens a session of its own and hands the list to
 * run_batch(), which gathers the callbacks in an Outcome. The tag ties a reported outcome to the
 * expected content. init() has to empty both batch folders before each row, because the tests look
 * at whole folder listings. A server mode is set before the session is opened.
 */
#include "file_bytes.h"
#include "file_failure.h"
#include "server_monitor_fixture.h"
#include "ssh/sftp_session.h"
#include "ssh/ssh_connection.h"
#include "test_ssh_server.h"
#include "transfer_control.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTest>
#include <chrono>
#include <memory>
#include <sys/stat.h>

using namespace std::chrono_literals;
using BatchFile = SftpSession::BatchFile;
using Cause = FileFailure::Cause;

namespace {

// Short, so that a stalled server costs the tests little.
constexpr std::chrono::milliseconds REPLY_LIMIT{1500};

// Decides which batch call run_batch() makes and which side source_path() and target_path() name:
// Down reads on the server and writes locally, Up the reverse.
enum class Direction { Down, Up };

// What a batch said: its result, and each file's outcome by tag with how often it was told.
struct Outcome {
    // The batch call's own result. It stays true when a single file fails and turns false when the
    // stream breaks, so it says nothing about one file.
    bool ok = false;
    // value() gives a default FileFailure for a tag that was never reported, so the tests compare
    // calls with 1 before they read a cause here.
    QMap<quint64, FileFailure> failures;
    QMap<quint64, int> calls;
    int asked_after_end = 0; // next() calls after it gave no file
};

// Hands out the files in list order and records what comes back. on_finished runs inside the batch
// call, after the outcome is stored, so it can change a TransferControl while other files are
// still being copied. The callbacks capture locals by reference and must not be called once this
// function has returned.
Outcome run_batch(SftpSession& session, Direction direction, QList<BatchFile> files,
                  const std::function<void(const BatchFile&)>& on_finished = {}) {
    Outcome outcome;
    qsizetype given = 0;
    bool ended = false;
    const SftpSession::NextFile next = [&]() -> std::optional<BatchFile> {
        if (given < files.size())
            return files.at(given++);
        // The first call past the end is expected and adds 0. With 3 files, the fourth call sets
        // ended and a fifth would add 1.
        outcome.asked_after_end += ended ? 1 : 0;
        ended = true;
        return std::nullopt;
    };
    const SftpSession::FileFinished finished = [&](const BatchFile& file,
                                                   const FileFailure& failure) {
        outcome.failures[file.tag] = failure;
        // operator[] starts a new tag at 0. A file reported twice ends at 2, while failures keeps
        // just the last outcome.
        ++outcome.calls[file.tag];
        if (on_finished)
            on_finished(file);
    };
    outcome.ok = direction == Direction::Down ? session.download_batch(next, finished)
                                              : session.upload_batch(next, finished);
    return outcome;
}

// Hidden entries are included because temporaries have names that start with a dot. The listing is
// sorted by name, so a test can compare it with a list built in that order; a missing folder gives
// an empty list.
QStringList names_in(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// stat() follows links. On failure the mode is set to 0, so the permission bits of a missing file
// can't match an expected mode such as 640.
struct stat status_of(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        status.st_mode = 0;
    return status;
}

// Turns the cause into text, so that a failed QCOMPARE prints both numbers.
QString cause_name(Cause cause) {
    return QString::number(static_cast<int>(cause));
}

} // namespace

// Many files copied in one operation, both ways, against the real server: each file exact or
// failed on its own, nothing half-written left behind.
class TestSftpBatch : public QObject, private ServerMonitorFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void every_file_is_copied_exactly_data();
    void every_file_is_copied_exactly();
    void a_failing_file_fails_alone_data();
    void a_failing_file_fails_alone();
    void a_cancelled_item_leaves_nothing_behind_data();
    void a_cancelled_item_leaves_nothing_behind();
    void a_broken_stream_reports_every_file_data();
    void a_broken_stream_reports_every_file();

  private:
    // A connection and an SFTP session of its own, outside the monitor.
    struct OwnSession {
        // Declared before files and therefore destroyed after it: the SFTP session is opened on
        // this connection and has to go first.
        std::unique_ptr<SshConnection> connection;
        std::unique_ptr<SftpSession> files;
    };
    OwnSession open_session() const;
    // The server's batch folder as a path this process can open itself. The tests use it to read
    // uploaded files and list the folder without going through SFTP.
    QString remote_dir() const { return on_server(QStringLiteral("batch")); }
    QString local_dir() const { return local_.filePath(QStringLiteral("batch")); }
    // A relative name, unlike remote_dir(): the server resolves it from the folder the login
    // starts in, where init() creates batch.
    static QByteArray remote_name(const QString& name) { return "batch/" + name.toUtf8(); }
    // Together with target_path() this lets one test body serve both directions: for the same
    // name, one gives the server's side and the other the local side.
    QString source_path(Direction direction, const QString& name) const {
        return (direction == Direction::Down ? remote_dir() : local_dir()) + QLatin1Char('/') +
               name;
    }
    QString target_path(Direction direction, const QString& name) const {
        return (direction == Direction::Down ? local_dir() : remote_dir()) + QLatin1Char('/') +
               name;
    }
    // Writes a file where a transfer reads it (down: on the server, owned by the login) or
    // writes it.
    bool put(const QString& path, const QByteArray& content) const {
        // The slash keeps out folders that merely begin alike: with a home of /x/home, the path
        // /x/home2/f1 is not taken for a server file. put_home_file() gets the part after it, such
        // as batch/f1.
        const QString home = server_.home_dir() + QLatin1Char('/');
        return path.startsWith(home) ? server_.put_home_file(path.mid(home.size()), content)
                                     : write_bytes(path, content);
    }
    // The two ends don't depend on the direction; the batch call decides which one is read. size
    // is the size stated to the batch, and replacing is off unless the test turns it on. Only a
    // pointer to control is stored, so the control must outlive the batch.
    BatchFile file_for(const QString& name, qint64 size, TransferControl* control,
                       quint64 tag) const {
        return {remote_name(name),
                local_dir() + QLatin1Char('/') + name,
                static_cast<quint64>(size),
                false,
                control,
                tag};
    }
};

// Hostile SFTP is switched on before the server is started; the single rows then choose its
// behaviour with set_sftp_mode().
void TestSftpBatch::initTestCase() {
    server_.set_hostile_sftp(true);
    start_and_connect();
}

// Qt Test calls this before every data row. A lost connection is restored and the previous row's
// mode cleared before run() sends its command.
void TestSftpBatch::init() {
    connect_again_if_lost();
    QVERIFY(server_.set_sftp_mode(QString()));
    // chmod gives back the access that an earlier row took from a file. Its failure is ignored, as
    // there is no batch folder at first. "done" is printed only if both rm and mkdir succeeded.
    QCOMPARE(run(QStringLiteral("chmod -R u+rwX batch 2>/dev/null; rm -rf batch && mkdir batch "
                                "&& echo done")),
             QStringLiteral("done\n"));
    QDir(local_dir()).removeRecursively();
    QVERIFY(QDir().mkpath(local_dir()));
}

void TestSftpBatch::cleanup() {
    warn_with_server_log();
}

// Gives back an empty files pointer if either step fails, with the reason in a warning, so callers
// must check files before use. REPLY_LIMIT bounds the wait for a reply, which the stalled rows
// rely on to end soon.
TestSftpBatch::OwnSession TestSftpBatch::open_session() const {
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
        session.files = SftpSession::open(*session.connection, &error, REPLY_LIMIT);
    if (!session.files)
        qWarning("no SFTP session: %s", qPrintable(error));
    return session;
}

void TestSftpBatch::every_file_is_copied_exactly_data() {
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QList<qint64>>("sizes");
    QList<qint64> small;
    // Sizes from 1 to 6000 bytes, never empty: i = 15 gives 5955 + 1 = 5956, and i = 16 wraps
    // round to 352 + 1 = 353.
    for (int i = 0; i < 300; ++i)
        small.append((i * 397) % 6000 + 1);
    // Empty, a byte, around one request (OpenSSH takes 255 KiB), and several requests.
    const QList<qint64> sizes{0, 1, 65535, 255 * 1024, 255 * 1024 + 1, 3 * 1024 * 1024 + 7};
    // Together more than the first in-flight bound: it is carried from file to file.
    const QList<qint64> large(12, 2 * 1024 * 1024);
    QList<qint64> mixed;
    // Grows in steps of 7919 bytes from 0 to 59 * 7919 = 467221, so files of one request and of
    // several are in flight together. The empty file appended below makes the batch end on one
    // without data.
    for (int i = 0; i < 60; ++i)
        mixed.append((i * 7919) % (600 * 1024));
    mixed.append(0);
    for (const Direction direction : {Direction::Down, Direction::Up}) {
        const char* way = direction == Direction::Down ? "down" : "up";
        QTest::addRow("%s: 300 small files", way) << direction << QString() << small;
        QTest::addRow("%s: sizes", way) << direction << QString() << sizes;
        QTest::addRow("%s: 12 files of 2 MiB", way) << direction << QString() << large;
        QTest::addRow("%s: replies reordered", way)
            << direction << QStringLiteral("reorder") << mixed;
    }
}

// Writes random content on the source side, copies all of it in one batch and compares each target
// byte for byte. The mode is set before the session is opened, so that the session runs under it.
void TestSftpBatch::every_file_is_copied_exactly() {
    QFETCH(Direction, direction);
    QFETCH(QString, mode);
    QFETCH(QList<qint64>, sizes);
    QVERIFY(server_.set_sftp_mode(mode));
    TransferControl control;
    QList<BatchFile> files;
    QList<QByteArray> contents;
    QStringList names;
    qint64 total = 0;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        // Padded to three digits so that name order equals creation order: f002 sorts before f010,
        // whereas f10 would sort before f2. The folder listings at the end are compared with names
        // in this order.
        const QString name = QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0'));
        contents.append(random_bytes(sizes.at(i)));
        QVERIFY(put(source_path(direction, name), contents.last()));
        // An upload gives the new file the local file's permission bits.
        QVERIFY(::chmod(QFile::encodeName(source_path(direction, name)).constData(), 0640) == 0);
        files.append(file_for(name, sizes.at(i), &control, static_cast<quint64>(i)));
        names.append(name);
        total += sizes.at(i);
    }
    const OwnSession session = open_session();
    QVERIFY(session.files);
    const Outcome outcome = run_batch(*session.files, direction, files);
    QVERIFY(outcome.ok);
    QCOMPARE(outcome.asked_after_end, 0);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const quint64 tag = files.at(i).tag;
        QCOMPARE(outcome.calls.value(tag), 1);
        QCOMPARE(cause_name(outcome.failures.value(tag).cause), cause_name(Cause::None));
        const QString target = target_path(direction, names.at(i));
        QVERIFY2(read_bytes(target) == contents.at(i), qPrintable(target));
        // st_mode holds the file type as well. The mask leaves the permission bits, so 0100640
        // prints as 640 in octal.
        if (direction == Direction::Up)
            QCOMPARE(QString::number(status_of(target).st_mode & 0777, 8), QStringLiteral("640"));
    }
    // All files share one control, so done has to be the sum of their sizes.
    QCOMPARE(control.done.load(), total);
    QCOMPARE(control.total.load(), -1); // the caller's to set
    // No temporary left on either side.
    QCOMPARE(names_in(remote_dir()), names);
    QCOMPARE(names_in(local_dir()), names);
}

// The test body recognises a condition by the text of odd_case, so a new text here needs a branch
// there. cause applies to the odd file alone; None marks the row in which it is copied after all.
void TestSftpBatch::a_failing_file_fails_alone_data() {
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<QString>("odd_case");
    QTest::addColumn<Cause>("cause");
    QTest::newRow("down: unreadable on the server")
        << Direction::Down << "unreadable" << Cause::PermissionDenied;
    QTest::newRow("down: missing on the server")
        << Direction::Down << "missing" << Cause::NoSuchFile;
    QTest::newRow("down: local file there") << Direction::Down << "taken" << Cause::Refused;
    QTest::newRow("down: local file there, replaced")
        << Direction::Down << "taken, replace" << Cause::None;
    QTest::newRow("down: not the listed size") << Direction::Down << "resized" << Cause::Changed;
    QTest::newRow("down: no local folder") << Direction::Down << "no folder" << Cause::LocalWrite;
    QTest::newRow("up: name taken on the server") << Direction::Up << "taken" << Cause::Refused;
    QTest::newRow("up: no local file") << Direction::Up << "missing" << Cause::LocalRead;
    QTest::newRow("up: no folder on the server")
        << Direction::Up << "no folder" << Cause::NoSuchFile;
}

// Copies six ordinary files with one odd file among them. Only the odd one may report a failure;
// the batch itself must succeed and the other six must arrive intact.
void TestSftpBatch::a_failing_file_fails_alone() {
    QFETCH(Direction, direction);
    QFETCH(QString, odd_case);
    QFETCH(Cause, cause);
    TransferControl control;
    QList<BatchFile> files;
    QList<QByteArray> contents;
    for (quint64 i = 0; i < 6; ++i) {
        const QString name = QStringLiteral("f%1").arg(i);
        // From 10000 bytes for f0 to 510000 for f5, so the files take different times to finish.
        contents.append(random_bytes(static_cast<qint64>(10000 + i * 100000)));
        QVERIFY(put(source_path(direction, name), contents.last()));
        files.append(file_for(name, contents.last().size(), &control, i));
    }
    // The odd file goes in the middle, among files in flight.
    const QString odd = QStringLiteral("odd");
    const QByteArray odd_content = random_bytes(70000);
    const QByteArray old_content("what was there");
    // Tag 99 lies outside 0 to 5, the tags that double as indexes into contents.
    BatchFile odd_file = file_for(odd, odd_content.size(), &control, 99);
    if (odd_case != QStringLiteral("missing"))
        QVERIFY(put(source_path(direction, odd), odd_content));
    // Matches both "taken" rows; only the one ending in "replace" also permits overwriting.
    if (odd_case.startsWith(QStringLiteral("taken")))
        QVERIFY(put(target_path(direction, odd), old_content));
    odd_file.replace = odd_case.endsWith(QStringLiteral("replace"));
    if (odd_case == QStringLiteral("unreadable"))
        QCOMPARE(run(QStringLiteral("chmod 000 batch/odd && echo done")), QStringLiteral("done\n"));
    // States 70001 bytes for a file of 70000, as if it had shrunk after it was listed.
    if (odd_case == QStringLiteral("resized"))
        odd_file.size = *odd_file.size + 1;
    // The folder nowhere is not created on either side.
    if (odd_case == QStringLiteral("no folder") && direction == Direction::Down)
        odd_file.local = local_dir() + QStringLiteral("/nowhere/odd");
    if (odd_case == QStringLiteral("no folder") && direction == Direction::Up)
        odd_file.remote = remote_name(QStringLiteral("nowhere/odd"));
    // Goes in after f2. The other files keep their tags, so contents can still be looked up by tag
    // although list positions have shifted.
    files.insert(3, odd_file);

    const OwnSession session = open_session();
    QVERIFY(session.files);
    const Outcome outcome = run_batch(*session.files, direction, files);
    QVERIFY(outcome.ok);
    for (const BatchFile& file : files)
        QCOMPARE(outcome.calls.value(file.tag), 1);
    QCOMPARE(cause_name(outcome.failures.value(99).cause), cause_name(cause));
    for (quint64 i = 0; i < 6; ++i) {
        QCOMPARE(cause_name(outcome.failures.value(i).cause), cause_name(Cause::None));
        QVERIFY(read_bytes(target_path(direction, QStringLiteral("f%1").arg(i))) ==
                contents.at(static_cast<qsizetype>(i)));
    }
    // The odd file's target holds what it held before, or the new content when it was copied.
    const QString target = target_path(direction, odd);
    if (cause == Cause::None)
        QVERIFY(read_bytes(target) == odd_content);
    else if (odd_case.startsWith(QStringLiteral("taken")))
        QCOMPARE(read_bytes(target), old_content);
    else
        QVERIFY(!QFileInfo::exists(target));
    // No temporary left on either side: only the files put there.
    for (const QString& folder : {local_dir(), remote_dir()}) {
        const QStringList names = names_in(folder);
        for (const QString& name : names)
            QVERIFY2(!name.startsWith(QLatin1Char('.')),
                     qPrintable(folder + QLatin1Char('/') + name));
    }
}

void TestSftpBatch::a_cancelled_item_leaves_nothing_behind_data() {
    QTest::addColumn<Direction>("direction");
    QTest::newRow("down") << Direction::Down;
    QTest::newRow("up") << Direction::Up;
}

// Two items share the batch; one is cancelled once the other's first file is in. Files are
// served in the order given: the cancelled item's large file is then under way, and its later
// ones are open or opening, waiting for room.
void TestSftpBatch::a_cancelled_item_leaves_nothing_behind() {
    QFETCH(Direction, direction);
    // One control for each item, shared by that item's files: a flag set here must not touch the
    // files of the other.
    TransferControl cancelled_item;
    TransferControl kept_item;
    QList<BatchFile> files;
    QMap<quint64, QByteArray> contents;
    QMap<quint64, QString> names;
    // The tag is the file's position in the list, taken before the append. It also names the file
    // and is the key to its content.
    const auto add = [&](TransferControl* control, qint64 size) {
        const quint64 tag = static_cast<quint64>(files.size());
        const QString name = QStringLiteral("f%1").arg(tag);
        contents[tag] = random_bytes(size);
        names[tag] = name;
        QVERIFY(put(source_path(direction, name), contents[tag]));
        files.append(file_for(name, size, control, tag));
    };
    // The order matters: tag 0 is the kept file whose end triggers the cancel, and tag 1 is large
    // enough to be unfinished then. Tags 12 and 13 also belong to the cancelled item, behind ten
    // small kept files.
    add(&kept_item, 8 * 1024 * 1024);
    add(&cancelled_item, 48 * 1024 * 1024);
    for (int i = 0; i < 10; ++i)
        add(&kept_item, 3000 + i);
    add(&cancelled_item, 1024 * 1024);
    add(&cancelled_item, 100);
    add(&kept_item, 2 * 1024 * 1024);
    const OwnSession session = open_session();
    QVERIFY(session.files);
    // Runs for every kept file that finishes. The first sets the flag in the middle of the batch,
    // and setting it again changes nothing.
    const Outcome outcome = run_batch(*session.files, direction, files, [&](const BatchFile& file) {
        if (file.control == &kept_item)
            cancelled_item.cancelled = true;
    });
    QVERIFY(outcome.ok);
    int stopped = 0;
    for (const BatchFile& file : files) {
        QCOMPARE(outcome.calls.value(file.tag), 1);
        const Cause cause = outcome.failures.value(file.tag).cause;
        const QString target = target_path(direction, names[file.tag]);
        if (file.control == &kept_item || cause == Cause::None) {
            // Kept, or finished before the cancel came.
            QCOMPARE(cause_name(cause), cause_name(Cause::None));
            QVERIFY(read_bytes(target) == contents[file.tag]);
        } else {
            QCOMPARE(cause_name(cause), cause_name(Cause::Cancelled));
            QVERIFY2(!QFileInfo::exists(target), qPrintable(target));
            ++stopped;
        }
    }
    // The files of 48 MiB, 1 MiB and 100 bytes. This also rules out a run in which the cancel came
    // too late to stop one of them.
    QCOMPARE(stopped, 3);
    // Checked at once, without waiting: local temporaries must be gone when the batch returns.
    QCOMPARE(names_in(local_dir()).filter(QStringLiteral(".vps-monitor-")), QStringList());
    // A removal still on its way when the batch ended is carried out by the server.
    QTRY_COMPARE_WITH_TIMEOUT(names_in(remote_dir()).filter(QStringLiteral(".vps-monitor-")),
                              QStringList(), 5000);
}

// Each mode makes the server stop answering at a point where files are already under way in that
// direction.
void TestSftpBatch::a_broken_stream_reports_every_file_data() {
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<QString>("mode");
    QTest::newRow("down: reads unanswered") << Direction::Down << "stall-from:5";
    QTest::newRow("up: writes unanswered") << Direction::Up << "stall-from:6";
}

// After a stall no file can finish, yet each must be reported exactly once, as timed out. The
// batch must then fail, mark the session broken and not ask for more files after the end of the
// list.
void TestSftpBatch::a_broken_stream_reports_every_file() {
    QFETCH(Direction, direction);
    QFETCH(QString, mode);
    TransferControl control;
    QList<BatchFile> files;
    for (quint64 i = 0; i < 5; ++i) {
        const QString name = QStringLiteral("f%1").arg(i);
        QVERIFY(put(source_path(direction, name), random_bytes(5000)));
        files.append(file_for(name, 5000, &control, i));
    }
    // Set once the sources are in place and before the session is opened.
    QVERIFY(server_.set_sftp_mode(mode));
    const OwnSession session = open_session();
    QVERIFY(session.files);
    const Outcome outcome = run_batch(*session.files, direction, files);
    QVERIFY(!outcome.ok);
    QVERIFY(session.files->broken());
    QCOMPARE(outcome.asked_after_end, 0);
    for (const BatchFile& file : files) {
        QCOMPARE(outcome.calls.value(file.tag), 1);
        QCOMPARE(cause_name(outcome.failures.value(file.tag).cause), cause_name(Cause::TimedOut));
    }
    // An upload has its sources in this folder, so only a download can expect it to be empty.
    if (direction == Direction::Down) // nothing written locally, not even a temporary
        QCOMPARE(names_in(local_dir()), QStringList());
}

// Runs without a GUI. The .moc file is included below because the Q_OBJECT class is defined in
// this source file.
QTEST_GUILESS_MAIN(TestSftpBatch)
#include "tst_sftp_batch.moc"
