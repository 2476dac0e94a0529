/*
 * Cuts the text of one probe run into typed values for a StatsSnapshot. parse_probe_output fetches
 * the sections by name and hands them to the parsers in namespace parse, which share no state and
 * fill separate members of the snapshot or return a table for it. The helpers before them work on
 * views into the section text and answer bad input with no value, upon which a parser returns
 * early and leaves the remaining members as they are. The network parser alone needs memory
 * between runs: it takes the last counters and hands back those to keep.
 */
#include "stats_parser.h"

#include "decimal_text.h"
#include "probe_script.h"
#include "probe_sections.h"

#include <cmath>
#include <limits>

// Every scanner here runs in time linear in its input: the text comes from a server that may be
// broken or hostile.

namespace {

using Fields = QList<QStringView>;

bool is_space(QChar c) {
    return c.isSpace();
}

// Runs of non-white-space characters.
Fields fields_of(QStringView text) {
    // The fields are views into text, so they hold only while its buffer lives; the parsers copy
    // them with toString before storing them.
    Fields fields;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        while (i < n && is_space(text[i]))
            ++i;
        const qsizetype start = i;
        while (i < n && !is_space(text[i]))
            ++i;
        // After trailing white space start equals n, and without this test an empty field would be
        // appended.
        if (i > start)
            fields.append(text.mid(start, i - start));
    }
    return fields;
}

// At most max_fields fields; the last holds the rest of the line from its start, unchanged.
Fields fields_at_most(QStringView line, int max_fields) {
    Fields fields;
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (i < n) {
        while (i < n && is_space(line[i]))
            ++i;
        if (i == n)
            break;
        // With max_fields 3, "a b  c d" gives "a", "b" and "c d": once two fields are held, the
        // third takes the rest, spaces included.
        if (fields.size() == max_fields - 1) {
            fields.append(line.mid(i));
            break;
        }
        const qsizetype start = i;
        while (i < n && !is_space(line[i]))
            ++i;
        fields.append(line.mid(start, i - start));
    }
    return fields;
}

// Empty parts are kept, so even empty text gives one line; network() relies on that when it calls
// front().
QList<QStringView> lines_of(QStringView text) {
    return text.split(u'\n');
}

// ASCII digits only; QChar::isDigit would also accept the digits of other scripts.
bool is_digit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// A whole number: an optional sign and decimal digits, nothing else.
std::optional<qint64> to_int(QStringView text) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    // toLongLong tolerates white space around the number, which is refused here. isEmpty comes
    // before front and back, which must not be called on an empty view.
    if (!ok || text.isEmpty() || is_space(text.front()) || is_space(text.back()))
        return std::nullopt;
    return value;
}

// A counter of the kernel: decimal digits only.
std::optional<quint64> to_counter(QStringView text) {
    if (text.isEmpty())
        return std::nullopt;
    for (QChar c : text) {
        // Keeps out the sign and white space that toULongLong would let through. A number too
        // large for quint64 fails below, through ok.
        if (!is_digit(c))
            return std::nullopt;
    }
    bool ok = false;
    const quint64 value = text.toULongLong(&ok, 10);
    return ok ? std::optional(value) : std::nullopt;
}

// C++ division truncates towards zero, so one is taken off when there is a remainder and the signs
// differ: -1536 / 1024 gives -1, and this returns -2. b must not be zero; the callers pass
// positive constants.
qint64 floor_div(qint64 a, qint64 b) {
    const qint64 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The digits after the first "label" followed by white space, as in "MemTotal:   2048 kB".
std::optional<qint64> labelled_number(QStringView text, QStringView label) {
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = text.indexOf(label, from);
        if (at < 0)
            return std::nullopt;
        qsizetype i = at + label.size();
        const qsizetype space_start = i;
        while (i < text.size() && is_space(text[i]))
            ++i;
        const qsizetype digits_start = i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        // White space and digits must both follow the label, so "MemTotal:2048" does not count and
        // the search goes on behind it. Digits too large for qint64 end the search with no value.
        if (i > space_start && digits_start > space_start && i > digits_start) {
            bool ok = false;
            const qint64 value = text.mid(digits_start, i - digits_start).toLongLong(&ok);
            return ok ? std::optional(value) : std::nullopt;
        }
        from = at + 1;
    }
}

bool is_figure_char(QChar c) {
    return is_digit(c) || c == u'.' || c == u',';
}

