/*
 * Pins down the stored form of a connection's settings: one line of printable ASCII JSON with a
 * fixed member order, which must read back to the same values. Reading is tested apart from
 * writing, on raw bytes put in the file, because it must also take forms the writer does not
 * produce. Three results are kept apart there: no configuration, a record with absent members, and
 * a record with values. Each test works in a temporary folder of its own, so no row sees another's
 * file.
 */
#include "config_file.h"
#include "file_bytes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// An absent member is a null QVariant in the tables.
QVariant as_variant(const std::optional<QString>& text) {
    // A text that is present but empty still gives a valid QVariant, so it does not compare equal
    // to an absent member.
    return text ? QVariant(*text) : QVariant();
}

} // namespace

class TestConfigFile : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // Qt Test pairs a slot with its rows by the "_data" suffix, so the two must be renamed
    // together.
    void writes_exact_form_and_reads_back_data();
    void writes_exact_form_and_reads_back();
    void reads_stored_values_data();
    void reads_stored_values();
    void missing_file_or_folder_is_no_configuration();
    void write_failure_reports_reason();
};

void TestConfigFile::writes_exact_form_and_reads_back_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("escaped");

    QTest::newRow("plain") << QStringLiteral("root") << QByteArray("root");
    // Must come back as a present, empty text: an absent member would not compare equal to it.
    QTest::newRow("empty") << QString() << QByteArray("");
    QTest::newRow("windows backslashes") << QStringLiteral(R"(C:\Users\me\.ssh\id_rsa)")
                                         << QByteArray(R"(C:\\Users\\me\\.ssh\\id_rsa)");
    QTest::newRow("quote") << QStringLiteral(R"(my "key")") << QByteArray(R"(my \"key\")");
    QTest::newRow("short escapes")
        << QStringLiteral("a\bb\fc\nd\re\tf") << QByteArray(R"(a\bb\fc\nd\re\tf)");
    // U+0000 must not end the text early: three characters give three six-character escapes.
    QTest::newRow("other controls")
        << (QString(QChar(0)) + QChar(1) + QChar(0x1F)) << QByteArray(R"(\u0000\u0001\u001f)");
    // JSON would allow U+007F as it is, but the written form keeps to 0x20 to 0x7E.
    QTest::newRow("delete and latin-1")
        << QStringLiteral("\u007f\u00e9\u00ff") << QByteArray(R"(\u007f\u00e9\u00ff)");
    QTest::newRow("cjk lower-case hex")
        << QStringLiteral("\u9375\uABCD") << QByteArray(R"(\u9375\uabcd)");
    // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give d83d and its lower ten,
    // 0x200, give de00.
    QTest::newRow("above U+FFFF as surrogate pair")
        << QString::fromUcs4(U"key\U0001F600") << QByteArray(R"(key\ud83d\ude00)");
    QTest::newRow("slash kept") << QStringLiteral("/root/.ssh/id") << QByteArray("/root/.ssh/id");
}

// The same value in all three text members, so that their order and names show in the line.
void TestConfigFile::writes_exact_form_and_reads_back() {
    QFETCH(QString, value);
    QFETCH(QByteArray, escaped);

    const ConnectionConfig config{value, value, value, 22};
    const QByteArray expected = "{\"host\": \"" + escaped + "\", \"user\": \"" + escaped +
                                "\", \"key_path\": \"" + escaped + "\", \"port\": 22}";
    const QByteArray text = config_to_json_text(config);
    QCOMPARE(text, expected);
    // The cast matters where char is signed: a byte above 0x7F would be negative there. The range
    // also rules out line breaks.
    for (const char c : text)
        QVERIFY(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);

    QTemporaryDir dir;
    const QString path = dir.filePath(CONFIG_FILE);
    QVERIFY(write_config_file(path, config));
    QCOMPARE(read_bytes(path), expected);
    const std::optional<ConnectionConfig> back = read_config_file(path);
    // Ends the test when nothing was read, so the lines below dereference a real value.
    QVERIFY(back);
    QCOMPARE(back->host, config.host);
    QCOMPARE(back->user, config.user);
    QCOMPARE(back->key_path, config.key_path);
    QCOMPARE(back->port, 22);
}

