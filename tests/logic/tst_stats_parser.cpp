/*
 * Checks how probe output text becomes a StatsSnapshot, and which fields stay unset when the text
 * is short or malformed. Qt Test runs a slot ending in _data first to fill a table, then calls the
 * slot of the same name once per row, where QFETCH and QTEST find columns by name. Section tests
 * hand a fresh snapshot to a parser and compare fields as text, while the fixture tests send whole
 * files through parse_probe_output and compare its JSON form. Network counters need state between
 * calls: the NetRateState returned by one poll goes into the next.
 */
#include "stats_parser.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

// Section texts to snapshot keys, one table per parser, and whole probe outputs from fixtures.
class TestStatsParser : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void memory_data();
    void memory();
    void load_and_disk_data();
    void load_and_disk();
    void network_rates_over_polls();
    void network_failures_keep_state_data();
    void network_failures_keep_state();
    void processor_data();
    void processor();
    void static_facts_data();
    void static_facts();
    void tables();
    void output_without_markers();
    void fixtures_data();
    void fixtures();
    void snapshot_json_leaves_absent_keys_out();
};

namespace {

// Stands for an unset optional in the tables, so that one text column can hold both figures and
// missing values.
constexpr const char* ABSENT = "absent";

// Turns an optional field into table text. QString::number prints a double with up to six
// significant digits and no trailing zeros, so 75.0 reads 75 and 33.3 reads 33.3.
template <typename T> QString shown(const std::optional<T>& value) {
    if (!value)
        return QString::fromLatin1(ABSENT);
    // The choice must be made at compile time: QString::number has no overload for a QString, so
    // an ordinary if would not compile for text fields.
    if constexpr (std::is_same_v<T, QString>)
        return *value;
    else
        return QString::number(*value);
}

// Reads a whole probe output as UTF-8. VPSMON_TEST_DATA has to be a string literal, because it is
// joined to the slash by literal concatenation.
QString fixture(const QString& name) {
    QFile file(QStringLiteral(VPSMON_TEST_DATA "/") + name);
    // QVERIFY returns without a value and cannot be used in a function that returns text, so a
    // missing file ends the whole program instead.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return QString::fromUtf8(file.readAll());
}

} // namespace

// Input is in kB and the expected sizes are in units of 1024 kB. Used is total minus available:
// 1048576 - 262144 = 786432 kB, which is 768 units and 75 percent of the total.
void TestStatsParser::memory_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("total");
    QTest::addColumn<QString>("used");
    QTest::addColumn<QString>("percent");
    QTest::newRow("quarter available") << "MemTotal:  1048576 kB\nMemAvailable:  262144 kB"
                                       << "1024"
                                       << "768"
                                       << "75";
    // 1000 / 1024 is cut to 0, yet the percentage is 100, so it must come from the kB figures and
    // not from the sizes already rounded down.
    QTest::newRow("rounded down") << "MemTotal: 1000 kB\nMemAvailable: 0 kB"
                                  << "0"
                                  << "0"
                                  << "100";
    // (3 - 2) / 3 is 33.33 percent, kept with one decimal.
    QTest::newRow("one decimal") << "MemTotal: 3 kB\nMemAvailable: 2 kB"
                                 << "0"
                                 << "0"
                                 << "33.3";
    // A total of zero leaves nothing to divide by, so the percentage stays unset while both sizes
    // are still stored.
    QTest::newRow("total zero") << "MemTotal: 0 kB\nMemAvailable: 0 kB"
                                << "0"
                                << "0" << ABSENT;
    // Nothing is clamped: 1024 - 2048 = -1024 kB gives -1 and -100 percent, so readers of the
    // snapshot can meet negative values.
    QTest::newRow("more available than total") << "MemTotal: 1024 kB\nMemAvailable: 2048 kB"
                                               << "1"
                                               << "-1"
                                               << "-100";
    QTest::newRow("available missing") << "MemTotal: 1024 kB" << ABSENT << ABSENT << ABSENT;
    // White space is required between the colon and the figure. One unreadable figure leaves all
    // three fields unset, including those the other line could have supplied.
    QTest::newRow("no white space before the figure")
        << "MemTotal:1024 kB\nMemAvailable: 10 kB" << ABSENT << ABSENT << ABSENT;
    // Used is 2048 - 512 = 1536 kB. That is 1.5 units, cut to 1, and 75 percent.
    QTest::newRow("order does not matter") << "MemAvailable: 512 kB\nMemTotal: 2048 kB"
                                           << "2"
                                           << "1"
                                           << "75";
    QTest::newRow("empty") << "" << ABSENT << ABSENT << ABSENT;
}

