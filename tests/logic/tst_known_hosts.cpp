#include "file_size_limit.h"
#include "known_hosts.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

// Recording a server in the user's known_hosts file: the new entry lands on a line of its own,
// and a write that fails leaves the file exactly as it was.
class TestKnownHosts : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void append_data();
    void append();
};

namespace {

// What libssh hands over: one entry with its line end.
const QByteArray ENTRY = "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGnew\n";
const QByteArray EARLIER = "example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOld";
constexpr qint64 NO_LIMIT = -1;

} // namespace

void TestKnownHosts::append_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("before");
    // How many bytes the file may grow by, as on a disk with that much room left.
    QTest::addColumn<qint64>("room");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("missing file") << false << QByteArray() << NO_LIMIT << true << ENTRY;
    QTest::newRow("empty file") << true << QByteArray("") << NO_LIMIT << true << ENTRY;
    QTest::newRow("ends with a line end") << true << EARLIER + "\n"
                                          << NO_LIMIT << true << EARLIER + "\n" + ENTRY;
    QTest::newRow("last line without its end")
        << true << EARLIER << NO_LIMIT << true << EARLIER + "\n" + ENTRY;
    QTest::newRow("disk fills part-way") << true << EARLIER << qint64(10) << false << EARLIER;
    QTest::newRow("disk full") << true << EARLIER + "\n" << qint64(0) << false << EARLIER + "\n";
    QTest::newRow("disk fills part-way, no file before")
        << false << QByteArray() << qint64(10) << false << QByteArray();
    QTest::newRow("disk full, no file before")
        << false << QByteArray() << qint64(0) << false << QByteArray();
}

void TestKnownHosts::append() {
    QFETCH(bool, exists);
    QFETCH(QByteArray, before);
    QFETCH(qint64, room);
    QFETCH(bool, recorded);
    QFETCH(QByteArray, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("known_hosts"));
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(before), before.size());
    }

    QString error;
    bool ok = false;
    if (room == NO_LIMIT) {
        ok = append_known_host(path, ENTRY, &error);
    } else {
        const FileSizeLimit limit(static_cast<rlim_t>(before.size() + room));
        ok = append_known_host(path, ENTRY, &error);
    }

    QCOMPARE(ok, recorded);
    if (!ok)
        QVERIFY2(error.contains(path), qPrintable(error));
    // A file the failed write created is gone again: the folder is as it was.
    QCOMPARE(QFile::exists(path), exists || recorded);
    QFile file(path);
    if (file.exists()) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), after);
    }
    if (!exists && recorded) {
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
    }
}

QTEST_GUILESS_MAIN(TestKnownHosts)
#include "tst_known_hosts.moc"
