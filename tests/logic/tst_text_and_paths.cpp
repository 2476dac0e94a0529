/*
 * Checks text and path helpers against tables, random input and the C library. Most name tests
 * start from raw bytes, decode them with decode_utf8_exact, which keeps invalid bytes as lone
 * surrogates, and then check the way back to bytes or the forms made for display and for local
 * files. The path tests change process-wide state, namely environment variables and the working
 * folder, before calling the code. Test slots that share a name with a free function must call it
 * with a leading ::, because the member hides it.
 */
#include "decimal_text.h"
#include "key_path.h"
#include "known_hosts.h"
#include "stats_parser.h"
#include "utf8_text.h"
#include "vps_monitor.h"

#include <QDir>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <clocale>
#include <cstdio>

// Pure helpers of the logic library: output decoding, exact names, decimals, key path expansion,
// known_hosts lookup.
class TestTextAndPaths : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void decode_drops_invalid_bytes_data();
    void decode_drops_invalid_bytes();
    void exact_names_data();
    void exact_names();
    void exact_names_round_trip_any_bytes();
    void exact_encoding_of_text_no_decoding_gives();
    void readable_text_data();
    void readable_text();
    void readable_text_elided_data();
    void readable_text_elided();
    void visible_text_and_local_names_data();
    void visible_text_and_local_names();
    void fixed_decimals_data();
    void fixed_decimals();
    void fixed_decimals_round_as_printf();
    void key_path_expansion_data();
    void key_path_expansion();
    void key_path_is_fixed_at_construction();
    void known_hosts_lookup_data();
    void known_hosts_lookup();
};

// Invalid bytes vanish without a replacement character, and the valid text on both sides closes
// up.
void TestTextAndPaths::decode_drops_invalid_bytes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QByteArray("plain\n") << QStringLiteral("plain\n");
    QTest::newRow("two and three byte forms")
        << QByteArray("\xc3\xa9t\xc3\xa9 \xe2\x82\xac") << QStringLiteral(u"été €");
    QTest::newRow("four byte form") << QByteArray("a\xf0\x9f\x98\x80z") << QStringLiteral(u"a😀z");
    QTest::newRow("lone byte 0xff") << QByteArray("ok\xffok") << QStringLiteral("okok");
    // The literal is split because a hex escape takes all hex digits that follow, so the b would
    // become part of it.
    QTest::newRow("stray continuation") << QByteArray("a\x80\xbf"
                                                      "b")
                                        << QStringLiteral("ab");
    // 0xe2 opens a three byte form and 0x82 continues it, but y cannot. Both opening bytes go, and
    // y must survive.
    QTest::newRow("truncated three byte form") << QByteArray("x\xe2\x82y") << QStringLiteral("xy");
    QTest::newRow("truncated at the end") << QByteArray("end\xf0\x9f\x98") << QStringLiteral("end");
    // 0xc0 0xaf is a slash spelled in two bytes, which UTF-8 forbids. Just the real slash is left.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf/") << QStringLiteral("/");
    QTest::newRow("overlong three byte") << QByteArray("\xe0\x80\xaf!") << QStringLiteral("!");
    // These bytes would spell U+D800, half of a surrogate pair, which is not a character in UTF-8.
    QTest::newRow("surrogate") << QByteArray("<\xed\xa0\x80>") << QStringLiteral("<>");
    // The four bytes would spell U+110000, one past the last code point.
    QTest::newRow("above U+10FFFF") << QByteArray("<\xf4\x90\x80\x80>") << QStringLiteral("<>");
    // Only the lead byte is dropped. Skipping the three bytes it announces would lose the valid
    // letter behind it.
    QTest::newRow("invalid lead before valid")
        << QByteArray("\xe2\xc3\xa9") << QStringLiteral(u"é");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestTextAndPaths::decode_drops_invalid_bytes() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(decode_utf8_dropping_invalid(bytes), text);
}

namespace {
QString units(std::initializer_list<char16_t> list) {
    QString text;
    for (const char16_t unit : list)
        text += QChar(unit);
    return text;
}
} // namespace