// The snapshot starts empty, so a field that reads as absent was left untouched by the parser.
void TestStatsParser::memory() {
    QFETCH(QString, text);
    StatsSnapshot s;
    parse::memory(text, s);
    QTEST(shown(s.mem_total), "total");
    QTEST(shown(s.mem_used), "used");
    QTEST(shown(s.mem_percent), "percent");
}

// The disk line holds device, size, used, available, percentage and mount point. Sizes are bytes
// and come out as whole units of 1073741824 with a G: 51835101184 is about 48.3 of them and reads
// 48G.
void TestStatsParser::load_and_disk_data() {
    QTest::addColumn<QString>("load");
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QString>("load_avg");
    QTest::addColumn<QString>("disk_keys"); // total used percent
    // The first three load fields are joined with a comma and a space; the task counts and the
    // last process number are dropped.
    QTest::newRow("ordinary") << "0.52 0.58 0.59 1/412 30217"
                              << "/dev/sda1 51835101184 16106127360 33575452672 33% /"
                              << "0.52, 0.58, 0.59"
                              << "48G 15G 33";
    // 2147483647 is one byte short of 2G and must read 1G.
    QTest::newRow("rounded down, not to nearest") << "1 2 3"
                                                  << "/dev/x 2147483647 0 2147483647 0% /"
                                                  << "1, 2, 3"
                                                  << "1G 0G 0";
    QTest::newRow("too few fields") << "0.1 0.2"
                                    << "/dev/x 1 2 3" << ABSENT << "absent absent absent";
    QTest::newRow("size not a number") << ""
                                       << "/dev/x 1.5 0 0 1% /" << ABSENT << "absent absent absent";
    // The size here is readable, but it is not stored without a readable used figure: the two are
    // kept or dropped together.
    QTest::newRow("used not a number") << ""
                                       << "/dev/x 1 - 0 1% /" << ABSENT << "absent absent absent";
    // Unlike the sizes, the percentage may fail alone. A dash leaves it unset and keeps both
    // sizes.
    QTest::newRow("percentage a dash") << ""
                                       << "/dev/x 1073741824 0 0 - /" << ABSENT << "1G 0G absent";
    // Percent signs go from both ends of the figure, not just from its tail.
    QTest::newRow("percent signs removed") << ""
                                           << "d 0 0 0 %7% /" << ABSENT << "0G 0G 7";
}

// The two parsers write different fields, so they can share a snapshot, and a row may give an
// unusable load text beside a disk line under test.
void TestStatsParser::load_and_disk() {
    QFETCH(QString, load);
    QFETCH(QString, disk);
    StatsSnapshot s;
    parse::load(load, s);
    parse::disk(disk, s);
    QTEST(shown(s.load_avg), "load_avg");
    // The three disk fields are joined with spaces to match the single disk_keys column.
    QTEST(shown(s.disk_total) + u' ' + shown(s.disk_used) + u' ' + shown(s.disk_percent),
          "disk_keys");
}

