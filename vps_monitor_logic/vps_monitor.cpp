#include "vps_monitor.h"

#include "key_path.h"

// Placeholder bodies: replaced by the real connection code.
VPSMonitor::VPSMonitor(std::optional<QString> host, std::optional<QString> user,
                       const std::optional<QString>& key_path, int port)
    : host_(std::move(host)), user_(std::move(user)), port_(port),
      key_path_(expand_key_path(key_path)) {}
VPSMonitor::~VPSMonitor() = default;
std::pair<bool, QString> VPSMonitor::connect() { return {false, QStringLiteral("Missing connection details.")}; }
bool VPSMonitor::disconnect() { return true; }
std::optional<QString> VPSMonitor::execute(const QString&) { return std::nullopt; }
std::optional<StatsSnapshot> VPSMonitor::get_stats() { ++fetch_counter_; return std::nullopt; }
std::shared_ptr<SshChannel> VPSMonitor::get_shell() { return nullptr; }
std::optional<QString> VPSMonitor::connection_lost() const { return std::nullopt; }
bool VPSMonitor::has_client() const { return false; }
bool VPSMonitor::has_sftp() const { return false; }
