/*
 * Checks the remote file operations of the monitor from the text of a listing row up to the effect
 * on the server's disk. The first tests call the listing, size and quoting functions directly on
 * made-up entries. The others use one connection opened in initTestCase, and init empties the
 * server's home before each of them, so they share the session but no remote files. They act
 * through monitor_ and then look at the result on disk or through a further listing, which also
 * shows that the channel still answers after a failure.
 */
#include "directory_listing.h"
#include "file_failure.h"
#include "server_monitor_fixture.h"
#include "shell_quote.h"
#include "test_ssh_server.h"
#include "utf8_text.h"
#include "vps_monitor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Lets the enum be a column type for addColumn and QFETCH.
Q_DECLARE_METATYPE(FileFailure::Cause)

namespace {

// A listening Unix socket at path, left in place when this process ends.
bool make_socket(const QString& path) {
    // Zeroed, so the path copied in below is already followed by its terminating zero.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // Equal length is refused too, since the terminating zero needs a byte: where sun_path holds
    // 108 bytes, as on Linux, 107 is the longest path that fits.
    if (bytes.size() >= static_cast<qsizetype>(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
    // bind is what creates the entry in the file system; closing the descriptor does not take it
    // away again, so the tests can meet it as a file type.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool made =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // Also reached when bind failed, so the descriptor is not leaked in either case.
    if (fd >= 0)
        ::close(fd);
    return made;
}

} // namespace

// Listing rows and quoting as pure functions, then every file operation against a real server,
// checked on the server's disk, with names that mean something to a shell.
class TestRemoteFiles : public QObject, private ServerMonitorFixture {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test runs initTestCase once before all tests, cleanupTestCase once after them, and init
    // before every test and every row of a table.
    void initTestCase();
    void cleanupTestCase();
    void init();

    void listing_order_and_text();
    void listing_without_attributes();
    void only_the_folder_type_is_a_folder_data();
    void only_the_folder_type_is_a_folder();
    void size_text_data();
    void size_text();
    void listing_leaves_out_names_outside_the_folder_data();
    void listing_leaves_out_names_outside_the_folder();
    void shell_quote_data();
    void shell_quote();

    void failure_values_without_connection();
    void list_read_and_transfer();
    void listing_failures();
    void failures_say_why_data();
    void failures_say_why();
    void links_are_followed_only_when_opened();
    void mkdir_rename_delete();
    void hostile_names_data();
    void hostile_names();
    void names_that_are_not_utf8();
    void empty_path_is_the_login_folder();
    void nginx_config_by_exact_name();
    void download_that_fails_leaves_no_file();

  private:
    // Whether the server's disk has an entry at the path below home, given as bytes.
    bool exists_on_server(const QByteArray& relative) const {
        struct stat info {};
        // lstat looks at the entry itself, so a link counts as present even when its target is
        // gone. The path is put together from bytes because some tests use names that are not
        // UTF-8.
        return ::lstat((server_.home_dir().toUtf8() + '/' + relative).constData(), &info) == 0;
    }
};

void TestRemoteFiles::initTestCase() {
    // Listing dates are local time, and the expected texts are written for UTC. tzset makes the C
    // library take up the changed variable before a date is formatted.
    qputenv("TZ", "UTC");
    tzset();
    start_and_connect();
}

void TestRemoteFiles::cleanupTestCase() {
    // Drops the monitor while server_ still exists.
    monitor_.reset();
}

// Only the server's home is cleared. Files in local_ stay from one test to the next, so a test
// that expects a local file to be absent needs a name no earlier test has written.
void TestRemoteFiles::init() {
    // Each test starts with an empty home on the server, also after one that failed while it
    // had made a folder unreadable.
    run(QStringLiteral("chmod -R u+rwX . ; find . -mindepth 1 -delete"));
}

void TestRemoteFiles::listing_order_and_text() {
    const auto entry = [](const char* name, quint32 mode, quint64 size) {
        return SftpEntry{name, mode, size, 1776163199u, {}};
    };
    // Ten entries give eight rows, as "." and ".." are dropped. The last two plain files are
    // U+FF5A and U+1F600 in UTF-8. In UTF-16 the second begins with 0xD83D, below 0xFF5A, so
    // sorting by QString's own units would swap them.
    const QList<SftpEntry> entries{
        entry("a.txt", 0100644, 1536),
        entry("b", 040755, 4096),
        entry("B.txt", 0100644, 0),
        entry("A", 040700, 4096),
        entry(".", 040755, 4096),
        entry("..", 040755, 4096),
        entry("big", 0100600, 1048576),
        entry("\xef\xbd\x9a", 0100644, 12544),
        entry("\xf0\x9f\x98\x80", 0100644, 1),
        entry("link", 0120777, 7),
    };
    const QList<ListingRow> rows = listing_rows(entries);
    QStringList names;
    // The first column is the name; row numbers used below follow the sorted order and not the
    // order of the entries above.
    for (const ListingRow& row : rows)
        names.append(row[0]);
    // Folders first; then by character code: upper before lower case, U+FF5A before U+1F600.
    QCOMPARE(names,
             (QStringList{QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("B.txt"),
                          QStringLiteral("a.txt"), QStringLiteral("big"), QStringLiteral("link"),
                          QStringLiteral(u"ｚ"), QStringLiteral(u"😀")}));
    // A folder shows "-" for its size even though the server sent 4096. The time 1776163199 is
    // 10:39:59, so the seconds are cut and not rounded up to 10:40.
    QCOMPARE(rows[0], (ListingRow{QStringLiteral("A"), QStringLiteral("DIR"), QStringLiteral("-"),
                                  QStringLiteral("2026-04-14 10:39")}));
    QCOMPARE(rows[2][2], QStringLiteral("0.0 KB"));
    QCOMPARE(rows[3][2], QStringLiteral("1.5 KB"));
    // 1048576 / 1024 = 1024: the unit stays KB however large the file is.
    QCOMPARE(rows[4][2], QStringLiteral("1024.0 KB"));
    QCOMPARE(rows[6][2], QStringLiteral("12.2 KB")); // 12.25 KiB: a tie, to the even digit
    // The link has type bits 0120000 and is shown as a file.
    QCOMPARE(rows[5][1], QStringLiteral("FILE"));
}

void TestRemoteFiles::size_text_data() {
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    constexpr quint64 big = quint64(1) << 60; // 2^50 KiB, past what a double holds exactly
    QTest::newRow("nothing") << quint64(0) << "0.0 KB";
    QTest::newRow("tie to even") << quint64(12544) << "12.2 KB";
    QTest::newRow("2^53, exact in a double") << (quint64(1) << 53) << "8796093022208.0 KB";
    // 103 / 1024 is about 0.1006, which gives .1. Near 2^60 neighbouring doubles are 256 apart, so
    // a double would fall back to 2^60 and print .0.
    QTest::newRow("large, a tenth") << big + 103 << "1125899906842624.1 KB";
    // 256 / 1024 = 0.25 lies halfway between .2 and .3, and 2 is the even digit.
    QTest::newRow("large, tie down to even") << big + 256 << "1125899906842624.2 KB";
    // 768 / 1024 = 0.75 lies halfway between .7 and .8, and this time the even digit is the upper
    // one.
    QTest::newRow("large, tie up to even") << big + 768 << "1125899906842624.8 KB";
    // 1023 / 1024 is about 0.999, so the tenth rounds to 10 and has to carry into the whole part:
    // 1125899906842624 becomes 1125899906842625.
    QTest::newRow("large, rounds into the next KiB") << big + 1023 << "1125899906842625.0 KB";
    // The last size shown as a number: 2^63 - 1 bytes is one byte short of 2^53 KiB and rounds up
    // to it. One byte more gives the question mark.
    QTest::newRow("largest qint64")
        << quint64(std::numeric_limits<qint64>::max()) << "9007199254740992.0 KB";
    // No file is this large: a server's error, shown as unknown rather than as a number.
    QTest::newRow("2^63") << (quint64(1) << 63) << "?";
    QTest::newRow("largest") << std::numeric_limits<quint64>::max() << "?";
}

// Exact digits at every size, never those a double makes up.
void TestRemoteFiles::size_text() {
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    // The leading colons are needed: inside the class the plain name would find this test method
    // and not the function under test.
    QCOMPARE(::size_text(bytes), text);
}

void TestRemoteFiles::listing_without_attributes() {
    // Only the name is set. A missing mode makes the row a file, and a missing size or time shows
    // "-", unlike a size of 0, which shows "0.0 KB".
    const QList<ListingRow> rows = listing_rows({SftpEntry{"bare", {}, {}, {}, {}}});
    QCOMPARE(rows, (QList<ListingRow>{{QStringLiteral("bare"), QStringLiteral("FILE"),
                                       QStringLiteral("-"), QStringLiteral("-")}}));
}

// The type is the whole field of the mode: sockets and block devices carry the folder's bit.
// The listing shows entries as they are (LSTAT), so a link to a folder is no folder there.
void TestRemoteFiles::only_the_folder_type_is_a_folder_data() {
    QTest::addColumn<quint32>("mode");
    QTest::addColumn<QString>("type");
    // The folder type is 0040000 within the field 0170000. The socket's 0140000 and the block
    // device's 0060000 both contain that bit, so a test for the bit alone would call them folders.
    QTest::newRow("folder") << 0040755u << "DIR";
    // The sticky bit lies outside the type field and must not disturb the comparison.
    QTest::newRow("sticky folder") << 0041777u << "DIR";
    QTest::newRow("socket") << 0140755u << "FILE";
    QTest::newRow("block device") << 0060660u << "FILE";
    QTest::newRow("named pipe") << 0010644u << "FILE";
    QTest::newRow("character device") << 0020666u << "FILE";
    QTest::newRow("link to a folder") << 0120777u << "FILE";
    QTest::newRow("regular file") << 0100644u << "FILE";
}

void TestRemoteFiles::only_the_folder_type_is_a_folder() {
    QFETCH(quint32, mode);
    QFETCH(QString, type);
    const QList<ListingRow> rows = listing_rows({SftpEntry{"entry", mode, 0, 0u}});
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][1], type);
}