void TestConfigFile::reads_stored_values_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QVariant>("host");
    QTest::addColumn<QVariant>("user");
    QTest::addColumn<QVariant>("key_path");
    QTest::addColumn<int>("port");
    // In the rows that expect no configuration, the none and 0 columns only fill the row; the test
    // returns before it fetches them.
    const QVariant none;
    const QVariant h(QStringLiteral("h")), u(QStringLiteral("u")), k(QStringLiteral("k"));

    // Not one JSON value, or an empty one: no configuration.
    for (const char* text : {"", "  \n", "{\"host\": ", "{} x", "1,2", "1],[2", "1,", "]", "[1]]",
                             "null", "false", "0", "0.0", "-0", "\"\"", "[]", "{}", " { } "}) {
        // Zero counts as empty in each spelling: 0, 0.0 and -0. "1,2" would be a valid array if
        // put in brackets, but as it stands it is two values and must be refused.
        QTest::addRow("none: %s", text) << QByteArray(text) << false << none << none << none << 0;
    }

    // A non-empty value that is not an object gives a record with nothing in it.
    for (const char* text : {"[1]", "[null]", "\"x\"", "5", "-1.5", "true"}) {
        // "[null]" is not empty, since it holds one element. The port is 22 because that is what a
        // missing port member reads as.
        QTest::addRow("not an object: %s", text)
            << QByteArray(text) << true << none << none << none << 22;
    }

    QTest::newRow("full object")
        << QByteArray(R"({"host": "h", "user": "u", "key_path": "k", "port": 2222})") << true << h
        << u << k << 2222;
    QTest::newRow("members in any order, compact")
        << QByteArray(R"({"port":22,"key_path":"k","user":"u","host":"h"})") << true << h << u << k
        << 22;
    QTest::newRow("utf-8 as is") << QByteArray("{\"host\": \"h\xc3\xa9\"}") << true
                                 << QVariant(QStringLiteral("h\u00e9")) << none << none << 22;
    // A byte order mark is read past, once, and only at the very start.
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{\"host\": \"h\", \"port\": 2222}")
                                     << true << h << none << none << 2222;
    QTest::newRow("byte order mark, empty value")
        << QByteArray("\xEF\xBB\xBF{}") << false << none << none << none << 0;
    QTest::newRow("byte order mark alone")
        << QByteArray("\xEF\xBB\xBF") << false << none << none << none << 0;
    QTest::newRow("byte order mark twice")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF{\"host\": \"h\"}") << false << none << none << none
        << 0;
    QTest::newRow("byte order mark after space")
        << QByteArray(" \xEF\xBB\xBF{\"host\": \"h\"}") << false << none << none << none << 0;
    QTest::newRow("numbers as text")
        << QByteArray(R"({"host": 10, "user": 1.5, "key_path": -3})") << true
        << QVariant(QStringLiteral("10")) << QVariant(QStringLiteral("1.5"))
        << QVariant(QStringLiteral("-3")) << 22;
    // These values are not turned into text, and they do not cost the record: it still counts as
    // configured.
    QTest::newRow("other shapes absent")
        << QByteArray(R"({"host": null, "user": true, "key_path": ["k"]})") << true << none << none
        << none << 22;
    QTest::newRow("object member absent")
        << QByteArray(R"({"host": {"a": 1}, "user": "u"})") << true << none << u << none << 22;

    // The port is pasted in as raw JSON, so a row for a text brings its own quotes: "\"022\""
    // gives {"host": "h", "port": "022"}. The host is expected in each row, as a bad port must not
    // lose the other members.
    const auto port_row = [&](const char* name, const char* port, int expected) {
        QTest::addRow("port %s", name) << (QByteArray(R"({"host": "h", "port": )") + port + "}")
                                       << true << h << none << none << expected;
    };
    port_row("digits text", "\"2222\"", 2222);
    port_row("leading zeros", "\"022\"", 22);
    // Reading does not check the range: a negative integer comes through unchanged.
    port_row("negative integer", "-5", -5);
    port_row("whole number as real", "22.0", 22);
    // Neither rounded nor cut to 22: a number that is not whole gives 0.
    port_row("fraction", "22.5", 0);
    // An int ends at 2,147,483,647; a larger number must give 0, not a wrapped value.
    port_row("beyond int", "1e12", 0);
    // A text counts only when it is all digits, so a space or a sign makes it 0.
    port_row("text with space", "\" 22\"", 0);
    port_row("text signed", "\"+22\"", 0);
    port_row("text not digits", "\"ssh\"", 0);
    port_row("text empty", "\"\"", 0);
    port_row("text too long", "\"99999999999\"", 0);
    // A port that is present but unusable gives 0, while a port that is missing gives 22.
    port_row("null", "null", 0);
    port_row("bool", "true", 0);
    port_row("array", "[22]", 0);
}

void TestConfigFile::reads_stored_values() {
    QFETCH(QByteArray, content);
    QFETCH(bool, configured);
    QTemporaryDir dir;
    const QString path = dir.filePath(CONFIG_FILE);
    QVERIFY(write_bytes(path, content));

    const std::optional<ConnectionConfig> config = read_config_file(path);
    QCOMPARE(config.has_value(), configured);
    // The other columns hold no expectation for such a row, and there is no record to compare.
    if (!configured)
        return;
    QFETCH(QVariant, host);
    QFETCH(QVariant, user);
    QFETCH(QVariant, key_path);
    QFETCH(int, port);
    QCOMPARE(as_variant(config->host), host);
    QCOMPARE(as_variant(config->user), user);
    QCOMPARE(as_variant(config->key_path), key_path);
    QCOMPARE(config->port, port);
}

void TestConfigFile::missing_file_or_folder_is_no_configuration() {
    QTemporaryDir dir;
    QVERIFY(!read_config_file(dir.filePath(CONFIG_FILE)));
    // Now the path exists but cannot be read as a file, which must give the same result as a
    // missing one.
    QVERIFY(QDir(dir.path()).mkdir(CONFIG_FILE));
    QVERIFY(!read_config_file(dir.filePath(CONFIG_FILE)));
}

void TestConfigFile::write_failure_reports_reason() {
    QTemporaryDir dir;
    // A folder in the file's place makes the write fail even for root, whom permission bits would
    // not stop.
    QVERIFY(QDir(dir.path()).mkdir(CONFIG_FILE));
    QString error;
    QVERIFY(!write_config_file(dir.filePath(CONFIG_FILE), ConnectionConfig{}, &error));
    QVERIFY2(!error.isEmpty(), "the system's reason is passed on");
}

// Runs the tests under a QCoreApplication, so they need no display. The .moc file is included
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestConfigFile)
#include "tst_config_file.moc"
