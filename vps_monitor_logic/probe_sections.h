#pragma once

#include <QStringView>
#include <array>

// The sections of a poll's output. The probe script prints each section's name as a marker line
// "[[NAME]]" before the output of its commands, and the parser finds each section by its name.
namespace probe {

// A marker line is MARKER_OPEN, the section name, MARKER_CLOSE and a line feed.
inline constexpr QStringView MARKER_OPEN = u"[[";
inline constexpr QStringView MARKER_CLOSE = u"]]";

namespace section {
// On every poll.
inline constexpr QStringView MEM = u"MEM";
inline constexpr QStringView LOAD = u"LOAD";
inline constexpr QStringView DISK = u"DISK";
inline constexpr QStringView NET = u"NET";
inline constexpr QStringView UPTIME = u"UPTIME";
inline constexpr QStringView CPU = u"CPU";
inline constexpr QStringView LOGS = u"LOGS";
// On full polls only.
inline constexpr QStringView STATIC = u"STATIC";
inline constexpr QStringView DOCKER = u"DOCKER";
inline constexpr QStringView NGINX = u"NGINX";
inline constexpr QStringView NETSTAT = u"NETSTAT";
inline constexpr QStringView SERVICES = u"SERVICES";
inline constexpr QStringView PROCESSES = u"PROCESSES";

// Every section, in the order a full poll prints them.
inline constexpr std::array<QStringView, 13> ALL{
    MEM, LOAD, DISK, NET, UPTIME, CPU, LOGS, STATIC, DOCKER, NGINX, NETSTAT, SERVICES, PROCESSES};
} // namespace section

} // namespace probe