// The first run of digits, points and commas that is followed by white space and then the
// word, as top prints "93.5 id" or "0,5 wa".
std::optional<QStringView> figure_before(QStringView text, QStringView word) {
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = text.indexOf(word, from);
        if (at < 0)
            return std::nullopt;
        qsizetype i = at;
        // Walks backwards from the word: in "93.5 id" the word is at 5, the figure ends at 4 and
        // starts at 0.
        while (i > 0 && is_space(text[i - 1]))
            --i;
        const qsizetype figure_end = i;
        while (i > 0 && is_figure_char(text[i - 1]))
            --i;
        if (figure_end < at && i < figure_end)
            return text.mid(i, figure_end - i);
        from = at + 1;
    }
}

// Digits with at most one point, as a number.
std::optional<double> to_decimal(const QString& text) {
    int digits = 0;
    int points = 0;
    for (QChar c : text) {
        if (is_digit(c))
            ++digits;
        else if (c == u'.')
            ++points;
        else
            return std::nullopt;
    }
    if (digits == 0 || points > 1)
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// Rounds down to whole units: 53687091200 bytes give "50G", one byte less gives "49G".
QString gibibytes(qint64 bytes) {
    return QString::number(floor_div(bytes, 1073741824)) + QLatin1Char('G');
}

} // namespace

// Prints the value and reads the text back; infinities and NaN are returned before any text is
// made.
double round_one_decimal(double value) {
    if (!std::isfinite(value))
        return value;
    return fixed_decimals(value, 1).toDouble();
}

namespace parse {

void memory(QStringView text, StatsSnapshot& out) {
    const auto total = labelled_number(text, u"MemTotal:");
    const auto available = labelled_number(text, u"MemAvailable:");
    if (!total || !available)
        return;
    out.mem_total = floor_div(*total, 1024);
    // With a total of 2048 and 512 available, mem_total is 2, mem_used is 1 (1536 / 1024 rounded
    // down) and mem_percent is 75.
    out.mem_used = floor_div(*total - *available, 1024);
    // A zero total would divide by zero below; the two sizes stay set without a percentage.
    if (*total == 0)
        return;
    out.mem_percent = round_one_decimal(static_cast<double>(*total - *available) /
                                        static_cast<double>(*total) * 100.0);
}

void load(QStringView text, StatsSnapshot& out) {
    const Fields fields = fields_of(text);
    if (fields.size() < 3)
        return;
    out.load_avg = fields[0].toString() + QStringLiteral(", ") + fields[1].toString() +
                   QStringLiteral(", ") + fields[2].toString();
}

void disk(QStringView text, StatsSnapshot& out) {
    const Fields fields = fields_of(text);
    if (fields.size() < 5)
        return;
    const auto size = to_int(fields[1]);
    const auto used = to_int(fields[2]);
    if (!size || !used)
        return;
    out.disk_total = gibibytes(*size);
    out.disk_used = gibibytes(*used);
    // The percentage is read apart from the sizes: when "42%" without its sign is not a whole
    // number, the sizes stay and disk_percent is left out.
    QString percent = fields[4].toString();
    percent.remove(QLatin1Char('%'));
    if (const auto value = to_int(percent))
        out.disk_percent = *value;
}

// Returns the state for the next poll: the new counters, or the old state when the line gives no
// reading, so that the next rates span the time since the last good one.
NetRateState network(QStringView text, const NetRateState& state, double now, StatsSnapshot& out) {
    const QStringView line = lines_of(text).front();
    // The last colon is taken, so a name that holds a colon itself does not shift the fields.
    const qsizetype colon = line.lastIndexOf(u':');
    if (colon < 0)
        return state;
    const Fields fields = fields_of(line.mid(colon + 1));
    if (fields.size() < 9)
        return state;
    const auto in = to_counter(fields[0]);
    const auto out_bytes = to_counter(fields[8]);
    if (!in || !out_bytes)
        return state;
    if (state.prev_time > 0) {
        const double elapsed = now - state.prev_time;
        if (elapsed == 0)
            return state;
        // Subtracted as quint64, a counter that restarted from a smaller value would wrap to a
        // huge one; as doubles the difference is negative and max makes the rate 0. From 1000 to
        // 5000 in 2 seconds gives 2000.
        const double in_delta = static_cast<double>(*in) - static_cast<double>(state.prev_in);
        const double out_delta =
            static_cast<double>(*out_bytes) - static_cast<double>(state.prev_out);
        out.net_in_speed = std::max(0.0, in_delta / elapsed);
        out.net_out_speed = std::max(0.0, out_delta / elapsed);
    }
    out.net_in_total = *in;
    out.net_out_total = *out_bytes;
    return NetRateState{*in, *out_bytes, now};
}

void processor(QStringView text, StatsSnapshot& out) {
    // Stays 0.0 when no idle figure can be read. Otherwise it is what idle leaves of 100: "93,5
    // id" is read as 93.5 and gives 6.5.
    out.cpu_percent = 0.0;
    const auto idle_text = figure_before(text, u"id");
    if (!idle_text)
        return;
    QString idle_figure = idle_text->toString();
    idle_figure.replace(QLatin1Char(','), QLatin1Char('.'));
    const auto idle = to_decimal(idle_figure);
    if (!idle)
        return;
    out.cpu_percent = round_one_decimal(100.0 - *idle);
    // cpu_wa keeps the figure as printed, a decimal comma included.
    const auto wait = figure_before(text, u"wa");
    out.cpu_wa = wait ? wait->toString() : QStringLiteral("0.0");
}

void uptime(QStringView text, StatsSnapshot& out) {
    QString words = text.toString();
    words.remove(QStringLiteral("up "));
    out.uptime = words;
}

// Expects the kernel, the quoted system name and the cores on the first three lines, in that
// order.
void static_facts(QStringView text, StatsSnapshot& out) {
    const QList<QStringView> lines = lines_of(text);
    if (text.isEmpty() || lines.size() < 3)
        return;
    out.kernel = lines[0].toString();
    out.cores = lines[2].toString();
    QString os = QStringLiteral("Linux");
    const QStringView pretty = lines[1];
    qsizetype open = pretty.indexOf(u'"');
    while (open >= 0) {
        const qsizetype close = pretty.indexOf(u'"', open + 1);
        if (close < 0)
            break;
        if (close > open + 1) {
            os = pretty.mid(open + 1, close - open - 1).toString();
            break;
        }
        // The closing quote of an empty pair is tried as the next opening one, so the first
        // non-empty quoted text wins; without one the name stays "Linux".
        open = close;
    }
    out.os = os;
}

// Lines without a bar are dropped. Empty cells are kept, so "a||c" gives three cells and columns
// do not shift.
TableRows containers(QStringView text) {
    TableRows rows;
    for (QStringView line : lines_of(text)) {
        if (!line.contains(u'|'))
            continue;
        TableRow row;
        for (QStringView cell : line.split(u'|'))
            row.append(cell.toString());
        rows.append(row);
    }
    return rows;
}

QStringList sites(QStringView text) {
    QStringList names;
    for (QStringView line : lines_of(text)) {
        if (!line.trimmed().isEmpty())
            names.append(line.toString());
    }
    return names;
}

TableRows sockets(QStringView text) {
    TableRows rows;
    const QList<QStringView> lines = lines_of(text);
    // Starts at 1 because the first line holds no socket. A row has three cells, or four when the
    // line has a sixth field.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const Fields fields = fields_of(lines[i]);
        if (fields.size() < 5)
            continue;
        TableRow row{fields[0].toString(), fields[1].toString(), fields[4].toString()};
        if (fields.size() > 5)
            row.append(fields[5].toString());
        rows.append(row);
    }
    return rows;
}