// An invalid byte becomes the unit 0xDC00 plus its value, so 0xe9 gives 0xDCE9. Bytes below 0x80
// are valid by themselves, which limits the escapes to 0xDC80 through 0xDCFF.
void TestTextAndPaths::exact_names_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ascii") << QByteArray("notes.txt") << QStringLiteral("notes.txt");
    QTest::newRow("valid forms") << QByteArray("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")
                                 << QStringLiteral(u"é€😀");
    QTest::newRow("latin-1") << QByteArray("caf\xe9") << QStringLiteral("caf") + units({0xDCE9});
    // These three bytes are a proper U+FFFD, so they decode to that character and must not be
    // taken for damage.
    QTest::newRow("the replacement character is valid")
        << QByteArray("caf\xef\xbf\xbd") << QStringLiteral(u"caf\uFFFD");
    QTest::newRow("stray continuations") << QByteArray("\x80\xbf") << units({0xDC80, 0xDCBF});
    // Each byte is escaped separately. Decoding the pair to a slash would split one name into two
    // path parts.
    QTest::newRow("overlong slash is no slash")
        << QByteArray("a\xc0\xaf"
                      "b")
        << QStringLiteral("a") + units({0xDCC0, 0xDCAF}) + QStringLiteral("b");
    QTest::newRow("overlong three byte")
        << QByteArray("\xe0\x80\xaf") << units({0xDCE0, 0xDC80, 0xDCAF});
    QTest::newRow("encoded surrogate")
        << QByteArray("\xed\xa0\x80") << units({0xDCED, 0xDCA0, 0xDC80});
    // The bytes spell U+DCE9, the very unit that stands for a raw 0xe9. Decoding them to it would
    // encode back to one byte instead of three, so they are escaped byte by byte.
    QTest::newRow("encoded escape")
        << QByteArray("\xed\xb3\xa9") << units({0xDCED, 0xDCB3, 0xDCA9});
    QTest::newRow("truncated at the end")
        << QByteArray("x\xe2\x82") << QStringLiteral("x") + units({0xDCE2, 0xDC82});
    QTest::newRow("truncated before valid")
        << QByteArray("\xf0\x9f\x98z") << units({0xDCF0, 0xDC9F, 0xDC98}) + QStringLiteral("z");
    QTest::newRow("invalid lead before valid")
        << QByteArray("\xe2\xc3\xa9") << units({0xDCE2}) + QStringLiteral(u"é");
    QTest::newRow("above U+10FFFF")
        << QByteArray("\xf4\x90\x80\x80") << units({0xDCF4, 0xDC90, 0xDC80, 0xDC80});
    QTest::newRow("0xfe 0xff") << QByteArray("\xfe\xff") << units({0xDCFE, 0xDCFF});
    // U+10080's low half is a code unit that an escaped 0x80 also uses.
    QTest::newRow("pair whose low half looks escaped")
        << QByteArray("\xf0\x90\x82\x80") << units({0xD800, 0xDC80});
    // A decoder that swallows the mark would lose three bytes of the name, and the encoded name
    // would no longer match.
    QTest::newRow("byte order mark is a character") << QByteArray("\xef\xbb\xbf"
                                                                  "a")
                                                    << QStringLiteral(u"\uFEFFa");
    // The length is given because a QByteArray made from a plain char pointer stops at the first
    // zero byte.
    QTest::newRow("nul") << QByteArray("a\0b", 3) << QStringLiteral(u"a\u0000b");
}

// Both directions are checked, since a name read as bytes must go back as exactly the same bytes.
void TestTextAndPaths::exact_names() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(decode_utf8_exact(bytes), text);
    QCOMPARE(encode_utf8_exact(text), bytes);
    // A path joined from decoded parts encodes to the parts' bytes joined.
    QCOMPARE(encode_utf8_exact(decode_utf8_exact("/srv") + QLatin1Char('/') + text + text),
             "/srv/" + bytes + bytes);
}