// A server may send any bytes as a name; one that is empty or holds a slash names no entry of
// the folder, and an action on its row would reach another place.
void TestRemoteFiles::listing_leaves_out_names_outside_the_folder_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("listed");
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("dot") << QByteArray(".") << false;
    QTest::newRow("dot dot") << QByteArray("..") << false;
    QTest::newRow("parent path") << QByteArray("../victim") << false;
    QTest::newRow("inner slash") << QByteArray("a/b") << false;
    QTest::newRow("trailing slash") << QByteArray("a/") << false;
    QTest::newRow("absolute") << QByteArray("/etc") << false;
    // Only the exact names "." and ".." are left out; a longer name that begins with dots is an
    // ordinary entry.
    QTest::newRow("three dots") << QByteArray("...") << true;
    QTest::newRow("hidden") << QByteArray(".profile") << true;
    QTest::newRow("dot dot prefix") << QByteArray("..x") << true;
    QTest::newRow("backslash") << QByteArray("a\\b") << true;
    // The bytes C0 AF are an overlong form of the slash and not valid UTF-8. The name is judged by
    // its bytes, none of which is 0x2F, so it stays in the list.
    QTest::newRow("overlong slash") << QByteArray("a\xc0\xafz") << true;
}

void TestRemoteFiles::listing_leaves_out_names_outside_the_folder() {
    QFETCH(QByteArray, name);
    QFETCH(bool, listed);
    // The second entry shows that leaving out one name does not cost the rest of the listing.
    const QList<ListingRow> rows = listing_rows(
        {SftpEntry{name, 040755, 4096, 0u, {}}, SftpEntry{"kept", 0100644, 1, 0u, {}}});
    // One byte is about 0.001 KiB and shows as "0.0 KB".
    QList<ListingRow> expected{
        {QStringLiteral("kept"), QStringLiteral("FILE"), QStringLiteral("0.0 KB"), date_text(0)}};
    // The tested entry has a folder's mode, so when it is listed it sorts ahead of the plain file.
    if (listed)
        expected.prepend(
            {decode_utf8_exact(name), QStringLiteral("DIR"), QStringLiteral("-"), date_text(0)});
    QCOMPARE(rows, expected);
}

