/*
 * Answers a monitor's calls from constants, without a connection or any file access. The poll
 * counter is the only state, and get_stats the only method here that changes it; the CPU load is
 * the only value that varies between calls. The file operations take their paths but ignore them
 * and report success, so nothing done through them shows in a later listing or read.
 */
#include "mock_monitor.h"

#include <QRandomGenerator>

std::pair<bool, QString> MockMonitor::connect() {
    return {true, QStringLiteral("Mocked")};
}

// Counts the call before building the snapshot, so the counter reads 1 after the first call.
StatsSnapshot MockMonitor::get_stats() {
    ++fetch_counter_;
    StatsSnapshot s;
    // generateDouble() gives 0 up to but not including 1, so the load lies from 2.0 to just under
    // 20.0; a draw of 0.5 gives 11.0.
    s.cpu_percent = 2.0 + QRandomGenerator::global()->generateDouble() * 18.0;
    s.cpu_wa = QStringLiteral("0.1");
    s.mem_total = 4096;
    s.mem_used = 1500;
    // A constant of its own, not worked out from the two values above; changing those does not
    // move it.
    s.mem_percent = 34.5;
    s.load_avg = QStringLiteral("0.12, 0.08, 0.05");
    s.disk_total = QStringLiteral("50G");
    s.disk_used = QStringLiteral("15G");
    s.disk_percent = 30;
    s.net_in_speed = 5000;
    s.net_out_speed = 2000;
    s.net_in_total = 15000000;
    s.net_out_total = 5000000;
    s.uptime = QStringLiteral("1 week");
    s.kernel = QStringLiteral("6.8.0");
    s.os = QStringLiteral("Ubuntu");
    s.cores = QStringLiteral("1");
    // Cells are told apart by position alone, in the order of the probe's docker format: name,
    // CPU, memory, network, block I/O.
    s.docker =
        TableRows{{QStringLiteral("web-app"), QStringLiteral("8.5%"), QStringLiteral("120MB / 2GB"),
                   QStringLiteral("1MB / 500KB"), QStringLiteral("0B / 0B")}};
    s.nginx_sites = QStringList{QStringLiteral("example.com"), QStringLiteral("example.org")};
    s.netstat = TableRows{{QStringLiteral("tcp"), QStringLiteral("ESTAB"),
                           QStringLiteral("127.0.0.1:80"), QStringLiteral("192.168.1.10:44321")}};
    s.services = TableRows{{QStringLiteral("nginx.service"), QStringLiteral("loaded"),
                            QStringLiteral("active"), QStringLiteral("running"),
                            QStringLiteral("The NGINX HTTP Server")}};
    s.processes = TableRows{{QStringLiteral("root"), QStringLiteral("1"), QStringLiteral("0.0"),
                             QStringLiteral("0.1"), QStringLiteral("1000"), QStringLiteral("500"),
                             QStringLiteral("?"), QStringLiteral("Ss"), QStringLiteral("Jan01"),
                             QStringLiteral("0:01"), QStringLiteral("/sbin/init")}};
    s.logs_raw = QStringLiteral("Apr 14 10:39:26 example-host sshd[1234]: Accepted publickey for "
                                "root from 203.0.113.7 port 54321 ssh2");
    return s;
}

// Any site name gets a configuration, even one that get_stats does not list; the result is never
// nullopt.
std::optional<QString> MockMonitor::get_nginx_config(const QString& site) const {
    return QStringLiteral("server {\n  listen 80;\n  server_name %1;\n}").arg(site);
}

// Every path lists the same rows, so "www" opens onto another "www" and ".." is there at the root
// too.
QList<QStringList> MockMonitor::list_dir(const QString&) const {
    return {
        {QStringLiteral(".."), QStringLiteral("DIR"), QStringLiteral("-"), QStringLiteral("-")},
        {QStringLiteral("www"), QStringLiteral("DIR"), QStringLiteral("-"), QStringLiteral("-")},
        {QStringLiteral("test.txt"), QStringLiteral("FILE"), QStringLiteral("1.2 KB"),
         QStringLiteral("2026-04-14")}};
}

std::optional<QByteArray> MockMonitor::get_file_bytes(const QString&) const {
    return QByteArrayLiteral("Mock file content");
}

// True here does not mean that a local file exists: nothing is written.
bool MockMonitor::download_file(const QString&, const QString&) const {
    return true;
}
bool MockMonitor::upload_file(const QString&, const QString&) const {
    return true;
}
bool MockMonitor::delete_path(const QString&, bool) const {
    return true;
}
bool MockMonitor::rename_path(const QString&, const QString&) const {
    return true;
}
bool MockMonitor::mkdir(const QString&) const {
    return true;
}
