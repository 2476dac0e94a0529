/*
 * Holds a MockMonitor to its canned answers, with no server set up: one test calls the query and
 * file methods once, the other polls the statistics repeatedly. Both build their own mock, so the
 * poll counter starts afresh.
 */
#include "mock_monitor.h"

#include <QTest>

// The sample monitor's fixed answers.
class TestMockMonitor : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void answers();
    void sample_snapshot();
};

void TestMockMonitor::answers() {
    MockMonitor mock;
    QCOMPARE(mock.connect(), std::make_pair(true, QStringLiteral("Mocked")));
    // value_or turns a missing answer into an empty string, which then fails the comparison
    // instead of being dereferenced.
    QCOMPARE(mock.get_nginx_config(QStringLiteral("example.com")).value_or(QString()),
             QStringLiteral("server {\n  listen 80;\n  server_name example.com;\n}"));
    const QList<QStringList> rows = mock.list_dir(QStringLiteral("/anything"));
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0], (QStringList{QStringLiteral(".."), QStringLiteral("DIR"), QStringLiteral("-"),
                                   QStringLiteral("-")}));
    // rows[1] is covered by the count alone; its content is left open.
    QCOMPARE(rows[2], (QStringList{QStringLiteral("test.txt"), QStringLiteral("FILE"),
                                   QStringLiteral("1.2 KB"), QStringLiteral("2026-04-14")}));
    QCOMPARE(mock.get_file_bytes(QStringLiteral("/x")).value_or(QByteArray()),
             QByteArray("Mock file content"));
    QVERIFY(mock.download_file(QStringLiteral("a"), QStringLiteral("b")) &&
            mock.upload_file(QStringLiteral("a"), QStringLiteral("b")) &&
            mock.delete_path(QStringLiteral("a"), true) &&
            mock.rename_path(QStringLiteral("a"), QStringLiteral("b")) &&
            mock.mkdir(QStringLiteral("a")));
    QVERIFY(!mock.get_shell());
}

void TestMockMonitor::sample_snapshot() {
    MockMonitor mock;
    // Twenty polls, since the processor load is checked as a range and not as one value. The
    // counter must equal the number of get_stats calls so far: 1 after the first, 20 after the
    // last.
    for (int poll = 1; poll <= 20; ++poll) {
        const StatsSnapshot s = mock.get_stats();
        QCOMPARE(mock.fetch_counter(), poll);
        QVERIFY(s.cpu_percent && *s.cpu_percent >= 2.0 && *s.cpu_percent <= 20.0);
        QCOMPARE(s.to_json().size(), 23); // every key of a snapshot
        QCOMPARE(s.mem_percent, std::optional<double>(34.5));
        QCOMPARE(s.processes->front().size(), 11);
        QCOMPARE(s.services->front().size(), 5);
        QCOMPARE(s.docker->front().size(), 5);
    }
}

QTEST_GUILESS_MAIN(TestMockMonitor)
#include "tst_mock_monitor.moc"
