/*
 * Pins the shell line sent for a poll and the parser that cuts the reply into named sections.
 * Literal copies of the two lines are compared with what the probe returns, and a table of poll
 * numbers settles when the longer one is sent. The framing tests then give get_blob handwritten
 * replies, replies built from the section names, and recorded ones from the test data folder. The
 * tests share no state; a slot ending in _data fills the rows that the slot of the same name
 * without the suffix fetches one at a time.
 */
#include "probe_script.h"
#include "probe_sections.h"

#include <QFile>
#include <QTest>

// The two lines exactly as the server receives them.
#define LIGHT_LINE                                                                                 \
    R"~(echo '[[MEM]]'; cat /proc/meminfo | grep -E 'MemTotal|MemAvailable'; echo '[[LOAD]]'; cat /proc/loadavg; echo '[[DISK]]'; df -B1 / | tail -n 1; echo '[[NET]]'; cat /proc/net/dev | grep -v -E 'lo|face|Inter'; echo '[[UPTIME]]'; uptime -p; echo '[[CPU]]'; top -bn1 | grep -i '%Cpu' | head -n 1; echo '[[LOGS]]'; (tail -n 30 /var/log/auth.log 2>/dev/null || tail -n 30 /var/log/syslog 2>/dev/null || journalctl -n 30 --no-pager 2>/dev/null))~"
// The light line word for word, followed by the sections from STATIC on, so a change to a shared
// command has to be made in both macros.
#define FULL_LINE                                                                                  \
    R"~(echo '[[MEM]]'; cat /proc/meminfo | grep -E 'MemTotal|MemAvailable'; echo '[[LOAD]]'; cat /proc/loadavg; echo '[[DISK]]'; df -B1 / | tail -n 1; echo '[[NET]]'; cat /proc/net/dev | grep -v -E 'lo|face|Inter'; echo '[[UPTIME]]'; uptime -p; echo '[[CPU]]'; top -bn1 | grep -i '%Cpu' | head -n 1; echo '[[LOGS]]'; (tail -n 30 /var/log/auth.log 2>/dev/null || tail -n 30 /var/log/syslog 2>/dev/null || journalctl -n 30 --no-pager 2>/dev/null); echo '[[STATIC]]'; uname -r; grep 'PRETTY_NAME' /etc/os-release; nproc; echo '[[DOCKER]]'; docker stats --no-stream --format '{{.Name}}|{{.CPUPerc}}|{{.MemUsage}}|{{.NetIO}}|{{.BlockIO}}' 2>/dev/null || docker ps --format '{{.Names}}|0.0%|0/0|0/0|0/0' 2>/dev/null; echo '[[NGINX]]'; ls /etc/nginx/sites-enabled/ 2>/dev/null || echo ''; echo '[[NETSTAT]]'; ss -tunp | head -n 25; echo '[[SERVICES]]'; systemctl list-units --type=service --state=running --no-pager --no-legend | head -n 25; echo '[[PROCESSES]]'; ps aux --sort=-%cpu | head -n 21 | tail -n +2)~"

// The probe line of each poll and the framing that cuts its output into sections.
class TestProbe : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void lines_are_exact();
    void cadence_data();
    void cadence();
    void framing_data();
    void framing();
    void framing_of_every_section();
    void each_section_empty_in_turn_data();
    void each_section_empty_in_turn();
    void recorded_polls_data();
    void recorded_polls();
};

void TestProbe::lines_are_exact() {
    const QString light = QStringLiteral(LIGHT_LINE);
    const QString full = QStringLiteral(FULL_LINE);
    // The lengths are written down apart from the text, so an edit made alike in the macro and in
    // the probe still fails until the number changes too. The full line adds 995 - 437 = 558
    // characters.
    QCOMPARE(light.size(), 437);
    QCOMPARE(full.size(), 995);
    QCOMPARE(probe::light_line(), light);
    QCOMPARE(probe::full_line(), full);
}

void TestProbe::cadence_data() {
    QTest::addColumn<int>("poll");
    QTest::addColumn<bool>("full");
    // Full polls leave 1 when divided by 5: 6 = 5 + 1, 101 = 20 * 5 + 1. Counting starts at 1, so
    // the very first poll is a full one.
    const int full_polls[] = {1, 6, 11, 16, 101};
    // The neighbours of full polls, such as 5 and 7 around 6 or 100 before 101, catch a cadence
    // that is off by one.
    const int light_polls[] = {2, 3, 4, 5, 7, 10, 15, 100};
    for (int poll : full_polls)
        QTest::addRow("poll %d", poll) << poll << true;
    for (int poll : light_polls)
        QTest::addRow("poll %d", poll) << poll << false;
}

