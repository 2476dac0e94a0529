/*
 * Checks remote_join() and remote_parent() against tables of server paths, with no server or file
 * involved. For each test Qt first runs the slot with the _data suffix, then calls the test slot
 * once per row, where QFETCH picks up the columns by name. The rows fix how empty, relative,
 * doubled-slash and trailing-slash paths come out.
 */
#include "remote_path.h"

#include <QTest>

class TestRemotePath : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void join_data();
    void join();
    void parent_data();
    void parent();
};

void TestRemotePath::join_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("root") << "/"
                          << "etc"
                          << "/etc";
    QTest::newRow("folder") << "/etc"
                            << "nginx"
                            << "/etc/nginx";
    // A slash added here would turn the relative www into /www, a different place on the server.
    QTest::newRow("empty folder stays relative") << ""
                                                 << "www"
                                                 << "www";
    // A slash is put in only where the folder lacks one: /var/log/ and syslog must not give
    // /var/log//syslog.
    QTest::newRow("folder ending in a slash") << "/var/log/"
                                              << "syslog"
                                              << "/var/log/syslog";
    // The literal holds a single backslash, which must neither split the name nor become a slash.
    QTest::newRow("backslash is part of the name") << "/srv"
                                                   << "a\\b"
                                                   << "/srv/a\\b";
    QTest::newRow("colon is part of the name") << "/srv"
                                               << "c:x"
                                               << "/srv/c:x";
    QTest::newRow("leading dash") << ""
                                  << "-rf"
                                  << "-rf";
    QTest::newRow("doubled slashes are kept") << "/a//b"
                                              << "c"
                                              << "/a//b/c";
}

void TestRemotePath::join() {
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, path);
    QCOMPARE(remote_join(folder, name), path);
}

void TestRemotePath::parent_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("parent");
    QTest::newRow("two levels") << "/var/log"
                                << "/var";
    QTest::newRow("one level") << "/var"
                               << "/";
    QTest::newRow("root stays") << "/"
                                << "/";
    QTest::newRow("empty stays empty") << ""
                                       << "";
    // The last slash does not count as an empty name: log is still what gets removed, leaving
    // /var.
    QTest::newRow("trailing slash") << "/var/log/"
                                    << "/var";
    // Removing b leaves /a//, and both slashes go with it.
    QTest::newRow("doubled slash") << "/a//b"
                                   << "/a";
    QTest::newRow("relative") << "www/html"
                              << "www";
    QTest::newRow("relative, one level") << "www"
                                         << "";
    QTest::newRow("only slashes") << "///"
                                  << "/";
    // Stripping every slash before var would leave an empty string, which stands for a relative
    // path, so the root must survive as one slash.
    QTest::newRow("doubled slash below the root") << "//var"
                                                  << "/";
}

void TestRemotePath::parent() {
    QFETCH(QString, path);
    QFETCH(QString, parent);
    QCOMPARE(remote_parent(path), parent);
}

// No application object is created, as these string checks need no event loop.
QTEST_APPLESS_MAIN(TestRemotePath)
#include "tst_remote_path.moc"