// The polls below form a chain and must keep their order, since each passes on the state that the
// one before it returned.
void TestStatsParser::network_rates_over_polls() {
    // Bytes received are the first counter after the colon and bytes sent the ninth. The 5 and the
    // 7 sit right after them, so a parser that is off by one column gives wrong totals.
    const auto line = [](quint64 in, quint64 out) {
        return QStringLiteral("  eth0: %1 5 0 0 0 0 0 0 %2 7 0 0 0 0 0 0").arg(in).arg(out);
    };
    // First reading: totals, no rates.
    StatsSnapshot first;
    // A default state stands for no earlier reading. Measuring from it would turn the totals since
    // boot into a false rate.
    NetRateState state = parse::network(line(1000, 500), NetRateState{}, 100.0, first);
    QCOMPARE(first.net_in_total, std::optional<quint64>(1000));
    QCOMPARE(first.net_out_total, std::optional<quint64>(500));
    QVERIFY(!first.net_in_speed && !first.net_out_speed);
    // The returned state carries both counters and the time of the reading, which is what the next
    // rate is measured from.
    QCOMPARE(state, (NetRateState{1000, 500, 100.0}));
    // Two seconds later, 400 and 100 bytes more.
    StatsSnapshot second;
    // 400 bytes in over 102 - 100 = 2 seconds is 200 per second, and 100 bytes out is 50.
    state = parse::network(line(1400, 600), state, 102.0, second);
    QCOMPARE(second.net_in_speed, std::optional<double>(200.0));
    QCOMPARE(second.net_out_speed, std::optional<double>(50.0));
    // Counters that went down (a reboot) give zero rates and become the state.
    StatsSnapshot third;
    state = parse::network(line(10, 20), state, 103.0, third);
    QCOMPARE(third.net_in_speed, std::optional<double>(0.0));
    QCOMPARE(third.net_out_speed, std::optional<double>(0.0));
    // Keeping the old high counters instead would hold the rates at zero until the new counters
    // had passed them.
    QCOMPARE(state, (NetRateState{10, 20, 103.0}));
    // Counters beyond 32 bits.
    StatsSnapshot fourth;
    // The first counter touches the colon here, so the line has to be split at the colon and not
    // just at white space. The sent rate is (4294967296 - 20) / 1 second = 4294967276.
    state = parse::network(QStringLiteral("eth0:8589934592 0 0 0 0 0 0 0 4294967296 0"), state,
                           104.0, fourth);
    QCOMPARE(fourth.net_in_total, std::optional<quint64>(8589934592ull));
    QCOMPARE(fourth.net_out_speed, std::optional<double>(4294967276.0));
}

// The test starts from counters 5 and 5 read at time 50. Rows that use 60 leave ten seconds
// between readings, so their failure comes from the text alone.
void TestStatsParser::network_failures_keep_state_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("now");
    const QString good = QStringLiteral("eth0: 9 0 0 0 0 0 0 0 9 0");
    // The line is valid, but 50 - 50 leaves no time to divide by, so the reading is refused as a
    // whole and even its totals are not stored.
    QTest::newRow("no time since the last reading") << good << 50.0;
    QTest::newRow("no colon") << "eth0 9 0 0 0 0 0 0 0 9" << 60.0;
    // Eight counters follow the colon, so the ninth, bytes sent, is not there to read.
    QTest::newRow("fewer than nine counters") << "eth0: 9 0 0 0 0 0 0 0" << 60.0;
    QTest::newRow("counter not a number") << "eth0: 9 0 0 0 0 0 0 0 x" << 60.0;
    // The counters are unsigned, so a minus sign makes the figure unreadable.
    QTest::newRow("negative counter") << "eth0: -9 0 0 0 0 0 0 0 9" << 60.0;
    QTest::newRow("empty section") << "" << 60.0;
    // The valid line comes second and is ignored. A marker in first place means the section itself
    // had no text, and the parser must not search further down.
    QTest::newRow("only the first line counts") << QStringLiteral("[[UPTIME]]\n") + good << 60.0;
}

void TestStatsParser::network_failures_keep_state() {
    QFETCH(QString, text);
    QFETCH(double, now);
    const NetRateState before{5, 5, 50.0};
    StatsSnapshot s;
    // Getting the old state back unchanged lets the next good poll measure its rates from the last
    // good reading, over the longer time between them.
    QCOMPARE(parse::network(text, before, now, s), before);
    QVERIFY(!s.net_in_total && !s.net_out_total && !s.net_in_speed && !s.net_out_speed);
}

