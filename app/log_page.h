#pragma once

#include "stats_snapshot.h"

#include <QString>
#include <QWidget>

class QPlainTextEdit;

// The FIREWALL page: the tail of the server's log, kept on its last lines.
class LogPage : public QWidget {
    Q_OBJECT
  public:
    explicit LogPage(QWidget* parent = nullptr);

    // Shows the snapshot's log when it brings one that differs from the one shown.
    void show_stats(const StatsSnapshot& stats);
    QPlainTextEdit* view() const { return view_; }

  private:
    QPlainTextEdit* view_;
    // The log text last put in the view. Compared instead of the view's own text, which turns
    // some characters (no-break spaces) into others and would then differ at every poll.
    QString shown_logs_;
};