void TestProbe::cadence() {
    QFETCH(int, poll);
    QFETCH(bool, full);
    QCOMPARE(probe::is_full_poll(poll), full);
    // Checking the line as well as the flag keeps line_for_poll in step with is_full_poll.
    QCOMPARE(probe::line_for_poll(poll), full ? probe::full_line() : probe::light_line());
}

void TestProbe::framing_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::newRow("plain section") << "[[A]]\nx 1\ny 2\n[[B]]\nz\n"
                                   << "A"
                                   << "x 1\ny 2";
    QTest::newRow("last section, final line feeds dropped") << "[[A]]\nx\n[[B]]\n z \n\n\n"
                                                            << "B"
                                                            << "z";
    // A missing section and an empty one both give empty text, so a caller cannot tell them apart
    // by it.
    QTest::newRow("missing marker") << "[[A]]\nx\n"
                                    << "B"
                                    << "";
    // The opening marker counts only together with its line feed, so a reply that stops right
    // after the brackets holds no section.
    QTest::newRow("marker needs its line feed") << "[[A]]"
                                                << "A"
                                                << "";
    QTest::newRow("empty section before a marker") << "[[NGINX]]\n[[NETSTAT]]\nNetid State\n"
                                                   << "NGINX"
                                                   << "";
    QTest::newRow("the next section is still found") << "[[NGINX]]\n[[NETSTAT]]\nNetid State\n"
                                                     << "NETSTAT"
                                                     << "Netid State";
    // The closing marker needs no line feed: [[PROCESSES]] at the very end of the reply still ends
    // SERVICES and does not become its text.
    QTest::newRow("empty before the last marker, no final line feed")
        << "[[SERVICES]]\n[[PROCESSES]]"
        << "SERVICES"
        << "";
    QTest::newRow("empty last section") << "[[SERVICES]]\nssh.service\n[[PROCESSES]]\n"
                                        << "PROCESSES"
                                        << "";
    // The first line after a marker is judged more strictly than later ones: it ends the section
    // only when it is the whole marker of a known section. Here it is not, so the text runs on to
    // [[STATIC]].
    QTest::newRow("a line like a marker of no section is text")
        << "[[LOGS]]\n[[not a marker\nline two\n[[STATIC]]\n"
        << "LOGS"
        << "[[not a marker\nline two";
    // CPU is a known section, but " said" follows the brackets, so this first line stays text too.
    QTest::newRow("a marker with more on its line is text")
        << "[[LOGS]]\n[[CPU]] said\nline two\n[[STATIC]]\n"
        << "LOGS"
        << "[[CPU]] said\nline two";
    // The full line prints such a blank line through its echo '' when the nginx folder cannot be
    // listed; trimming reduces it to nothing.
    QTest::newRow("empty line then marker gives empty text") << "[[NGINX]]\n\n[[NETSTAT]]\nx"
                                                             << "NGINX"
                                                             << "";
    // An opening marker is found anywhere in a line as long as its line feed follows, so the text
    // starts at "kernel".
    QTest::newRow("marker not at line start") << "log line [[STATIC]]\nkernel\n"
                                              << "STATIC"
                                              << "kernel";
    // The search takes the first hit even inside a log entry. The text then runs from "fake" to
    // the real marker, which starts a line and so closes it.
    QTest::newRow("first occurrence wins") << "[[LOGS]]\nentry [[STATIC]]\nfake\n[[STATIC]]\nreal\n"
                                           << "STATIC"
                                           << "fake";
    // From the second line on, two opening brackets at the line start are enough to end the text,
    // marker or not; compare the LOGS rows above, where the same words stand on the first line.
    QTest::newRow("any line starting with [[ ends a section")
        << "[[LOGS]]\nline one\n[[not a marker\nline three"
        << "LOGS"
        << "line one";
    QTest::newRow("white space trimmed") << "[[A]]\n \t\r\n value \r\n\t\n[[B]]\n"
                                         << "A"
                                         << "value";
    QTest::newRow("empty output") << ""
                                  << "MEM"
                                  << "";
}

void TestProbe::framing() {
    QFETCH(QString, output);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QCOMPARE(probe::get_blob(output, name), text);
}

