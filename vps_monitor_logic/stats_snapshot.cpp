/*
 * Compares a StatsSnapshot with an empty one and turns it into JSON. to_json passes the members to
 * put, which skips those without a value and lets to_value choose the JSON form by type.
 */
#include "stats_snapshot.h"

#include <QJsonArray>

bool StatsSnapshot::empty() const {
    // Compares with a default snapshot through the defaulted operator==, so a member added later
    // is covered without a change here.
    return *this == StatsSnapshot{};
}

namespace {

// Gives an array of arrays of strings; rows may differ in length.
QJsonArray rows_to_json(const TableRows& rows) {
    QJsonArray array;
    for (const TableRow& row : rows)
        array.append(QJsonArray::fromStringList(row));
    return array;
}

template <typename T> QJsonValue to_value(const T& value) {
    if constexpr (std::is_same_v<T, TableRows>)
        return rows_to_json(value);
    else if constexpr (std::is_same_v<T, QStringList>)
        return QJsonArray::fromStringList(value);
    else if constexpr (std::is_same_v<T, quint64>)
        return value <= quint64(std::numeric_limits<qint64>::max())
                   ? QJsonValue(static_cast<qint64>(value))
                   : QJsonValue(static_cast<double>(value));
    else
        return QJsonValue(value);
}

template <typename T>
void put(QJsonObject& object, const char* key, const std::optional<T>& value) {
    // Tests presence, not the value, so a member holding 0 is still written.
    if (value)
        object.insert(QLatin1String(key), to_value(*value));
}

} // namespace

QJsonObject StatsSnapshot::to_json() const {
    QJsonObject o;
    put(o, "mem_total", mem_total);
    put(o, "mem_used", mem_used);
    put(o, "mem_percent", mem_percent);
    put(o, "load_avg", load_avg);
    put(o, "disk_total", disk_total);
    put(o, "disk_used", disk_used);
    put(o, "disk_percent", disk_percent);
    put(o, "net_in_speed", net_in_speed);
    put(o, "net_out_speed", net_out_speed);
    put(o, "net_in_total", net_in_total);
    put(o, "net_out_total", net_out_total);
    put(o, "cpu_percent", cpu_percent);
    put(o, "cpu_wa", cpu_wa);
    put(o, "uptime", uptime);
    put(o, "kernel", kernel);
    put(o, "cores", cores);
    put(o, "os", os);
    put(o, "docker", docker);
    put(o, "nginx_sites", nginx_sites);
    put(o, "netstat", netstat);
    put(o, "services", services);
    put(o, "processes", processes);
    put(o, "logs_raw", logs_raw);
    return o;
}