TableRows split_rows(QStringView text, int columns) {
    TableRows rows;
    for (QStringView line : lines_of(text)) {
        const Fields fields = fields_at_most(line, columns);
        // Shorter lines are dropped, so a row has exactly the asked number of cells; the last one
        // may contain spaces.
        if (fields.size() != columns)
            continue;
        TableRow row;
        row.reserve(columns);
        for (QStringView field : fields)
            row.append(field.toString());
        rows.append(row);
    }
    return rows;
}

} // namespace parse

ParsedPoll parse_probe_output(QStringView output, const NetRateState& state, double now) {
    namespace section = probe::section;
    const auto blob = [output](QStringView name) { return probe::get_blob(output, name); };
    ParsedPoll result;
    StatsSnapshot& s = result.snapshot;
    parse::memory(blob(section::MEM), s);
    parse::load(blob(section::LOAD), s);
    parse::disk(blob(section::DISK), s);
    // The one parser whose result outlives the snapshot: the caller must pass result.state to the
    // next call to get rates.
    result.state = parse::network(blob(section::NET), state, now, s);
    parse::processor(blob(section::CPU), s);
    parse::uptime(blob(section::UPTIME), s);
    parse::static_facts(blob(section::STATIC), s);
    s.docker = parse::containers(blob(section::DOCKER));
    s.nginx_sites = parse::sites(blob(section::NGINX));
    s.netstat = parse::sockets(blob(section::NETSTAT));
    s.services = parse::split_rows(blob(section::SERVICES), 5);
    s.processes = parse::split_rows(blob(section::PROCESSES), 11);
    s.logs_raw = blob(section::LOGS);
    return result;
}