// The loops cover all 65536 pairs of bytes, and the random part then tries longer runs.
void TestTextAndPaths::exact_names_round_trip_any_bytes() {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            QByteArray bytes(2, Qt::Uninitialized);
            bytes[0] = char(first);
            bytes[1] = char(second);
            QCOMPARE(encode_utf8_exact(decode_utf8_exact(bytes)), bytes);
        }
    }
    // Longer runs, mostly of the bytes that start, continue or break multi-byte sequences.
    static constexpr unsigned char PICKS[] = {0x00, 0x2f, 0x41, 0x7f, 0x80, 0x8f, 0x90,
                                              0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0,
                                              0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    QRandomGenerator random(20260414);
    for (int round = 0; round < 20000; ++round) {
        // The upper bound is excluded, so lengths run from 1 to 11.
        QByteArray bytes(random.bounded(1, 12), Qt::Uninitialized);
        // About one byte in four may have any value and the others come from PICKS, as uniformly
        // random bytes would seldom form long sequences that are almost valid.
        for (char& byte : bytes)
            byte = char(random.bounded(4) == 0 ? random.bounded(256)
                                               : PICKS[random.bounded(int(std::size(PICKS)))]);
        // The text is compared twice: with the bytes it came from, and with Qt's decoding if the
        // bytes survive Qt's own round trip. Invalid bytes cannot survive that, because Qt puts
        // U+FFFD in their place.
        const QString text = decode_utf8_exact(bytes);
        QCOMPARE(encode_utf8_exact(text), bytes);
        // Valid UTF-8 decodes as Qt decodes it; the rest never hides as text Qt could produce.
        if (QString::fromUtf8(bytes).toUtf8() == bytes)
            QCOMPARE(text, QString::fromUtf8(bytes));
    }
}

// Such text cannot come from decode_utf8_exact, so no bytes exist to restore. Each stray half is
// encoded as U+FFFD, the bytes ef bf bd.
void TestTextAndPaths::exact_encoding_of_text_no_decoding_gives() {
    // Lone surrogates outside the escapes, and a high half without its low one.
    QCOMPARE(encode_utf8_exact(units({'a', 0xD800, 'b'})), QByteArray("a\xef\xbf\xbd"
                                                                      "b"));
    // 0xDC41 would stand for the byte 0x41, but ASCII bytes are never escaped, so it is no escape
    // and must not turn into the letter A.
    QCOMPARE(encode_utf8_exact(units({0xDC41})), QByteArray("\xef\xbf\xbd"));
    // This is the first half of an emoji pair with nothing after it.
    QCOMPARE(encode_utf8_exact(units({0xD83D})), QByteArray("\xef\xbf\xbd"));
    // Typed text encodes as UTF-8.
    QCOMPARE(encode_utf8_exact(QStringLiteral(u"caf\u00e9 😀")),
             QStringLiteral(u"caf\u00e9 😀").toUtf8());
}