void TestRemoteFiles::shell_quote_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << "/etc/nginx/sites-enabled/default"
                           << "'/etc/nginx/sites-enabled/default'";
    QTest::newRow("space") << "a b"
                           << "'a b'";
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote is
    // added, and a new quoted part is opened.
    QTest::newRow("single quote") << "it's"
                                  << R"('it'\''s')";
    // The pair of quotes keeps an empty word as an argument of its own; without it the shell would
    // see no argument at all.
    QTest::newRow("empty") << ""
                           << "''";
    QTest::newRow("shell characters") << "$(x);`y`\\\""
                                      << "'$(x);`y`\\\"'";
}

void TestRemoteFiles::shell_quote() {
    QFETCH(QString, word);
    QFETCH(QString, quoted);
    // The colons reach past this method to the function of the same name.
    QCOMPARE(::shell_quote(word), quoted);
    // The shell gives back the word itself.
    QProcess sh;
    // printf %s writes its argument as it is, with no line feed and no reading of backslashes, so
    // the output can be compared with the word directly.
    sh.start(QStringLiteral("/bin/sh"),
             {QStringLiteral("-c"), QStringLiteral("printf %s ") + quoted});
    QVERIFY(sh.waitForFinished(5000));
    QCOMPARE(QString::fromUtf8(sh.readAllStandardOutput()), word);
}

void TestRemoteFiles::failure_values_without_connection() {
    // Round 0 uses a monitor that never connected, round 1 one that connected and was closed
    // again; both have to answer alike.
    for (int round = 0; round < 2; ++round) {
        VPSMonitor monitor(server_.host(), server_.user(), server_.client_key_path(),
                           server_.port());
        if (round == 1) {
            QVERIFY(monitor.connect().first);
            QVERIFY(monitor.disconnect());
        }
        FileFailure why;
        // Takes the cause and clears it in one go, so each operation must set it anew and cannot
        // pass on what the one before it left.
        const auto no_connection = [&why] {
            return std::exchange(why, {}).cause == FileFailure::Cause::NoConnection;
        };
        // The operation stands on the left of && because it has to run before its cause is read.
        QVERIFY(monitor.list_dir(QStringLiteral("."), nullptr, &why).isEmpty() && no_connection());
        QVERIFY(!monitor.is_folder(QStringLiteral("x"), &why) && no_connection());
        QVERIFY(!monitor.get_file_bytes(QStringLiteral("x"), nullptr, nullptr, &why) &&
                no_connection());
        QVERIFY(!monitor.download_file(QStringLiteral("x"), local_.filePath(QStringLiteral("x")),
                                       nullptr, &why) &&
                no_connection());
        // The local file does not exist either, yet the cause is the connection: that is checked
        // before the local file is.
        QVERIFY(!monitor.upload_file(local_.filePath(QStringLiteral("x")), QStringLiteral("x"),
                                     nullptr, &why) &&
                no_connection());
        QVERIFY(!monitor.delete_path(QStringLiteral("x"), false, &why) && no_connection());
        // A folder delete normally reports success even when the folder stays, but without a
        // connection it fails like the rest.
        QVERIFY(!monitor.delete_path(QStringLiteral("x"), true, &why) && no_connection());
        QVERIFY(!monitor.rename_path(QStringLiteral("x"), QStringLiteral("y"), &why) &&
                no_connection());
        QVERIFY(!monitor.mkdir(QStringLiteral("x"), &why) && no_connection());
        // No value at all means no connection; a site that is merely missing gives an empty text
        // instead.
        QVERIFY(!monitor.get_nginx_config(QStringLiteral("x")));
        // The refused download must not have created its local target.
        QVERIFY(!QFile::exists(local_.filePath(QStringLiteral("x"))));
    }
}

