#pragma once

#include "stats_snapshot.h"

#include <QFrame>
#include <QString>
#include <QWidget>

class Card;
class QGridLayout;
class QLabel;

// The card grid, right under the window's header: three cards with a trend or a gauge on top,
// the network and uptime below. Every card follows every snapshot, also in mini mode, so that
// leaving it shows the latest reading at once.
class Dashboard : public QWidget {
    Q_OBJECT
  public:
    explicit Dashboard(QWidget* parent = nullptr);

    void show_stats(const StatsSnapshot& stats);
    // Mini mode shows the first row only, in compact cards.
    void set_mini(bool mini);
    // Compact cards (the short and mini looks) and the spacing between them.
    void set_look(bool compact, int spacing);

    // A rate in bytes per second as text: "1.00 MB/s" above 1048576, "0.00 KB/s" up to it.
    static QString format_speed(double b_s);

  private:
    QGridLayout* grid_;
    Card* cpu_;
    Card* mem_;
    Card* disk_;
    Card* in_;
    Card* out_;
    Card* up_;
};

// The window's last band: the server summary and the fixed footer. Both labels keep their own
// colours in every theme.
class InfoBar : public QFrame {
    Q_OBJECT
  public:
    explicit InfoBar(QWidget* parent = nullptr);

    void show_stats(const StatsSnapshot& stats);

  private:
    QLabel* summary_;
    // What the summary shows for the values that only full polls carry.
    QString shown_os_ = QStringLiteral("Linux");
    QString shown_kernel_ = QStringLiteral("...");
    QString shown_cores_ = QStringLiteral("...");
};
