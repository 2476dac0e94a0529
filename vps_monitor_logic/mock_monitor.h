#pragma once

#include "stats_snapshot.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

class SshChannel;

// A stand-in for VPSMonitor that needs no server: every operation but execute answers with fixed
// sample data. Useful for demonstrations and for tests of code that only shows results.
class MockMonitor {
  public:
    MockMonitor() = default;

    std::pair<bool, QString> connect();
    void disconnect() {}
    StatsSnapshot get_stats();
    std::optional<QString> get_nginx_config(const QString& site) const;
    QList<QStringList> list_dir(const QString& path) const;
    std::optional<QByteArray> get_file_bytes(const QString& remote_path) const;
    bool download_file(const QString& remote_path, const QString& local_path) const;
    bool upload_file(const QString& local_path, const QString& remote_path) const;
    bool delete_path(const QString& path, bool is_dir = false) const;
    bool rename_path(const QString& old_path, const QString& new_path) const;
    bool mkdir(const QString& path) const;
    std::shared_ptr<SshChannel> get_shell() const { return nullptr; }

    int fetch_counter() const { return fetch_counter_; }

  private:
    int fetch_counter_ = 0;
};