void TestRemoteFiles::list_read_and_transfer() {
    run(QStringLiteral("mkdir sub && head -c 1536 /dev/zero > sub/half && : > sub/empty"));
    // The expected dates are read from the server's disk, so whole rows can be compared although
    // the files were made just now.
    QCOMPARE(
        monitor_->list_dir(QStringLiteral("sub")),
        (QList<QStringList>{
            {QStringLiteral("empty"), QStringLiteral("FILE"), QStringLiteral("0.0 KB"),
             date_text(
                 QFileInfo(on_server(QStringLiteral("sub/empty"))).lastRead().toSecsSinceEpoch())},
            {QStringLiteral("half"), QStringLiteral("FILE"), QStringLiteral("1.5 KB"),
             date_text(QFileInfo(on_server(QStringLiteral("sub/half")))
                           .lastRead()
                           .toSecsSinceEpoch())}}));
    // An absolute path and a relative one name the same folder.
    QCOMPARE(monitor_->list_dir(on_server(QStringLiteral("sub"))),
             monitor_->list_dir(QStringLiteral("sub")));

    // Several megabytes with every byte value, so that pipelined reads land in order.
    QByteArray content(3 * 1024 * 1024 + 123, Qt::Uninitialized);
    // Random bytes do not repeat in a pattern, so a block that is lost, doubled or out of place
    // shows in the comparison. The odd size of 3145851 bytes also leaves a last read shorter than
    // a full block.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    const QString source = local_.filePath(QStringLiteral("source.bin"));
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing writes the buffered bytes to disk before the upload opens the file by name.
    file.close();

    QVERIFY(monitor_->upload_file(source, QStringLiteral("sub/up.bin")));
    QFile uploaded(on_server(QStringLiteral("sub/up.bin")));
    QVERIFY(uploaded.open(QIODevice::ReadOnly));
    QCOMPARE(uploaded.readAll(), content);

    // value_or turns a failed read into empty content, which fails the comparison and does not
    // touch an optional without a value.
    QCOMPARE(monitor_->get_file_bytes(QStringLiteral("sub/up.bin")).value_or(QByteArray()),
             content);
    // An empty file is a success: the optional holds a value with no bytes in it, which differs
    // from the empty optional of a failure.
    QCOMPARE(monitor_->get_file_bytes(QStringLiteral("sub/empty")), std::optional(QByteArray()));

    const QString target = local_.filePath(QStringLiteral("down.bin"));
    QVERIFY(monitor_->download_file(QStringLiteral("sub/up.bin"), target));
    QFile downloaded(target);
    QVERIFY(downloaded.open(QIODevice::ReadOnly));
    QCOMPARE(downloaded.readAll(), content);

    // Uploading again replaces the remote file.
    QFile small(local_.filePath(QStringLiteral("small")));
    QVERIFY(small.open(QIODevice::WriteOnly));
    small.write("short");
    small.close();
    // Five bytes replace more than three million, so the old content has to be cut off; otherwise
    // its tail would follow "short".
    QVERIFY(monitor_->upload_file(small.fileName(), QStringLiteral("sub/up.bin")));
    QCOMPARE(monitor_->get_file_bytes(QStringLiteral("sub/up.bin")).value_or(QByteArray()),
             QByteArray("short"));
}

void TestRemoteFiles::listing_failures() {
    // Mode 000 stops the owner from listing the folder; it is opened again below.
    run(QStringLiteral("echo x > plain && mkdir locked && chmod 000 locked"));
    QVERIFY(monitor_->list_dir(QStringLiteral("no/such/folder")).isEmpty());
    QVERIFY(monitor_->list_dir(QStringLiteral("plain")).isEmpty());
    // Root passes permission checks regardless of the bits, so the folder would be listed for it.
    if (server_.user() != QStringLiteral("root"))
        QVERIFY(monitor_->list_dir(QStringLiteral("locked")).isEmpty());
    QVERIFY(!monitor_->get_file_bytes(QStringLiteral("missing")));
    QVERIFY(
        !monitor_->download_file(QStringLiteral("missing"), local_.filePath(QStringLiteral("m"))));
    // A download of a missing file must not leave an empty local one behind.
    QVERIFY(!QFile::exists(local_.filePath(QStringLiteral("m"))));
    // Neither failed upload may create u on the server: the listing at the end finds only plain
    // and locked.
    QVERIFY(!monitor_->upload_file(local_.filePath(QStringLiteral("absent")), QStringLiteral("u")));
    QVERIFY(!monitor_->upload_file(local_.path(), QStringLiteral("u"))); // a folder
    run(QStringLiteral("chmod 700 locked"));
    // The listing after failures still works: no reply was left behind on the channel.
    QCOMPARE(monitor_->list_dir(QStringLiteral(".")).size(), 2);
}

