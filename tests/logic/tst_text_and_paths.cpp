#include "key_path.h"
#include "known_hosts.h"
#include "utf8_text.h"

#include <QDir>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>
#include <QTest>

// Pure helpers of the logic library: output decoding, key path expansion, known_hosts lookup.
class TextAndPathsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decode_drops_invalid_bytes_data();
    void decode_drops_invalid_bytes();
    void key_path_expansion_data();
    void key_path_expansion();
    void key_path_is_fixed_at_construction();
    void known_hosts_lookup_data();
    void known_hosts_lookup();
};

void TextAndPathsTest::decode_drops_invalid_bytes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QByteArray("plain\n") << QStringLiteral("plain\n");
    QTest::newRow("two and three byte forms")
        << QByteArray("\xc3\xa9t\xc3\xa9 \xe2\x82\xac") << QStringLiteral(u"été €");
    QTest::newRow("four byte form") << QByteArray("a\xf0\x9f\x98\x80z") << QStringLiteral(u"a😀z");
    QTest::newRow("lone byte 0xff") << QByteArray("ok\xffok") << QStringLiteral("okok");
    QTest::newRow("stray continuation") << QByteArray("a\x80\xbf" "b") << QStringLiteral("ab");
    QTest::newRow("truncated three byte form") << QByteArray("x\xe2\x82y") << QStringLiteral("xy");
    QTest::newRow("truncated at the end") << QByteArray("end\xf0\x9f\x98") << QStringLiteral("end");
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf/") << QStringLiteral("/");
    QTest::newRow("overlong three byte") << QByteArray("\xe0\x80\xaf!") << QStringLiteral("!");
    QTest::newRow("surrogate") << QByteArray("<\xed\xa0\x80>") << QStringLiteral("<>");
    QTest::newRow("above U+10FFFF") << QByteArray("<\xf4\x90\x80\x80>") << QStringLiteral("<>");
    QTest::newRow("invalid lead before valid")
        << QByteArray("\xe2\xc3\xa9") << QStringLiteral(u"é");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TextAndPathsTest::decode_drops_invalid_bytes() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(decode_utf8_dropping_invalid(bytes), text);
}

void TextAndPathsTest::key_path_expansion_data() {
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("expected"); // "<none>" for no value; {HOME} and {CWD} replaced
    QTest::newRow("empty") << QString() << QStringLiteral("<none>");
    QTest::newRow("absolute") << QStringLiteral("/etc/ssh/key") << QStringLiteral("/etc/ssh/key");
    QTest::newRow("tilde") << QStringLiteral("~/.ssh/id") << QStringLiteral("{HOME}/.ssh/id");
    QTest::newRow("dollar name") << QStringLiteral("$VPSMON_T_DIR/k")
                                 << QStringLiteral("/opt/keys/k");
    QTest::newRow("braced name") << QStringLiteral("${VPSMON_T_DIR}/k")
                                 << QStringLiteral("/opt/keys/k");
    QTest::newRow("unset stays") << QStringLiteral("/x/$VPSMON_T_UNSET/k")
                                 << QStringLiteral("/x/$VPSMON_T_UNSET/k");
    QTest::newRow("relative") << QStringLiteral("keys/id") << QStringLiteral("{CWD}/keys/id");
    QTest::newRow("normalised") << QStringLiteral("/a//b/./c/../id") << QStringLiteral("/a/b/id");
    QTest::newRow("variable then tilde") << QStringLiteral("$VPSMON_T_TILDE/id")
                                         << QStringLiteral("{HOME}/id");
}

void TextAndPathsTest::key_path_expansion() {
    QFETCH(QString, configured);
    QFETCH(QString, expected);
    qputenv("VPSMON_T_DIR", "/opt/keys");
    qputenv("VPSMON_T_TILDE", "~");
    qunsetenv("VPSMON_T_UNSET");
    const std::optional<QString> result =
        expand_key_path(configured.isNull() ? std::nullopt : std::optional(configured));
    expected.replace(QStringLiteral("{HOME}"), QDir::homePath());
    expected.replace(QStringLiteral("{CWD}"), QDir::currentPath());
    QCOMPARE(result.value_or(QStringLiteral("<none>")), expected);
}

void TextAndPathsTest::key_path_is_fixed_at_construction() {
    QTemporaryDir first;
    QTemporaryDir second;
    const QString old_cwd = QDir::currentPath();
    QDir::setCurrent(first.path());
    const std::optional<QString> path = expand_key_path(QStringLiteral("id_key"));
    QDir::setCurrent(second.path());
    QDir::setCurrent(old_cwd);
    QCOMPARE(path.value_or(QString()), QDir(first.path()).canonicalPath() + "/id_key");
}

namespace {
QByteArray hashed_name(const QByteArray& name, const QByteArray& salt) {
    return "|1|" + salt.toBase64() + "|" +
           QMessageAuthenticationCode::hash(name, salt, QCryptographicHash::Sha1).toBase64();
}
} // namespace

void TextAndPathsTest::known_hosts_lookup_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("names");
    const QByteArray key = " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE\n";
    QTest::newRow("plain, port 22") << "example.net" + key << 22 << true;
    QTest::newRow("plain, other port needs brackets") << "example.net" + key << 2222 << false;
    QTest::newRow("bracketed port") << "[example.net]:2222" + key << 2222 << true;
    QTest::newRow("in a list") << "a.example,example.net,10.0.0.1" + key << 22 << true;
    QTest::newRow("other host") << "example.org" + key << 22 << false;
    QTest::newRow("malformed rest of line") << QByteArray("example.net garbage\n") << 22 << true;
    QTest::newRow("name only") << QByteArray("example.net\n") << 22 << true;
    QTest::newRow("comment") << QByteArray("# example.net\n") << 22 << false;
    QTest::newRow("marker") << "@revoked example.net" + key << 22 << true;
    QTest::newRow("hashed") << hashed_name("example.net", "0123456789abcdefghij") + key << 22
                            << true;
    QTest::newRow("hashed other") << hashed_name("example.org", "0123456789abcdefghij") + key
                                  << 22 << false;
    QTest::newRow("hashed with port") << hashed_name("[example.net]:2222", "saltsaltsalt") + key
                                      << 2222 << true;
    QTest::newRow("hashed broken") << QByteArray("|1|@@@|###") + key << 22 << false;
}

void TextAndPathsTest::known_hosts_lookup() {
    QFETCH(QByteArray, text);
    QFETCH(int, port);
    QFETCH(bool, names);
    QCOMPARE(known_hosts_names_server(text, QStringLiteral("example.net"), port), names);
}

QTEST_GUILESS_MAIN(TextAndPathsTest)
#include "tst_text_and_paths.moc"
