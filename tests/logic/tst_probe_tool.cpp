/*
 * Starts the built probe tool as a child process and judges it by exit status, standard output and
 * standard error. Every test goes through run(), which feeds standard input, waits for the end and
 * collects the three results. The tests expect status 2 with a usage text for bad arguments, 1 for
 * a file, key or config that cannot be found, and 0 for success with one JSON object per line.
 * Saved output is parsed without any server; the last test starts a real SSH server and polls it
 * twice.
 */
#include "test_ssh_server.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// vps-monitor-probe as a user runs it: exit statuses, its JSON lines, and the offline parse.
class TestProbeTool : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void bad_arguments_data();
    void bad_arguments();
    void parses_saved_output();
    void failed_connection();
    void polls_the_server();

  private:
    struct Result {
        // The tool's exit code, or -1 when it did not start or crashed. The tests expect 0, 1 or
        // 2, so -1 matches none of them.
        int status;
        QByteArray out;
        QByteArray err;
    };
    Result run(const QStringList& arguments, const QString& working_dir = QString(),
               const QByteArray& input = QByteArray());
};

TestProbeTool::Result TestProbeTool::run(const QStringList& arguments, const QString& working_dir,
                                         const QByteArray& input) {
    QProcess tool;
    // Left alone when empty, so the tool then runs in the test's own folder.
    if (!working_dir.isEmpty())
        tool.setWorkingDirectory(working_dir);
    tool.start(QStringLiteral(VPSMON_PROBE_TOOL), arguments);
    if (!tool.waitForStarted(10000))
        return {-1, {}, {}};
    tool.write(input);
    // Gives the tool end of file once the input is written; without it a parse from standard input
    // would wait for more.
    tool.closeWriteChannel();
    if (!tool.waitForFinished(60000))
        tool.kill();
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput(), tool.readAllStandardError()};
}

void TestProbeTool::bad_arguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--frobnicate")};
    // The lowest count is refused instead of being taken as a run with no polls.
    QTest::newRow("count zero") << QStringList{QStringLiteral("--count"), QStringLiteral("0")};
    QTest::newRow("count not a number")
        << QStringList{QStringLiteral("--count"), QStringLiteral("many")};
    QTest::newRow("negative interval")
        << QStringList{QStringLiteral("--interval"), QStringLiteral("-5")};
    QTest::newRow("file without --parse") << QStringList{QStringLiteral("output.txt")};
    QTest::newRow("--parse with --config") << QStringList{
        QStringLiteral("--parse"), QStringLiteral("--config"), QStringLiteral("x.json")};
    // Polls are numbered from 1, so 0 is no poll.
    QTest::newRow("--poll zero") << QStringList{QStringLiteral("--parse"), QStringLiteral("--poll"),
                                                QStringLiteral("0")};
    QTest::newRow("two files") << QStringList{QStringLiteral("--parse"), QStringLiteral("a"),
                                              QStringLiteral("b")};
}

void TestProbeTool::bad_arguments() {
    QFETCH(QStringList, arguments);
    const Result result = run(arguments);
    // Status 2 is kept for wrong usage and nothing goes to standard output, so a script reading
    // the JSON lines never meets the usage text.
    QCOMPARE(result.status, 2);
    QVERIFY2(result.err.contains("usage: vps-monitor-probe"), result.err.constData());
    QVERIFY(result.out.isEmpty());
}

void TestProbeTool::parses_saved_output() {
    const QString fixture = QStringLiteral(VPSMON_TEST_DATA "/full_poll_busy.txt");
    const Result from_file = run({QStringLiteral("--parse"), fixture});
    QCOMPARE(from_file.status, 0);
    QFile file(fixture);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The same bytes through standard input, as poll 2. By the cadence that is a light poll, yet
    // the printed snapshot has to equal the one read from the file.
    const Result from_stdin =
        run({QStringLiteral("--parse"), QStringLiteral("--poll"), QStringLiteral("2")}, QString(),
            file.readAll());
    QCOMPARE(from_stdin.status, 0);
    QCOMPARE(from_stdin.out, from_file.out);
    // One line feed in all: the whole snapshot stands on a single line.
    QCOMPARE(from_file.out.count('\n'), 1);
    const QJsonObject snapshot = QJsonDocument::fromJson(from_file.out).object();
    QCOMPARE(snapshot.value(QStringLiteral("kernel")).toString(),
             QStringLiteral("5.15.0-105-generic"));
    QCOMPARE(snapshot.value(QStringLiteral("cpu_percent")).toDouble(), 3.5);
    // The first poll of a new monitor has totals but no rates yet.
    QVERIFY(snapshot.contains(QStringLiteral("net_in_total")));
    // A speed needs the totals of two polls, and a single parse has only one.
    QVERIFY(!snapshot.contains(QStringLiteral("net_in_speed")));

    const Result missing = run({QStringLiteral("--parse"), QStringLiteral("/no/such/file")});
    // The arguments are well formed here, so a file that cannot be read gives 1 and not 2.
    QCOMPARE(missing.status, 1);
}

void TestProbeTool::failed_connection() {
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("vps_config.json")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(R"({"host": "127.0.0.1", "user": "nobody", "key_path": "/no/key", "port": 22})");
    // Closing writes out the buffered text before the tool reads the file.
    config.close();
    // No arguments at all: the tool has to find vps_config.json in its working folder by itself.
    const Result result = run({}, dir.path());
    QCOMPARE(result.status, 1);
    // The whole of standard error is compared, so one message and nothing else may be printed for
    // a missing key.
    QCOMPARE(result.err, QByteArray("Key not found: /no/key\n"));
    QVERIFY(result.out.isEmpty());
    const Result no_config =
        run({QStringLiteral("--config"), dir.filePath(QStringLiteral("absent.json"))});
    QCOMPARE(no_config.status, 1);
}

void TestProbeTool::polls_the_server() {
    // Declared first and so destroyed last, after the server and the folder used below.
    ScopedTestHome home;
    TestSshServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QTemporaryDir dir;
    const QString config = server.write_config(dir.path());
    const Result result =
        run({QStringLiteral("--config"), config, QStringLiteral("--count"), QStringLiteral("2"),
             QStringLiteral("--interval"), QStringLiteral("100")});
    QCOMPARE(result.status, 0);
    // Trimmed first, because the line feed after the last object would otherwise give split a
    // third, empty element.
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    const QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
    const QJsonObject second = QJsonDocument::fromJson(lines[1]).object();
    QVERIFY(first.contains(QStringLiteral("kernel")));   // poll 1 is a full poll
    QVERIFY(!second.contains(QStringLiteral("kernel"))); // poll 2 is light
    // The second poll can set its totals against those of the first, so both polls must go through
    // one monitor.
    QVERIFY(second.contains(QStringLiteral("net_in_speed")));
    QVERIFY(first.value(QStringLiteral("mem_total")).toInteger() > 0);
}

QTEST_GUILESS_MAIN(TestProbeTool)
#include "tst_probe_tool.moc"