// Each operation that fails says why, from the status the server sent or from the local file,
// and keeps its failure value; a folder delete is reported done even when the folder stays.
void TestRemoteFiles::failures_say_why_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("local"); // below the local temporary folder, for transfers
    QTest::addColumn<FileFailure::Cause>("cause");
    using enum FileFailure::Cause;
    QTest::newRow("list a missing folder") << "list"
                                           << "no/such/folder"
                                           << "" << NoSuchFile;
    // OpenSSH's server answers with the same status for a path that is not a folder as for one
    // that does not exist, so the two cannot be told apart here.
    QTest::newRow("list a file") << "list"
                                 << "plain"
                                 << "" << NoSuchFile;
    QTest::newRow("list an unreadable folder") << "list"
                                               << "locked"
                                               << "" << PermissionDenied;
    QTest::newRow("read a missing file") << "read"
                                         << "missing"
                                         << "" << NoSuchFile;
    QTest::newRow("read in an unreadable folder") << "read"
                                                  << "locked/x"
                                                  << "" << PermissionDenied;
    QTest::newRow("download a missing file") << "download"
                                             << "missing"
                                             << "saved" << NoSuchFile;
    // The remote file is fine in this row; only the local side can fail.
    QTest::newRow("download to a missing local folder") << "download"
                                                        << "plain"
                                                        << "no/such/saved" << LocalWrite;
    QTest::newRow("upload a missing local file") << "upload"
                                                 << "up"
                                                 << "absent" << LocalRead;
    QTest::newRow("upload into an unwritable folder") << "upload"
                                                      << "locked/up"
                                                      << "source" << PermissionDenied;
    // SFTP version 3 has no status for a name that is taken, only a general failure, so the cause
    // is no more exact than Refused.
    QTest::newRow("folder that exists") << "mkdir"
                                        << "plain"
                                        << "" << Refused;
    QTest::newRow("folder in a missing folder") << "mkdir"
                                                << "no/such"
                                                << "" << NoSuchFile;
    QTest::newRow("remove a missing file") << "remove"
                                           << "missing"
                                           << "" << NoSuchFile;
    QTest::newRow("rename a missing file") << "rename"
                                           << "missing"
                                           << "" << NoSuchFile;
    // stuck has mode 500 and holds a file, so the file cannot be removed and the folder cannot go
    // either.
    QTest::newRow("folder delete that leaves it") << "delete folder"
                                                  << "stuck"
                                                  << "" << StillThere;
    QTest::newRow("folder delete that works") << "delete folder"
                                              << "loose"
                                              << "" << None;
    QTest::newRow("open a missing entry") << "is folder"
                                          << "missing"
                                          << "" << NoSuchFile;
    // Told apart from a missing entry: the link itself exists, and only what it points to does
    // not.
    QTest::newRow("open a dangling link") << "is folder"
                                          << "dangling"
                                          << "" << DanglingLink;
    // Opening a named pipe holds sftp-server until a writer comes; none is ever opened.
    QTest::newRow("read a named pipe") << "read"
                                       << "pipe"
                                       << "" << NotRegularFile;
    QTest::newRow("download a named pipe") << "download"
                                           << "pipe"
                                           << "saved" << NotRegularFile;
    QTest::newRow("read a socket") << "read"
                                   << "socket"
                                   << "" << NotRegularFile;
    // The link leads to /dev/null, so the type has to be judged after following the link and not
    // from the link itself.
    QTest::newRow("read a device through a link") << "read"
                                                  << "null"
                                                  << "" << NotRegularFile;
    // Past what Linux takes (PATH_MAX, NAME_MAX): refused before it is sent.
    const QString long_path = QStringLiteral("a/").repeated(30000);
    // One byte more than the 255 Linux allows for a name. The path above passes the other limit: 2
    // * 30000 = 60000 bytes against 4096, though each of its parts is a single letter.
    const QString long_name(256, QLatin1Char('n'));
    QTest::newRow("list a path too long") << "list" << long_path << "" << NameTooLong;
    QTest::newRow("read a path too long") << "read" << long_path << "" << NameTooLong;
    QTest::newRow("download a name too long") << "download" << long_name << "saved" << NameTooLong;
    QTest::newRow("folder of a name too long") << "mkdir" << long_name << "" << NameTooLong;
    QTest::newRow("remove a name too long") << "remove" << long_name << "" << NameTooLong;
    QTest::newRow("rename a path too long") << "rename" << long_path << "" << NameTooLong;
    // Refused before any command is sent, so this folder delete reports failure, unlike the one
    // that leaves its folder behind.
    QTest::newRow("delete a folder too long") << "delete folder" << long_name << "" << NameTooLong;
    QTest::newRow("look up a name too long") << "is folder" << long_name << "" << NameTooLong;
}

void TestRemoteFiles::failures_say_why() {
    QFETCH(QString, operation);
    QFETCH(QString, path);
    QFETCH(QString, local);
    QFETCH(FileFailure::Cause, cause);
    // The login account is never root (see TestSshServer), so permission bits hold for it.
    QCOMPARE(run(QStringLiteral("echo x > plain && mkdir locked stuck loose && chmod 000 locked "
                                "&& : > stuck/kept && chmod 500 stuck && ln -s nowhere dangling "
                                "&& mkfifo pipe && ln -s /dev/null null && echo ok")),
             QStringLiteral("ok\n"));
    // The eighth entry, beside plain, locked, stuck, loose, dangling, pipe and null. The listing
    // at the end counts 8, or 7 in the one row where loose was deleted.
    QVERIFY(make_socket(on_server(QStringLiteral("socket"))));
    QFile source(local_.filePath(QStringLiteral("source")));
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.close();
    // From here on local is a full path below the temporary folder; the operations that take no
    // local file ignore it.
    local = local_.filePath(local);
    FileFailure why{FileFailure::Cause::BadReply, 99}; // overwritten by every operation
    // Brings the differing results to one bool, true for success, so every row can be judged
    // alike. The lambdas hold references to the locals above, and only the one named by the row is
    // called.
    const std::map<QString, std::function<bool()>> operations{
        {QStringLiteral("list"),
         [&] { return !monitor_->list_dir(path, nullptr, &why).isEmpty(); }},
        {QStringLiteral("read"),
         [&] { return monitor_->get_file_bytes(path, nullptr, nullptr, &why).has_value(); }},
        {QStringLiteral("download"),
         [&] { return monitor_->download_file(path, local, nullptr, &why); }},
        {QStringLiteral("upload"),
         [&] { return monitor_->upload_file(local, path, nullptr, &why); }},
        {QStringLiteral("mkdir"), [&] { return monitor_->mkdir(path, &why); }},
        {QStringLiteral("remove"), [&] { return monitor_->delete_path(path, false, &why); }},
        {QStringLiteral("rename"),
         [&] { return monitor_->rename_path(path, QStringLiteral("renamed"), &why); }},
        {QStringLiteral("delete folder"), [&] { return monitor_->delete_path(path, true, &why); }},
        {QStringLiteral("is folder"), [&] { return monitor_->is_folder(path, &why).has_value(); }},
    };
    const bool done = operations.at(operation)();
    QCOMPARE(why.cause, cause);
    // Every row but one expects a failure, so only the folder delete may report success, and it
    // does so for StillThere as well as for None. A name that is too long is the exception, being
    // refused before the delete starts.
    QCOMPARE(done, operation == QLatin1String("delete folder") &&
                       cause != FileFailure::Cause::NameTooLong);
    // The session stays in step after the failure, and answers at once: a server held by a
    // named pipe would leave this listing to the reply limit.
    QCOMPARE(monitor_->list_dir(QStringLiteral("."), nullptr, &why).size(),
             cause == FileFailure::Cause::None ? 7 : 8);
    // Success writes None over the cause left by the operation before, so a FileFailure can be
    // used again without clearing it.
    QCOMPARE(why.cause, FileFailure::Cause::None);
}