// Invalid bytes are shown as their Latin-1 character if that is visible and as \x with two digits
// if not. Valid characters that cannot be seen become a backslash escape or a code point in angle
// brackets.
void TestTextAndPaths::readable_text_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("valid stays") << QByteArray("caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd")
                                 << QStringLiteral(u"café 😀 \uFFFD");
    QTest::newRow("latin-1 letter") << QByteArray("caf\xe9") << QStringLiteral(u"café");
    QTest::newRow("latin-1 sign") << QByteArray("\xa3"
                                                "5")
                                  << QStringLiteral(u"£5");
    // In Latin-1 the bytes 0x80 to 0x9f are control characters, so there is no letter to show.
    QTest::newRow("control range") << QByteArray("a\x85\x9f") << QStringLiteral("a\\x85\\x9f");
    // As a character this byte would look like an ordinary space, so two different names could
    // appear equal.
    QTest::newRow("no-break space") << QByteArray("a\xa0"
                                                  "b")
                                    << QStringLiteral("a\\xa0b");
    QTest::newRow("soft hyphen") << QByteArray("a\xad"
                                               "b")
                                 << QStringLiteral("a\\xadb");
    // The bytes are judged one at a time: 0xe2 is a letter in Latin-1, while 0x82 is a control
    // character and stays a number.
    QTest::newRow("broken sequence") << QByteArray("\xe2\x82") << QStringLiteral(u"\u00e2\\x82");
    QTest::newRow("pair whose low half looks escaped")
        << QByteArray("\xf0\x90\x82\x80") << QString::fromUtf8("\xf0\x90\x82\x80");
    // Characters that would hide, move or break the text around them.
    QTest::newRow("carriage return") << QByteArray("c\rd") << QStringLiteral("c\\rd");
    QTest::newRow("line feed and tab") << QByteArray("a\nb\tc") << QStringLiteral("a\\nb\\tc");
    // With the escape character made visible, a terminal colour code is shown as plain text and
    // has no effect.
    QTest::newRow("other C0 and DEL")
        << QByteArray("\x1b[31mred\x7f\x01") << QStringLiteral("\\x1b[31mred\\x7f\\x01");
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QStringLiteral("a\\x00b");
    // This is the valid two byte form of U+0085. It reads differently from the invalid single byte
    // 0x85, which is shown as \x85, so the two names can be told apart.
    QTest::newRow("C1 control, valid") << QByteArray("a\xc2\x85"
                                                     "b")
                                       << QStringLiteral("a<U+0085>b");
    // Shown as it is, this character would reverse the text after it, and the name would seem to
    // end in another extension.
    QTest::newRow("right-to-left override")
        << QByteArray("evil\xe2\x80\xaetxt.exe") << QStringLiteral("evil<U+202E>txt.exe");
    QTest::newRow("other direction controls")
        << QByteArray("\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9")
        << QStringLiteral("<U+061C><U+200E><U+200F><U+202A><U+2066><U+2069>");
    QTest::newRow("line and paragraph separators") << QByteArray("a\xe2\x80\xa8"
                                                                 "b\xe2\x80\xa9")
                                                   << QStringLiteral("a<U+2028>b<U+2029>");
    QTest::newRow("zero width and byte order mark")
        << QByteArray("\xe2\x80\x8b\xe2\x80\x8d\xe2\x81\xa0\xef\xbb\xbf"
                      "a\xc2\xad")
        << QStringLiteral("<U+200B><U+200D><U+2060><U+FEFF>a<U+00AD>");
    // In UTF-16 this character is a surrogate pair, so the halves must be joined before its kind
    // can be looked up.
    QTest::newRow("format character outside the BMP")
        << QByteArray("\xf3\xa0\x80\x81") << QStringLiteral("<U+E0001>");
    // The escapes' own characters, when a name holds them, read differently from what they
    // stand for.
    QTest::newRow("backslash n") << QByteArray("a\\nb") << QStringLiteral("a\\\\nb");
    QTest::newRow("backslash x") << QByteArray("\\x0a") << QStringLiteral("\\\\x0a");
    // A backslash goes before the bracket, which sets typed text apart from the mark for a real
    // U+202E.
    QTest::newRow("text of a code point")
        << QByteArray("evil<U+202E>txt") << QStringLiteral("evil\\<U+202E>txt");
    // The capital "<U+" is what gets a backslash; other uses of angle brackets are left alone.
    QTest::newRow("other angle brackets stay")
        << QByteArray("<b>U+</b> <u+1>") << QStringLiteral("<b>U+</b> <u+1>");
}

void TestTextAndPaths::readable_text() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    // The leading :: reaches the free function, as the plain name would mean this test slot.
    QCOMPARE(::readable_text(decode_utf8_exact(bytes)), shown);
    // Short names are not cut.
    QCOMPARE(::readable_text_elided(decode_utf8_exact(bytes)), shown);
}

// Cut in the middle to the limit, never inside an escape or a surrogate pair.
void TestTextAndPaths::readable_text_elided_data() {
    QTest::addColumn<QString>("exact");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("shown");
    QTest::newRow("at the limit") << QStringLiteral("abcdefgh") << 8 << QStringLiteral("abcdefgh");
    // The ellipsis counts as one of the 8 units. Of the 7 left, the front gets 4 and the back 3.
    QTest::newRow("one past") << QStringLiteral("abcdefghi") << 8
                              << QStringLiteral(u"abcd\u2026ghi");
    // The shown form is 32 + 1 + 31 = 64 units, and the line feeds from the middle are gone. The
    // limit is cast because the type of a table value must match its int column exactly.
    QTest::newRow("long name") << QString(75, u'a') + QString(75, u'\n') + QString(75, u'z')
                               << int(SHORT_NAME_LENGTH)
                               << QString(32, u'a') + QStringLiteral(u"\u2026") + QString(31, u'z');
    // Each line feed takes two units when shown. The front has room for 4, two escapes; the back
    // has 3, but a second escape would need 4, so one is kept and the result has 7 units, not 8.
    QTest::newRow("escapes whole")
        << QStringLiteral("\n\n\n\n\n\n\n") << 8 << QStringLiteral(u"\\n\\n\u2026\\n");
    // With 6 allowed, 3 units are left for the front and 2 for the back. Half a pair cannot be
    // shown, so each side keeps one emoji and 5 units are used.
    QTest::newRow("pairs whole") << QStringLiteral(u"😀😀😀😀😀") << 6 << QStringLiteral(u"😀\u2026😀");
}