void TestProbe::framing_of_every_section() {
    // Written out by hand instead of read from probe::section::ALL, so that a name lost from that
    // list is still checked here.
    const char* names[] = {"MEM",    "LOAD",   "DISK",  "NET",     "UPTIME",   "CPU",      "LOGS",
                           "STATIC", "DOCKER", "NGINX", "NETSTAT", "SERVICES", "PROCESSES"};
    QString output;
    // Each body names its own section, so text taken from the wrong one cannot match.
    for (const char* name : names)
        output += QStringLiteral("[[%1]]\nbody of %1\n").arg(QLatin1String(name));
    for (const char* name : names)
        QCOMPARE(probe::get_blob(output, QString::fromLatin1(name)),
                 QStringLiteral("body of ") + QLatin1String(name));
    // Without markers every section is empty.
    for (const char* name : names)
        QCOMPARE(probe::get_blob(QStringLiteral("sh: syntax error\n"), QString::fromLatin1(name)),
                 QString());
}

void TestProbe::each_section_empty_in_turn_data() {
    QTest::addColumn<QString>("empty");
    QTest::addColumn<QString>("between"); // what the empty section's commands printed
    // Two rows for each name: with nothing printed, two markers stand on adjacent lines, and with
    // a blank line there is one line feed between them.
    for (QStringView name : probe::section::ALL) {
        QTest::addRow("%s, nothing", qPrintable(name.toString())) << name.toString() << "";
        QTest::addRow("%s, blank line", qPrintable(name.toString())) << name.toString() << "\n";
    }
}

// Every section's commands print nothing in turn (as a server without systemd, docker or nginx
// sites does): that section is empty and every other section keeps its own text.
void TestProbe::each_section_empty_in_turn() {
    QFETCH(QString, empty);
    QFETCH(QString, between);
    QString output;
    for (QStringView name : probe::section::ALL) {
        output += QStringLiteral("[[%1]]\n").arg(name);
        // Bodies have two lines, so a body cut after its first line would show, as would an empty
        // section that swallowed its neighbour.
        output += name == empty ? between : QStringLiteral("body of %1\nline 2\n").arg(name);
    }
    for (QStringView name : probe::section::ALL) {
        // A null QString compares equal to an empty one in Qt, so this holds whichever of the two
        // get_blob returns.
        const QString expected =
            name == empty ? QString() : QStringLiteral("body of %1\nline 2").arg(name);
        QCOMPARE(probe::get_blob(output, name), expected);
    }
}

void TestProbe::recorded_polls_data() {
    QTest::addColumn<QString>("file");
    for (const char* file : {"full_poll_debian.txt", "full_poll_busy.txt", "light_poll_debian.txt",
                             "missing_tools.txt", "decimal_commas.txt"})
        QTest::newRow(file) << QString::fromLatin1(file);
}

// Real outputs read line by line: a section is the lines after its marker up to the next line
// that starts with "[[". The recorded polls hold empty sections and full ones.
void TestProbe::recorded_polls() {
    QFETCH(QString, file);
    QFile in(QStringLiteral(VPSMON_TEST_DATA "/") + file);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QString output = QString::fromUtf8(in.readAll());
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (QStringView name : probe::section::ALL) {
        // Matches whole lines only and gives -1 when the recording lacks the section, as a light
        // poll does for the sections from STATIC on.
        const qsizetype at = lines.indexOf(QStringLiteral("[[%1]]").arg(name));
        QStringList body;
        // With at = -1 the index would start at 0 and collect the top of the file. The test on at
        // stops the loop first, so the body stays empty, as get_blob reports a missing marker.
        for (qsizetype i = at + 1; at >= 0 && i < lines.size(); ++i) {
            // This applies to the first line of a body as well, where get_blob is stricter, so a
            // recording whose section text opens with "[[" would not agree with this reader.
            if (lines[i].startsWith(QLatin1String("[[")))
                break;
            body.append(lines[i]);
        }
        // get_blob trims its text, so the joined lines are trimmed before the comparison.
        QCOMPARE(probe::get_blob(output, name), body.join(QLatin1Char('\n')).trimmed());
    }
}

// Runs with a QCoreApplication and needs no display. The class is declared in a .cpp file, so
// moc's output has to be included after it.
QTEST_GUILESS_MAIN(TestProbe)
#include "tst_probe.moc"