// A listing shows a link as the link (a file); opening it follows it, deleting it removes the link
// and never what it leads to.
void TestRemoteFiles::links_are_followed_only_when_opened() {
    // deep points to a folder further down, so following it has to work for a target that is a
    // path and not just a name.
    run(QStringLiteral("mkdir -p real/inner && echo x > file && ln -s real to-folder && "
                       "ln -s file to-file && ln -s real/inner deep"));
    const QList<QStringList> rows = monitor_->list_dir(QStringLiteral("."));
    QStringList types;
    for (const QStringList& row : rows)
        types.append(row[0] + QLatin1Char(' ') + row[1]);
    // real comes first as the only folder; the three links sort among the files although two of
    // them lead to folders.
    QCOMPARE(types, (QStringList{QStringLiteral("real DIR"), QStringLiteral("deep FILE"),
                                 QStringLiteral("file FILE"), QStringLiteral("to-file FILE"),
                                 QStringLiteral("to-folder FILE")}));
    FileFailure why;
    // The optional has three outcomes: true for a folder, false for something else, and no value
    // when the lookup failed.
    QCOMPARE(monitor_->is_folder(QStringLiteral("real"), &why), std::optional(true));
    QCOMPARE(monitor_->is_folder(QStringLiteral("to-folder"), &why), std::optional(true));
    QCOMPARE(monitor_->is_folder(on_server(QStringLiteral("deep")), &why), std::optional(true));
    QCOMPARE(monitor_->is_folder(QStringLiteral("to-file"), &why), std::optional(false));
    QCOMPARE(monitor_->is_folder(QStringLiteral("file"), &why), std::optional(false));
    // An answer of false is no failure, so the last lookup leaves None.
    QCOMPARE(why.cause, FileFailure::Cause::None);
    QCOMPARE(monitor_->list_dir(QStringLiteral("to-folder")),
             monitor_->list_dir(QStringLiteral("real")));

    // The flag is false, which asks for a file delete, and that is right for a link to a folder
    // too.
    QVERIFY(monitor_->delete_path(QStringLiteral("to-folder"), false, &why));
    QVERIFY(monitor_->delete_path(QStringLiteral("to-file"), false, &why));
    // Checked with lstat, so a link that was still there would be found whatever became of its
    // target.
    QVERIFY(!exists_on_server("to-folder") && !exists_on_server("to-file"));
    QVERIFY(exists_on_server("real/inner") && exists_on_server("file"));
}

void TestRemoteFiles::mkdir_rename_delete() {
    QVERIFY(monitor_->mkdir(QStringLiteral("made")));
    QVERIFY(QFileInfo(on_server(QStringLiteral("made"))).isDir());
    QVERIFY(!monitor_->mkdir(QStringLiteral("made"))); // exists already
    QVERIFY(monitor_->rename_path(QStringLiteral("made"), QStringLiteral("renamed")));
    QVERIFY(!QFileInfo::exists(on_server(QStringLiteral("made"))));
    QVERIFY(QFileInfo(on_server(QStringLiteral("renamed"))).isDir());
    QVERIFY(!monitor_->rename_path(QStringLiteral("gone"), QStringLiteral("x")));

    // A name taken is refused unless replacing was asked for; then the old file goes in one step.
    run(QStringLiteral("echo new > new.txt && echo old > old.txt"));
    FileFailure taken;
    // The default refuses a taken name, and new.txt has to survive that for the second attempt to
    // work.
    QVERIFY(!monitor_->rename_path(QStringLiteral("new.txt"), QStringLiteral("old.txt"), &taken));
    QCOMPARE(taken.cause, FileFailure::Cause::Refused);
    // The last argument asks for replacing; the two null pointers leave out the optional results.
    QVERIFY(monitor_->rename_path(QStringLiteral("new.txt"), QStringLiteral("old.txt"), nullptr,
                                  nullptr, true));
    QFile replaced(on_server(QStringLiteral("old.txt")));
    QVERIFY(replaced.open(QIODevice::ReadOnly));
    QCOMPARE(replaced.readAll(), QByteArray("new\n"));
    QVERIFY(!QFileInfo::exists(on_server(QStringLiteral("new.txt"))));

    run(QStringLiteral("echo data > renamed/file && mkdir -p renamed/deep/er"));
    // Without the folder flag a folder is refused and stays as it was, contents included.
    QVERIFY(!monitor_->delete_path(QStringLiteral("renamed"))); // a folder is no file
    QVERIFY(monitor_->delete_path(QStringLiteral("renamed/file")));
    QVERIFY(!QFileInfo::exists(on_server(QStringLiteral("renamed/file"))));
    // A file delete of something already gone fails, while the folder delete at the end of this
    // test reports success in the same case.
    QVERIFY(!monitor_->delete_path(QStringLiteral("renamed/file")));
    // The flag removes the whole tree, here with renamed/deep/er still inside.
    QVERIFY(monitor_->delete_path(QStringLiteral("renamed"), true));
    QVERIFY(!QFileInfo::exists(on_server(QStringLiteral("renamed"))));
    // Reported removed even when there was nothing to remove.
    QVERIFY(monitor_->delete_path(QStringLiteral("never-there"), true));
}