void TestTextAndPaths::readable_text_elided() {
    QFETCH(QString, exact);
    QFETCH(int, limit);
    QFETCH(QString, shown);
    QCOMPARE(::readable_text_elided(exact, limit), shown);
    // Whole escapes and pairs may leave the result shorter than the limit, but never longer.
    QVERIFY(shown.size() <= limit);
}

// Text that is not a name keeps its backslashes; a local name keeps only visible characters.
void TestTextAndPaths::visible_text_and_local_names_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("visible");
    QTest::addColumn<QString>("local");
    QTest::newRow("plain") << QByteArray("notes.txt") << QStringLiteral("notes.txt")
                           << QStringLiteral("notes.txt");
    // readable_text would double the backslash and mark "<U+" here. Both forms in this row leave
    // them as they are, so text with its own escapes can be read as written.
    QTest::newRow("systemd escape")
        << QByteArray("dev-disk-by\\x2duuid <U+1>") << QStringLiteral("dev-disk-by\\x2duuid <U+1>")
        << QStringLiteral("dev-disk-by\\x2duuid <U+1>");
    // In the local name each hidden character becomes one underscore: the line feed gives the
    // first, the escape character and the direction control the two before c.
    QTest::newRow("controls") << QByteArray("a\nb\x1b\xe2\x80\xae"
                                            "c")
                              << QStringLiteral("a\\nb\\x1b<U+202E>c") << QStringLiteral("a_b__c");
    // A slash in a local name would point into another folder, so it is replaced there, while the
    // visible text keeps it.
    QTest::newRow("slash") << QByteArray("a/b") << QStringLiteral("a/b") << QStringLiteral("a_b");
    // The invalid 0xe9 has a visible Latin-1 letter, which both forms use. 0x85 has none, so it
    // becomes an escape in one and an underscore in the other.
    QTest::newRow("not UTF-8") << QByteArray("caf\xe9\x85") << QStringLiteral(u"café\\x85")
                               << QStringLiteral(u"café_");
}

void TestTextAndPaths::visible_text_and_local_names() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, visible);
    QFETCH(QString, local);
    QCOMPARE(::visible_text(decode_utf8_exact(bytes)), visible);
    QCOMPARE(local_file_name(decode_utf8_exact(bytes)), local);
}

void TestTextAndPaths::fixed_decimals_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("text");
    // 12.25, 0.25, 0.125 and 0.375 are exact in binary: ties, which go to the even digit.
    QTest::newRow("tie down") << 12.25 << 1 << "12.2";
    QTest::newRow("tie down, negative") << -12.25 << 1 << "-12.2";
    QTest::newRow("tie to zero") << 0.25 << 1 << "0.2";
    QTest::newRow("tie up to even") << 0.75 << 1 << "0.8";
    QTest::newRow("two decimals, tie down") << 0.125 << 2 << "0.12";
    QTest::newRow("two decimals, tie up") << 0.375 << 2 << "0.38";
    // 0.05 is a little above its decimal, 0.35 and 0.15 a little below.
    QTest::newRow("0.05") << 0.05 << 1 << "0.1";
    QTest::newRow("0.35") << 0.35 << 1 << "0.3";
    QTest::newRow("0.15") << 0.15 << 1 << "0.1";
    // Rounding the last nine up carries through all the digits and adds one in front.
    QTest::newRow("carry") << 99.95 << 1 << "100.0";
    // The sign stays although the figure rounds to zero, as printf does it.
    QTest::newRow("negative zero") << -0.04 << 1 << "-0.0";
    // The value is too large for a 64-bit integer and must still be written in full, without an
    // exponent.
    QTest::newRow("large") << 1e20 << 1 << "100000000000000000000.0";
}

void TestTextAndPaths::fixed_decimals() {
    QFETCH(double, value);
    QFETCH(int, decimals);
    QFETCH(QString, text);
    QCOMPARE(::fixed_decimals(value, decimals), text);
    // round_one_decimal must give the number that the one decimal text stands for, so a stored
    // value and its display agree.
    if (decimals == 1)
        QCOMPARE(round_one_decimal(value), text.toDouble());
}