// The processor percentage is 100 minus the idle figure and is a number, while the wait figure is
// kept as the text found.
void TestStatsParser::processor_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("cpu_percent");
    QTest::addColumn<QString>("cpu_wa");
    // 100 - 96.5 = 3.5.
    QTest::newRow("points") << "%Cpu(s):  2.3 us,  1.0 sy,  0.0 ni, 96.5 id,  0.5 wa,  0.0 hi"
                            << 3.5 << "0.5";
    // The idle figure accepts a decimal comma and becomes a number, but the wait text keeps its
    // comma because it is never converted.
    QTest::newRow("decimal commas")
        << "%Cpu(s):  2,3 us,  1,0 sy,  0,0 ni, 96,5 id,  0,5 wa" << 3.5 << "0,5";
    // The figure runs back to the last white space, so it is taken as ",100.0" with its comma and
    // is not a number. That gives zero percent and also leaves the wait text unset, as in the row
    // with 1.2.3 below.
    QTest::newRow("idle 100.0 glued to a comma")
        << "%Cpu(s):  0.0 us,  0.0 ni,100.0 id,  0.0 wa" << 0.0 << ABSENT;
    // The wait figure is not converted, so the glued comma stays in its text.
    QTest::newRow("wait 100.0 glued to a comma")
        << "%Cpu(s):  0.0 us,  0.0 id,100.0 wa" << 100.0 << ",100.0";
    // Once the idle figure is readable, a missing wait figure is stored as 0.0 and not left unset.
    QTest::newRow("no wait figure") << "Cpu(s): 10.0 us, 90.0 id" << 10.0 << "0.0";
    QTest::newRow("idle not a number") << "1.2.3 id, 0.5 wa" << 0.0 << ABSENT;
    QTest::newRow("empty") << "" << 0.0 << ABSENT;
    // 100 - 33.35 = 66.65, stored with one decimal as 66.7.
    QTest::newRow("idle rounded") << "33.35 id" << 66.7 << "0.0";
    // "12.0id" does not count as an idle figure, so the search goes on to "40.0 id" and gives 100
    // - 40 = 60.
    QTest::newRow("word needs white space before it") << "%Cpu 12.0id 40.0 id" << 60.0 << "0.0";
}

void TestStatsParser::processor() {
    QFETCH(QString, text);
    StatsSnapshot s;
    parse::processor(text, s);
    // No row expects -1, so an unset percentage fails. The parser has to store a number even for
    // empty text.
    QTEST(s.cpu_percent.value_or(-1), "cpu_percent");
    QTEST(shown(s.cpu_wa), "cpu_wa");
}

// The section is read by line position: kernel, then the system name, then the number of cores.
void TestStatsParser::static_facts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("facts"); // kernel | os | cores
    QTest::newRow("full") << "6.1.0-18-amd64\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n2"
                          << "6.1.0-18-amd64|Debian GNU/Linux 12 (bookworm)|2";
    // The name is taken from between double quotes. Without them it falls back to Linux, not to
    // the bare word.
    QTest::newRow("no quotes") << "6.1\nPRETTY_NAME=Alpine\n1"
                               << "6.1|Linux|1";
    // The first two quotes enclose nothing, so the second one is tried as an opening quote and
    // encloses x, the first text that is not empty.
    QTest::newRow("empty quotes skipped") << "6.1\n\"\"x\"y\"\n1"
                                          << "6.1|x|1";
    // With a line missing, positions can no longer be relied on, so even the kernel on the first
    // line is not stored.
    QTest::newRow("only two lines") << "6.1\n4"
                                    << "absent|absent|absent";
    QTest::newRow("empty") << ""
                           << "absent|absent|absent";
}

void TestStatsParser::static_facts() {
    QFETCH(QString, text);
    StatsSnapshot s;
    parse::static_facts(text, s);
    QTEST(shown(s.kernel) + u'|' + shown(s.os) + u'|' + shown(s.cores), "facts");
}