void TestRemoteFiles::hostile_names_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("space") << "two words";
    QTest::newRow("single quote") << "it's";
    QTest::newRow("double quote") << "say \"hi\"";
    // The names that hold a command would create a file called pwned if a shell ever ran them; the
    // test looks for that file at the end.
    QTest::newRow("command substitution") << "$(touch pwned)";
    QTest::newRow("backticks") << "`touch pwned`";
    QTest::newRow("semicolon") << "a; touch pwned";
    QTest::newRow("backslash") << "back\\slash";
    // A command such as rm would read this name as options if it were passed bare.
    QTest::newRow("leading dash") << "-rf";
    QTest::newRow("line break") << "line\nbreak";
    // Left unquoted in a delete, this would match keep and keepfile as well, which is why the test
    // makes them.
    QTest::newRow("glob") << "*";
}

void TestRemoteFiles::hostile_names() {
    QFETCH(QString, name);
    run(QStringLiteral("mkdir keep && echo keep > keep/file && echo keep > keepfile"));
    const QString content_file = local_.filePath(QStringLiteral("content"));
    QFile file(content_file);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("hostile");
    file.close();

    // A folder of that name, with a file of that name inside.
    QVERIFY(monitor_->mkdir(name));
    QVERIFY(QFileInfo(on_server(name)).isDir());
    // The name appears as a folder and as a file inside it, so it is tried at both places of a
    // path.
    const QString inner = name + QLatin1Char('/') + name;
    QVERIFY(monitor_->upload_file(content_file, inner));
    // The date is taken from a second listing of the same folder, so this checks the name, type
    // and size but not the time. The 7 bytes of "hostile" show as "0.0 KB".
    QCOMPARE(monitor_->list_dir(name),
             (QList<QStringList>{{name, QStringLiteral("FILE"), QStringLiteral("0.0 KB"),
                                  monitor_->list_dir(name)[0][3]}}));
    QCOMPARE(monitor_->get_file_bytes(inner).value_or(QByteArray()), QByteArray("hostile"));
    QVERIFY(monitor_->download_file(inner, local_.filePath(QStringLiteral("back"))));

    QVERIFY(monitor_->delete_path(inner));
    QVERIFY(!QFileInfo::exists(on_server(inner)));
    // Deleting the inner file must not take its parent of the same name with it.
    QVERIFY(QFileInfo(on_server(name)).isDir());
    // Uploaded again so that the folder delete has content to remove and not just an empty folder.
    QVERIFY(monitor_->upload_file(content_file, inner));
    QVERIFY(monitor_->delete_path(name, true));
    QVERIFY(!QFileInfo::exists(on_server(name)));

    // Nothing else was touched, and no name ran a command.
    QVERIFY(QFile::exists(on_server(QStringLiteral("keep/file"))));
    QVERIFY(QFile::exists(on_server(QStringLiteral("keepfile"))));
    QVERIFY(!QFileInfo::exists(on_server(QStringLiteral("pwned"))));
    // Only keep and keepfile are left, so no stray entry was made under a mangled name either.
    QCOMPARE(monitor_->list_dir(QStringLiteral(".")).size(), 2);
}

