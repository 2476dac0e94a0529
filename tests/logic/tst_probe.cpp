#include "probe_script.h"

#include <QTest>

// The two lines exactly as the server receives them.
#define LIGHT_LINE                                                                                 \
    R"~(echo '[[MEM]]'; cat /proc/meminfo | grep -E 'MemTotal|MemAvailable'; echo '[[LOAD]]'; cat /proc/loadavg; echo '[[DISK]]'; df -B1 / | tail -n 1; echo '[[NET]]'; cat /proc/net/dev | grep -v -E 'lo|face|Inter'; echo '[[UPTIME]]'; uptime -p; echo '[[CPU]]'; top -bn1 | grep -i '%Cpu' | head -n 1; echo '[[LOGS]]'; (tail -n 30 /var/log/auth.log 2>/dev/null || tail -n 30 /var/log/syslog 2>/dev/null || journalctl -n 30 --no-pager 2>/dev/null))~"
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
};

void TestProbe::lines_are_exact() {
    const QString light = QStringLiteral(LIGHT_LINE);
    const QString full = QStringLiteral(FULL_LINE);
    QCOMPARE(light.size(), 437);
    QCOMPARE(full.size(), 995);
    QCOMPARE(probe::light_line(), light);
    QCOMPARE(probe::full_line(), full);
}

void TestProbe::cadence_data() {
    QTest::addColumn<int>("poll");
    QTest::addColumn<bool>("full");
    const int full_polls[] = {1, 6, 11, 16, 101};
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
    QTest::newRow("missing marker") << "[[A]]\nx\n"
                                    << "B"
                                    << "";
    QTest::newRow("marker needs its line feed") << "[[A]]"
                                                << "A"
                                                << "";
    QTest::newRow("empty section takes the next one over")
        << "[[NGINX]]\n[[NETSTAT]]\nNetid State\ntcp ESTAB\n[[SERVICES]]\n"
        << "NGINX"
        << "[[NETSTAT]]\nNetid State\ntcp ESTAB";
    QTest::newRow("the next section is still found") << "[[NGINX]]\n[[NETSTAT]]\nNetid State\n"
                                                     << "NETSTAT"
                                                     << "Netid State";
    QTest::newRow("empty line then marker gives empty text") << "[[NGINX]]\n\n[[NETSTAT]]\nx"
                                                             << "NGINX"
                                                             << "";
    QTest::newRow("marker not at line start") << "log line [[STATIC]]\nkernel\n"
                                              << "STATIC"
                                              << "kernel";
    QTest::newRow("first occurrence wins") << "[[LOGS]]\nentry [[STATIC]]\nfake\n[[STATIC]]\nreal\n"
                                           << "STATIC"
                                           << "fake";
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
    QTest::newRow("sections may overlap") << "[[UPTIME]]\n[[CPU]]\n%Cpu(s): 1.0 us\n[[LOGS]]\n"
                                          << "UPTIME"
                                          << "[[CPU]]\n%Cpu(s): 1.0 us";
}

void TestProbe::framing() {
    QFETCH(QString, output);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QCOMPARE(probe::get_blob(output, name), text);
}

void TestProbe::framing_of_every_section() {
    const char* names[] = {"MEM",    "LOAD",   "DISK",  "NET",     "UPTIME",   "CPU",      "LOGS",
                           "STATIC", "DOCKER", "NGINX", "NETSTAT", "SERVICES", "PROCESSES"};
    QString output;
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

QTEST_GUILESS_MAIN(TestProbe)
#include "tst_probe.moc"