void TestStatsParser::tables() {
    // Cells are split at the bar and not trimmed, so " 8.5%" keeps its space and "|x" keeps an
    // empty first cell. A line without a bar gives no row.
    QCOMPARE(parse::containers(u"web| 8.5%|1MB / 2GB|a|b\nno bar here\n|x"),
             (TableRows{{QStringLiteral("web"), QStringLiteral(" 8.5%"),
                         QStringLiteral("1MB / 2GB"), QStringLiteral("a"), QStringLiteral("b")},
                        {QStringLiteral(""), QStringLiteral("x")}}));
    // Lines that are blank or hold just spaces are dropped, but a kept name is not trimmed.
    QCOMPARE(parse::sites(u"example.com\n  \n\napi.example.com "),
             (QStringList{QStringLiteral("example.com"), QStringLiteral("api.example.com ")}));
    // The heading gives no row, and the queue and process columns are left out. A line without a
    // peer gives three cells instead of four, so code reading the fourth must check the length; a
    // line that ends before the local address is dropped.
    QCOMPARE(parse::sockets(u"Netid State Recv-Q Send-Q Local Peer\n"
                            "tcp ESTAB 0 0 10.0.0.5:22 203.0.113.7:5 users:((\"sshd\"))\n"
                            "udp UNCONN 0 0 127.0.0.1:53\n"
                            "tcp LISTEN 0"),
             (TableRows{{QStringLiteral("tcp"), QStringLiteral("ESTAB"),
                         QStringLiteral("10.0.0.5:22"), QStringLiteral("203.0.113.7:5")},
                        {QStringLiteral("udp"), QStringLiteral("UNCONN"),
                         QStringLiteral("127.0.0.1:53")}}));
    // The number is a count of columns: the first four split at white space and the fifth takes
    // the rest of the line untouched, inner and trailing spaces included. The second line has four
    // fields and is dropped.
    QCOMPARE(parse::split_rows(u"ssh.service loaded active running OpenBSD  Secure Shell \n"
                               "short.service loaded active running\n",
                               5),
             (TableRows{{QStringLiteral("ssh.service"), QStringLiteral("loaded"),
                         QStringLiteral("active"), QStringLiteral("running"),
                         QStringLiteral("OpenBSD  Secure Shell ")}}));
    // Eleven columns keep the command whole, double space included. The root line stops after ten
    // fields, so it gives no row.
    QCOMPARE(
        parse::split_rows(u"www-data 2201 3.1 1.2 213456 49872 ? S Apr01 41:02 nginx: worker  x\n"
                          "root 1 0.0 0.3 16 12 ? Ss Apr01 0:31\n",
                          11),
        (TableRows{{QStringLiteral("www-data"), QStringLiteral("2201"), QStringLiteral("3.1"),
                    QStringLiteral("1.2"), QStringLiteral("213456"), QStringLiteral("49872"),
                    QStringLiteral("?"), QStringLiteral("S"), QStringLiteral("Apr01"),
                    QStringLiteral("41:02"), QStringLiteral("nginx: worker  x")}}));
}

// With no markers no section has text, so only the fields that are stored even for empty input
// appear. Code reading the JSON can rely on those keys and must expect the others to be missing.
void TestStatsParser::output_without_markers() {
    const ParsedPoll parsed =
        parse_probe_output(fixture(QStringLiteral("no_markers.txt")), NetRateState{1, 2, 3.0}, 9.0);
    // QJsonObject keeps its keys sorted, so the compact text has a fixed order and can be compared
    // as one string.
    QCOMPARE(QJsonDocument(parsed.snapshot.to_json()).toJson(QJsonDocument::Compact),
             QByteArray(R"({"cpu_percent":0,"docker":[],"logs_raw":"","netstat":[],)"
                        R"("nginx_sites":[],"processes":[],"services":[],"uptime":""})"));
    // The clock moved from 3 to 9, but without a network reading the earlier state must come back
    // as it was.
    QCOMPARE(parsed.state, (NetRateState{1, 2, 3.0}));
}

