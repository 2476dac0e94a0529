#include "probe_script.h"

namespace probe {

namespace {

constexpr const char* LIGHT_FRAGMENTS[] = {
    "echo '[[MEM]]'; cat /proc/meminfo | grep -E 'MemTotal|MemAvailable'; ",
    "echo '[[LOAD]]'; cat /proc/loadavg; ",
    "echo '[[DISK]]'; df -B1 / | tail -n 1; ",
    "echo '[[NET]]'; cat /proc/net/dev | grep -v -E 'lo|face|Inter'; ",
    "echo '[[UPTIME]]'; uptime -p; ",
    "echo '[[CPU]]'; top -bn1 | grep -i '%Cpu' | head -n 1; ",
    ("echo '[[LOGS]]'; (tail -n 30 /var/log/auth.log 2>/dev/null || tail -n 30 /var/log/syslog "
     "2>/dev/null || journalctl -n 30 --no-pager 2>/dev/null)"),
};

constexpr const char* FULL_FRAGMENTS[] = {
    "; echo '[[STATIC]]'; uname -r; grep 'PRETTY_NAME' /etc/os-release; nproc; ",
    ("echo '[[DOCKER]]'; docker stats --no-stream --format "
     "'{{.Name}}|{{.CPUPerc}}|{{.MemUsage}}|{{.NetIO}}|{{.BlockIO}}' 2>/dev/null || docker ps "
     "--format '{{.Names}}|0.0%|0/0|0/0|0/0' 2>/dev/null"),
    "; echo '[[NGINX]]'; ls /etc/nginx/sites-enabled/ 2>/dev/null || echo ''",
    "; echo '[[NETSTAT]]'; ss -tunp | head -n 25",
    ("; echo '[[SERVICES]]'; systemctl list-units --type=service --state=running --no-pager "
     "--no-legend | head -n 25"),
    "; echo '[[PROCESSES]]'; ps aux --sort=-%cpu | head -n 21 | tail -n +2",
};

template <std::size_t N> QString joined(const char* const (&fragments)[N]) {
    QString line;
    for (const char* fragment : fragments)
        line += QLatin1String(fragment);
    return line;
}

} // namespace

const QString& light_line() {
    static const QString line = joined(LIGHT_FRAGMENTS);
    return line;
}

const QString& full_line() {
    static const QString line = light_line() + joined(FULL_FRAGMENTS);
    return line;
}

bool is_full_poll(int fetch_counter) { return fetch_counter % 5 == 1; }

const QString& line_for_poll(int fetch_counter) {
    return is_full_poll(fetch_counter) ? full_line() : light_line();
}

QString get_blob(QStringView output, QStringView name) {
    const QString marker = QStringLiteral("[[") + name.toString() + QStringLiteral("]]\n");
    const qsizetype found = output.indexOf(marker);
    if (found < 0)
        return QString();
    const qsizetype start = found + marker.size();
    // A section ends before a line feed that is followed by "[[", or at the end of the output;
    // a final line feed would be trimmed away below in any case.
    qsizetype end = output.indexOf(QLatin1String("\n[["), start);
    if (end < 0)
        end = output.size();
    return output.mid(start, end - start).trimmed().toString();
}

} // namespace probe