// Compares with the C library's own rounding over many values, as the table above can hold just a
// few.
void TestTextAndPaths::fixed_decimals_round_as_printf() {
    // printf takes its decimal point from the locale, so the test switches to "C" and restores the
    // old setting at the end. The name is copied to a string because the next setlocale call may
    // overwrite the buffer it points to.
    const std::string old_locale = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, "C");
    QRandomGenerator random(7);
    // Large enough for 1e300, which prints as 301 digits, a point and a decimal.
    char expected[512];
    for (int round = 0; round < 20000; ++round) {
        // Quarters and eighths give exact ties; the rest are arbitrary.
        const double value = round % 2 == 0 ? double(random.bounded(-80000, 80000)) / 8.0
                                            : (random.generateDouble() - 0.5) * 2e6;
        for (const int decimals : {1, 2}) {
            std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
            QCOMPARE(::fixed_decimals(value, decimals), QString::fromLatin1(expected));
        }
    }
    std::snprintf(expected, sizeof expected, "%.1f", 1e300);
    QCOMPARE(::fixed_decimals(1e300, 1), QString::fromLatin1(expected));
    std::setlocale(LC_NUMERIC, old_locale.c_str());
}

// The rows together fix the order of the steps: variables first, then the tilde, then the working
// folder for relative paths and the clean-up of the result.
void TestTextAndPaths::key_path_expansion_data() {
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("expected"); // "<none>" for no value; {HOME} and {CWD} replaced
    QTest::newRow("empty") << QString() << QStringLiteral("<none>");
    QTest::newRow("absolute") << QStringLiteral("/etc/ssh/key") << QStringLiteral("/etc/ssh/key");
    QTest::newRow("tilde") << QStringLiteral("~/.ssh/id") << QStringLiteral("{HOME}/.ssh/id");
    QTest::newRow("dollar name") << QStringLiteral("$VPSMON_T_DIR/k")
                                 << QStringLiteral("/opt/keys/k");
    QTest::newRow("braced name") << QStringLiteral("${VPSMON_T_DIR}/k")
                                 << QStringLiteral("/opt/keys/k");
    // An unset variable is left as written. Replacing it with nothing would silently give a
    // different path, /x/k.
    QTest::newRow("unset stays") << QStringLiteral("/x/$VPSMON_T_UNSET/k")
                                 << QStringLiteral("/x/$VPSMON_T_UNSET/k");
    QTest::newRow("relative") << QStringLiteral("keys/id") << QStringLiteral("{CWD}/keys/id");
    // The double slash and the single dot disappear, and "c/.." cancels itself out.
    QTest::newRow("normalised") << QStringLiteral("/a//b/./c/../id") << QStringLiteral("/a/b/id");
    // The variable holds "~", giving "~/id" and only then the home folder. Handling the tilde
    // first would find none.
    QTest::newRow("variable then tilde")
        << QStringLiteral("$VPSMON_T_TILDE/id") << QStringLiteral("{HOME}/id");
}

void TestTextAndPaths::key_path_expansion() {
    QFETCH(QString, configured);
    QFETCH(QString, expected);
    // The variables are set before the call, and one is removed explicitly in case the surrounding
    // environment defines it.
    qputenv("VPSMON_T_DIR", "/opt/keys");
    qputenv("VPSMON_T_TILDE", "~");
    qunsetenv("VPSMON_T_UNSET");
    // A null string in the table stands for no configured path and is passed as an empty optional.
    const std::optional<QString> result =
        expand_key_path(configured.isNull() ? std::nullopt : std::optional(configured));
    // The home and working folders differ between machines, so the placeholders are filled in when
    // the test runs.
    expected.replace(QStringLiteral("{HOME}"), QDir::homePath());
    expected.replace(QStringLiteral("{CWD}"), QDir::currentPath());
    QCOMPARE(result.value_or(QStringLiteral("<none>")), expected);
}