void TestStatsParser::fixtures_data() {
    QTest::addColumn<QString>("file");
    // The equals sign splits key from value at its first occurrence. Values are written as JSON,
    // so text needs its quotes (disk_total="48G") and numbers have none (mem_total=3921).
    QTest::addColumn<QStringList>("expected"); // "key=value" in the JSON form's compact text
    QTest::newRow("busy server, full poll")
        << "full_poll_busy.txt"
        << QStringList{
               QStringLiteral("mem_total=3921"),
               QStringLiteral("mem_used=1568"),
               QStringLiteral("mem_percent=40"),
               QStringLiteral(R"(load_avg="0.52, 0.58, 0.59")"),
               QStringLiteral(R"(disk_total="48G")"),
               QStringLiteral(R"(disk_used="15G")"),
               QStringLiteral("disk_percent=33"),
               QStringLiteral("net_in_total=9812345678"),
               QStringLiteral("net_out_total=1234567890"),
               QStringLiteral("cpu_percent=3.5"),
               QStringLiteral(R"(cpu_wa="0.2")"),
               QStringLiteral(R"(uptime="2 weeks, 3 days, 4 hours, 12 minutes")"),
               QStringLiteral(R"(kernel="5.15.0-105-generic")"),
               QStringLiteral(R"(os="Ubuntu 22.04.4 LTS")"),
               QStringLiteral(R"(cores="4")"),
               QStringLiteral(R"(nginx_sites=["example.com","api.example.com"])"),
               QStringLiteral(R"(netstat=[["tcp","ESTAB","10.0.0.5:22","203.0.113.7:54321"],)"
                              R"(["tcp","ESTAB","10.0.0.5:443","198.51.100.9:61022"],)"
                              R"(["udp","UNCONN","127.0.0.53%lo:53","0.0.0.0:*"]])")};
    // The load figures keep their decimal commas and are joined by further commas, while the
    // processor percentage is still a number with a point.
    QTest::newRow("decimal commas, light poll")
        << "decimal_commas.txt"
        << QStringList{
               QStringLiteral("mem_percent=50"),  QStringLiteral(R"(load_avg="0,12, 0,08, 0,05")"),
               QStringLiteral("disk_percent=50"), QStringLiteral("cpu_percent=3.5"),
               QStringLiteral(R"(cpu_wa="0,5")"), QStringLiteral(R"(uptime="1 hour, 5 minutes")"),
               QStringLiteral(R"(logs_raw="")"),  QStringLiteral(R"(docker=[])")};
    QTest::newRow("missing tools leave their sections empty")
        << "missing_tools.txt"
        << QStringList{QStringLiteral("mem_total=1024"),    QStringLiteral("mem_used=768"),
                       QStringLiteral("mem_percent=75"),    QStringLiteral(R"(disk_total="7G")"),
                       QStringLiteral(R"(disk_used="0G")"), QStringLiteral(R"(uptime="")"),
                       QStringLiteral(R"(logs_raw="")"),    QStringLiteral(R"(nginx_sites=[])"),
                       QStringLiteral(R"(netstat=[])"),     QStringLiteral(R"(services=[])"),
                       QStringLiteral(R"(processes=[])")};
    // The first interface after the filter here is ifb0, whose counters are zero.
    QTest::newRow("this machine, light poll")
        << "light_poll_debian.txt"
        << QStringList{
               QStringLiteral("mem_total=24105"),   QStringLiteral(R"(uptime="14 minutes")"),
               QStringLiteral("net_in_total=0"),    QStringLiteral("net_out_total=0"),
               QStringLiteral("cpu_percent=100"),   QStringLiteral(R"(cpu_wa="0.0")"),
               QStringLiteral(R"(disk_percent=17)")};
    QTest::newRow("this machine, full poll")
        << "full_poll_debian.txt"
        << QStringList{QStringLiteral(R"(kernel="6.18.44-fc-v1782")"),
                       QStringLiteral(R"~(os="Debian GNU/Linux 12 (bookworm)")~"),
                       QStringLiteral(R"(cores="2")"),
                       QStringLiteral(R"(nginx_sites=[])"),
                       QStringLiteral(R"(netstat=[])"),
                       QStringLiteral(R"(docker=[])"),
                       QStringLiteral(R"(logs_raw="-- No entries --")")};
}

