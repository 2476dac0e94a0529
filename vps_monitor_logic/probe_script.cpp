#include "probe_script.h"

#include "probe_sections.h"

namespace probe {

namespace {

// One section of the probe: its marker line is echoed, then its commands run. Fragments of a
// line follow one another directly, so all but the last of each list end in "; ".
struct Fragment {
    QStringView section;
    const char* commands;
};

constexpr Fragment LIGHT_FRAGMENTS[] = {
    {section::MEM, "cat /proc/meminfo | grep -E 'MemTotal|MemAvailable'; "},
    {section::LOAD, "cat /proc/loadavg; "},
    {section::DISK, "df -B1 / | tail -n 1; "},
    {section::NET, "cat /proc/net/dev | grep -v -E 'lo|face|Inter'; "},
    {section::UPTIME, "uptime -p; "},
    {section::CPU, "top -bn1 | grep -i '%Cpu' | head -n 1; "},
    {section::LOGS, ("(tail -n 30 /var/log/auth.log 2>/dev/null || tail -n 30 /var/log/syslog "
                     "2>/dev/null || journalctl -n 30 --no-pager 2>/dev/null)")},
};

constexpr Fragment FULL_FRAGMENTS[] = {
    {section::STATIC, "uname -r; grep 'PRETTY_NAME' /etc/os-release; nproc; "},
    {section::DOCKER, ("docker stats --no-stream --format "
                       "'{{.Name}}|{{.CPUPerc}}|{{.MemUsage}}|{{.NetIO}}|{{.BlockIO}}' 2>/dev/null "
                       "|| docker ps --format '{{.Names}}|0.0%|0/0|0/0|0/0' 2>/dev/null; ")},
    {section::NGINX, "ls /etc/nginx/sites-enabled/ 2>/dev/null || echo ''; "},
    {section::NETSTAT, "ss -tunp | head -n 25; "},
    {section::SERVICES, ("systemctl list-units --type=service --state=running --no-pager "
                         "--no-legend | head -n 25; ")},
    {section::PROCESSES, "ps aux --sort=-%cpu | head -n 21 | tail -n +2"},
};

template <std::size_t N> QString joined(const Fragment (&fragments)[N]) {
    QString line;
    for (const Fragment& fragment : fragments) {
        line += QLatin1String("echo '");
        line += MARKER_OPEN;
        line += fragment.section;
        line += MARKER_CLOSE;
        line += QLatin1String("'; ");
        line += QLatin1String(fragment.commands);
    }
    return line;
}

} // namespace

const QString& light_line() {
    static const QString line = joined(LIGHT_FRAGMENTS);
    return line;
}

const QString& full_line() {
    static const QString line = light_line() + QLatin1String("; ") + joined(FULL_FRAGMENTS);
    return line;
}

bool is_full_poll(int fetch_counter) {
    return fetch_counter % 5 == 1;
}

const QString& line_for_poll(int fetch_counter) {
    return is_full_poll(fetch_counter) ? full_line() : light_line();
}

namespace {

// Whether a probe's own marker line, "[[NAME]]" for one of its sections followed by a line feed
// or the end of the output, starts at position at.
bool marker_line_at(QStringView output, qsizetype at) {
    const QStringView rest = output.mid(at);
    if (!rest.startsWith(MARKER_OPEN))
        return false;
    for (QStringView name : section::ALL) {
        const qsizetype close = MARKER_OPEN.size() + name.size();
        if (rest.mid(MARKER_OPEN.size()).startsWith(name) &&
            rest.mid(close).startsWith(MARKER_CLOSE)) {
            const qsizetype after = close + MARKER_CLOSE.size();
            if (after == rest.size() || rest[after] == u'\n')
                return true;
        }
    }
    return false;
}

} // namespace

QString get_blob(QStringView output, QStringView name) {
    QString marker = MARKER_OPEN.toString();
    marker += name;
    marker += MARKER_CLOSE;
    marker += QLatin1Char('\n');
    const qsizetype found = output.indexOf(marker);
    if (found < 0)
        return QString();
    const qsizetype start = found + marker.size();
    // Commands that printed nothing leave their marker line right before the next section's:
    // the section is empty, not the next section's text.
    if (marker_line_at(output, start))
        return QString();
    // A section ends before a line feed that is followed by "[[", or at the end of the output;
    // a final line feed would be trimmed away below in any case.
    const QString next_marker = QLatin1Char('\n') + MARKER_OPEN.toString();
    qsizetype end = output.indexOf(next_marker, start);
    if (end < 0)
        end = output.size();
    return output.mid(start, end - start).trimmed().toString();
}

} // namespace probe