// A relative key path names a file in the folder the program started in: a monitor made there
// keeps using it after the working folder changes.
void TestTextAndPaths::key_path_is_fixed_at_construction() {
    QTemporaryDir first;
    QTemporaryDir second;
    // The working folder belongs to the whole process, so it is remembered here and put back for
    // the tests that follow.
    const QString old_cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(first.path()));
    VPSMonitor monitor(QStringLiteral("127.0.0.1"), QStringLiteral("root"),
                       QStringLiteral("id_key"), 1);
    // The folder changes between construction and connect(). A path resolved on use would now
    // point into the second folder.
    QVERIFY(QDir::setCurrent(second.path()));
    // The temporary folder may be reached through a symbolic link, while the working folder is
    // reported with links resolved, so the expected path has to be resolved too.
    const QString expected = QDir(first.path()).canonicalPath() + QStringLiteral("/id_key");
    QCOMPARE(monitor.key_path().value_or(QString()), expected);
    // Neither folder holds the key, so the attempt ends at the key, naming the path it looked at.
    const auto [connected, message] = monitor.connect();
    // Restored before the checks, because a failing QVERIFY returns at once and would leave later
    // tests in a folder that is about to be deleted.
    QVERIFY(QDir::setCurrent(old_cwd));
    QVERIFY(!connected);
    QCOMPARE(message, QStringLiteral("Key not found: ") + expected);
}

namespace {
// Builds the hashed host field of known_hosts: the marker |1|, the salt and an HMAC-SHA1 of the
// name keyed with that salt, both in Base64. In Qt's call the message comes first and the key
// second.
QByteArray hashed_name(const QByteArray& name, const QByteArray& salt) {
    return "|1|" + salt.toBase64() + "|" +
           QMessageAuthenticationCode::hash(name, salt, QCryptographicHash::Sha1).toBase64();
}
} // namespace

// The last column tells whether the text names example.net for the port of the row.
void TestTextAndPaths::known_hosts_lookup_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("names");
    // The leading space separates the key from the host field placed before it, and the line feed
    // ends the entry.
    const QByteArray key = " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE\n";
    QTest::newRow("plain, port 22") << "example.net" + key << 22 << true;
    // A bare name stands for port 22 alone; other ports need the bracketed form of the next row.
    QTest::newRow("plain, other port needs brackets") << "example.net" + key << 2222 << false;
    QTest::newRow("bracketed port") << "[example.net]:2222" + key << 2222 << true;
    // The host field may list several names between commas, and a match on one of them is enough.
    QTest::newRow("in a list") << "a.example,example.net,10.0.0.1" + key << 22 << true;
    QTest::newRow("other host") << "example.org" + key << 22 << false;
    // The lookup does not check what follows the host field, so a line with an unusable key still
    // names the server.
    QTest::newRow("malformed rest of line") << QByteArray("example.net garbage\n") << 22 << true;
    QTest::newRow("name only") << QByteArray("example.net\n") << 22 << true;
    QTest::newRow("comment") << QByteArray("# example.net\n") << 22 << false;
    // With a marker in front, the hosts are in the second field. A revoked key counts as well: the
    // result says that the server is mentioned, not that its key is accepted.
    QTest::newRow("marker") << "@revoked example.net" + key << 22 << true;
    // The name cannot be read back from the hash, so the lookup has to hash the wanted name with
    // the salt of the line and compare.
    QTest::newRow("hashed") << hashed_name("example.net", "0123456789abcdefghij") + key << 22
                            << true;
    QTest::newRow("hashed other") << hashed_name("example.org", "0123456789abcdefghij") + key << 22
                                  << false;
    // For other ports the brackets and the port are part of the hashed text, so the lookup must
    // build that form before hashing.
    QTest::newRow("hashed with port")
        << hashed_name("[example.net]:2222", "saltsaltsalt") + key << 2222 << true;
    // A salt and hash that are not Base64 count as no match and do not raise an error.
    QTest::newRow("hashed broken") << QByteArray("|1|@@@|###") + key << 22 << false;
}

void TestTextAndPaths::known_hosts_lookup() {
    QFETCH(QByteArray, text);
    QFETCH(int, port);
    QFETCH(bool, names);
    // The wanted name is the same in all rows; the text and the port are what vary.
    QCOMPARE(known_hosts_names_server(text, QStringLiteral("example.net"), port), names);
}

QTEST_GUILESS_MAIN(TestTextAndPaths)
#include "tst_text_and_paths.moc"
