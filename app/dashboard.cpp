#include "vps_monitor_app.h"

#include <QFrame>

// The card grid, right under the header row.
QWidget* VPSMonitorApp::init_dashboard() {
    stats_grid_widget = new QWidget;
    stats_grid_widget->setObjectName(QStringLiteral("stats_grid_widget"));
    return stats_grid_widget;
}

// The info bar, the window's last band.
QFrame* VPSMonitorApp::init_info_bar() {
    bottom_info = new QFrame;
    bottom_info->setObjectName(QStringLiteral("bottom_info"));
    return bottom_info;
}

void VPSMonitorApp::update_ui(const StatsSnapshot& stats) {
    Q_UNUSED(stats);
}