// Checks the listed keys of a fixture first, then the rules that depend on its file name.
void TestStatsParser::fixtures() {
    QFETCH(QString, file);
    QFETCH(QStringList, expected);
    const QJsonObject json =
        parse_probe_output(fixture(file), NetRateState{}, 1000.0).snapshot.to_json();
    for (const QString& pair : expected) {
        // The key is the part before the first equals sign, and the value below is all that
        // follows, so a value may contain equals signs itself.
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        const QString value = pair.section(QLatin1Char('='), 1);
        QVERIFY2(json.contains(key), qPrintable(key));
        // QJsonDocument writes arrays and objects but no bare values. The value is wrapped in an
        // array and the brackets are cut off again: [3921] becomes 3921.
        QJsonArray wrapper{json.value(key)};
        const QString actual =
            QString::fromUtf8(QJsonDocument(wrapper).toJson(QJsonDocument::Compact));
        QCOMPARE(actual.mid(1, actual.size() - 2), value);
    }
    // The file name decides what is expected: a fixture of a full poll has to start with "full",
    // since the kernel must be present in those and absent in the rest.
    const bool full = file.startsWith(QStringLiteral("full"));
    QCOMPARE(json.contains(QStringLiteral("kernel")), full);
    if (file == QStringLiteral("missing_tools.txt")) {
        // What could not be read is left out of the JSON altogether, not written as null or zero.
        for (const char* key : {"disk_percent", "cpu_wa", "net_in_total", "kernel"})
            QVERIFY2(!json.contains(QLatin1String(key)), key);
    }
    if (file == QStringLiteral("full_poll_debian.txt")) {
        // No service manager here: SERVICES is empty and its process lines stay processes.
        QCOMPARE(json.value(QStringLiteral("services")).toArray().size(), 0);
        const QJsonArray processes = json.value(QStringLiteral("processes")).toArray();
        QVERIFY(!processes.isEmpty());
        // Cell 10 is the command, the eleventh column, and keeps the space before its argument.
        QCOMPARE(processes[1].toArray()[10].toString(), QStringLiteral("/sbin/init splash"));
    }
    if (file == QStringLiteral("full_poll_busy.txt")) {
        const QJsonArray processes = json.value(QStringLiteral("processes")).toArray();
        QCOMPARE(processes.size(), 3);
        QCOMPARE(processes[0].toArray()[10].toString(), QStringLiteral("nginx: worker process"));
        QCOMPARE(json.value(QStringLiteral("docker")).toArray()[1].toArray().size(), 5);
        // The fifth cell is the description, which must arrive as one cell in spite of its spaces.
        QCOMPARE(json.value(QStringLiteral("services")).toArray()[2].toArray()[4].toString(),
                 QStringLiteral("A high performance web server and a reverse proxy server"));
    }
}

void TestStatsParser::snapshot_json_leaves_absent_keys_out() {
    StatsSnapshot s;
    QVERIFY(s.empty());
    QVERIFY(s.to_json().isEmpty());
    // Zero is a reading like any other: it makes the snapshot non-empty and is written out.
    s.cpu_percent = 0.0;
    QVERIFY(!s.empty());
    QCOMPARE(s.to_json().keys(), QStringList{QStringLiteral("cpu_percent")});
    // This is the largest 64-bit unsigned value. Passing through a signed type would turn it into
    // -1, so the check asks for a large positive number; a double cannot hold it exactly.
    s.net_in_total = 18446744073709551615ull;
    QVERIFY(s.to_json().value(QStringLiteral("net_in_total")).toDouble() > 1.8e19);
}

// Runs the tests without a GUI application, so no display is needed. The class with Q_OBJECT is
// declared in a .cpp file, which is why the generated .moc file is included below it.
QTEST_GUILESS_MAIN(TestStatsParser)
#include "tst_stats_parser.moc"
