#pragma once

#include "page_services.h"
#include "stats_snapshot.h"

#include <QString>
#include <QWidget>

class QListWidget;
class QPlainTextEdit;

// The NGINX page: the server's sites, and the configuration of the one chosen, read by a job.
class NginxPage : public QWidget {
    Q_OBJECT
  public:
    explicit NginxPage(PageServices services, QWidget* parent = nullptr);

    // Lists the snapshot's sites, once: sites that come or go later show after a restart.
    void show_stats(const StatsSnapshot& stats);
    // Reads the site's configuration into the viewer; an empty name does nothing.
    void load_config(const QString& site);
    // The session ended: its read will not answer, and the site asked for meanwhile is dropped.
    void end_session();

    QListWidget* list() const { return list_; }
    QPlainTextEdit* viewer() const { return viewer_; }

  private:
    PageServices services_;
    QListWidget* list_;
    QPlainTextEdit* viewer_;
    // The read under way, and the site asked for meanwhile (only the last one counts).
    bool busy_ = false;
    QString pending_;
};