// Names in Latin-1, as older servers write them, beside a look-alike: the listing's names lead
// back to exactly their entries in every operation.
void TestRemoteFiles::names_that_are_not_utf8() {
    // Made by the shell from octal escapes: "caf\351" is Latin-1, "caf\357\277\275" is
    // U+FFFD in UTF-8, the character a lossy decoding of the first gives.
    run(QStringLiteral(R"sh(mkdir -p "$(printf 'caf\351')" "$(printf 'caf\357\277\275')" && )sh"
                       R"sh(printf latin > "$(printf 'caf\351')/$(printf 'caf\351')" && )sh"
                       R"sh(printf keep > "$(printf 'caf\357\277\275')/keep")sh"));
    // A lone 0xE9 at the end of a name is not valid UTF-8, so an ordinary decoding would replace
    // it.
    const QByteArray latin = "caf\xe9";
    const QByteArray look_alike = "caf\xef\xbf\xbd";
    const QByteArray inner = latin + '/' + latin;
    QVERIFY(exists_on_server(inner));
    QVERIFY(exists_on_server(look_alike + "/keep"));

    const QList<QStringList> top = monitor_->list_dir(QStringLiteral("."));
    // Two rows alone would not prove much, as a lossy decoding also gives two; the checks below
    // show that the names differ.
    QCOMPARE(top.size(), 2);
    // By bytes: 0xE9 before 0xEF.
    const QString folder = top[0][0];
    QCOMPARE(folder, decode_utf8_exact(latin));
    // A real U+FFFD in valid UTF-8 is kept as that character, so it cannot be mistaken for the
    // decoded 0xE9.
    QCOMPARE(top[1][0], QStringLiteral(u"caf\uFFFD"));

    // Entered: the folder lists, and its file is read and downloaded by the listed name.
    const QList<QStringList> inside = monitor_->list_dir(folder);
    QCOMPARE(inside.size(), 1);
    // Built only from listed names, the way a caller that shows the listing has to build its
    // paths.
    const QString file = folder + QLatin1Char('/') + inside[0][0];
    QCOMPARE(inside[0][0], decode_utf8_exact(latin));
    QCOMPARE(monitor_->get_file_bytes(file).value_or(QByteArray()), QByteArray("latin"));
    const QString local = local_.filePath(QStringLiteral("latin"));
    QVERIFY(monitor_->download_file(file, local));
    QFile downloaded(local);
    QVERIFY(downloaded.open(QIODevice::ReadOnly));
    QCOMPARE(downloaded.readAll(), QByteArray("latin"));

    // Deleted exactly: the file, then the folder through the shell; the look-alike stays.
    QVERIFY(monitor_->delete_path(file));
    QVERIFY(!exists_on_server(inner));
    // The file delete leaves the folder of the same name standing.
    QVERIFY(exists_on_server(latin));
    QVERIFY(monitor_->delete_path(folder, true));
    QVERIFY(!exists_on_server(latin));
    QVERIFY(exists_on_server(look_alike + "/keep"));

    // Made and renamed by names in the same form.
    QVERIFY(monitor_->mkdir(folder));
    QVERIFY(exists_on_server(latin));
    // The decoded name can be extended like ordinary text: the appended 2 becomes one byte after
    // 0xE9.
    QVERIFY(monitor_->rename_path(folder, folder + QStringLiteral("2")));
    QVERIFY(exists_on_server(latin + '2'));
    // The renamed folder and the look-alike, so the rename left no copy under the old name.
    QCOMPARE(monitor_->list_dir(QStringLiteral(".")).size(), 2);
}

// OpenSSH's server refuses to list the empty name; the monitor lists the login's folder for it.
void TestRemoteFiles::empty_path_is_the_login_folder() {
    run(QStringLiteral("mkdir here && : > here/file"));
    // Compared below with the listing of ".", so the empty path is no error and no different
    // folder.
    const QList<QStringList> rows = monitor_->list_dir(QString());
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][0], QStringLiteral("here"));
    QCOMPARE(rows, monitor_->list_dir(QStringLiteral(".")));
}

void TestRemoteFiles::nginx_config_by_exact_name() {
    // The sites folder is the server's own; the test makes it only where it may, and removes
    // only what it made.
    const QString sites = QStringLiteral("/etc/nginx/sites-enabled");
    // Noted before mkpath runs, since afterwards /etc/nginx exists in any case.
    const bool made_nginx = !QFileInfo::exists(QStringLiteral("/etc/nginx"));
    // mkpath is tried only when the folder is missing, and a test run without the right to create
    // it is skipped, not failed.
    if (!QFileInfo::exists(sites) && !QDir().mkpath(sites))
        QSKIP("cannot create /etc/nginx/sites-enabled here");
    // Space, quote, command substitution and semicolon in one name: the text comes back only if
    // the name reaches the server as a single word.
    const QString site = QStringLiteral("odd site's $(touch pwned);name");
    QFile config(sites + QLatin1Char('/') + site);
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("server {\n  listen 80;\n}\n");
    config.close();
    // The login account may differ from the one running the test, so others need the right to read
    // the file.
    config.setPermissions(config.permissions() | QFile::ReadOther);
    // Both answers are collected before anything is compared. A failed QCOMPARE returns at once
    // and would leave the site file in /etc.
    const std::optional<QString> text = monitor_->get_nginx_config(site);
    const std::optional<QString> missing = monitor_->get_nginx_config(QStringLiteral("no such"));
    config.remove();
    // The whole tree goes only if /etc/nginx was absent at the start.
    if (made_nginx)
        QDir(QStringLiteral("/etc/nginx")).removeRecursively();
    QCOMPARE(text.value_or(QString()), QStringLiteral("server {\n  listen 80;\n}\n"));
    // A missing site gives an empty text and not an empty optional, which stands for having no
    // connection.
    QCOMPARE(missing, std::optional(QString()));
    // The command inside the site's name must not have run in the login folder.
    QVERIFY(!QFileInfo::exists(on_server(QStringLiteral("pwned"))));
}

void TestRemoteFiles::download_that_fails_leaves_no_file() {
    const QString target = local_.filePath(QStringLiteral("kept"));
    QFile earlier(target);
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier");
    earlier.close();
    // The target already holds a file, so a download that opened and emptied it before asking the
    // server would lose that content.
    QVERIFY(!monitor_->download_file(QStringLiteral("missing"), target));
    QVERIFY(earlier.open(QIODevice::ReadOnly));
    QCOMPARE(earlier.readAll(), QByteArray("earlier"));
    // The filter counts every file with "kept" in its name, so a temporary file left beside the
    // target under a longer name would show as well.
    QCOMPARE(QDir(local_.path()).entryList(QDir::Files).filter(QStringLiteral("kept")).size(), 1);
    // A local path that cannot be written fails before anything else.
    QVERIFY(!monitor_->download_file(QStringLiteral("."), QStringLiteral("/no/such/dir/f")));
}

// Needs no display, like any Qt Test main built on QCoreApplication; moc's output follows because
// the class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestRemoteFiles)
#include "tst_remote_files.moc"
