#pragma once

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

// One row of a server table: text cells as the server printed them.
using TableRow = QStringList;
using TableRows = QList<TableRow>;

// What one poll learned about the server. Every member is optional: a section that is missing or
// does not parse leaves its keys out, and each consumer shows a default of its own.
// A snapshot is a value: made once on the poll thread, copied to the interface thread, never
// changed afterwards.
struct StatsSnapshot {
    std::optional<qint64> mem_total;
    std::optional<qint64> mem_used;
    std::optional<double> mem_percent;
    std::optional<QString> load_avg;
    std::optional<QString> disk_total;
    std::optional<QString> disk_used;
    std::optional<qint64> disk_percent;
    std::optional<double> net_in_speed;
    std::optional<double> net_out_speed;
    std::optional<quint64> net_in_total;
    std::optional<quint64> net_out_total;
    std::optional<double> cpu_percent;
    std::optional<QString> cpu_wa;
    std::optional<QString> uptime;
    std::optional<QString> kernel;
    std::optional<QString> cores;
    std::optional<QString> os;
    std::optional<TableRows> docker;
    std::optional<QStringList> nginx_sites;
    std::optional<TableRows> netstat;
    std::optional<TableRows> services;
    std::optional<TableRows> processes;
    std::optional<QString> logs_raw;

    // True when no key is present at all; the poll loop emits nothing for such a snapshot.
    bool empty() const;
    // The JSON form: one member per present key, named like the key; absent keys are left out.
    QJsonObject to_json() const;

    friend bool operator==(const StatsSnapshot&, const StatsSnapshot&) = default;
};

Q_DECLARE_METATYPE(StatsSnapshot)
