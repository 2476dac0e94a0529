// The tray icon and its menu (CPU and RAM lines, Restore, Exit), and the Restore that brings the
// hidden window back.

#include "decimal_text.h"
#include "themes.h"
#include "vps_monitor_app.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

void VPSMonitorApp::setup_tray() {
    tray = new QSystemTrayIcon(create_icon(32), this);
    tray->setObjectName(QStringLiteral("tray"));

    tray_menu = std::make_unique<QMenu>();
    tray_menu->setObjectName(QStringLiteral("tray_menu"));
    tray_menu->setStyleSheet(get_stylesheet(current_theme));
    stat_cpu_act = tray_menu->addAction(QStringLiteral("CPU: 0%"));
    stat_cpu_act->setObjectName(QStringLiteral("stat_cpu_act"));
    stat_ram_act = tray_menu->addAction(QStringLiteral("RAM: 0%"));
    stat_ram_act->setObjectName(QStringLiteral("stat_ram_act"));
    tray_menu->addSeparator();
    QAction* restore = tray_menu->addAction(QStringLiteral("Restore"));
    restore->setObjectName(QStringLiteral("restore_act"));
    QObject::connect(restore, &QAction::triggered, this, &VPSMonitorApp::restore_window);
    QAction* exit = tray_menu->addAction(QStringLiteral("Exit"));
    exit->setObjectName(QStringLiteral("exit_act"));
    QObject::connect(exit, &QAction::triggered, this, &VPSMonitorApp::force_quit);

    tray->setContextMenu(tray_menu.get());
    tray->show();
}

// Back as it was hidden: in mini mode or full, at its size, maximized if it was; only a minimized
// window comes up again.
void VPSMonitorApp::restore_window() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

// The tray menu tells the same figures as the cards, for a window kept in the tray.
void VPSMonitorApp::show_tray_stats(const StatsSnapshot& stats) {
    if (stat_cpu_act)
        stat_cpu_act->setText(QStringLiteral("CPU: ") +
                              fixed_decimals(stats.cpu_percent.value_or(0), 1) + QLatin1Char('%'));
    if (stat_ram_act)
        stat_ram_act->setText(QStringLiteral("RAM: ") +
                              fixed_decimals(stats.mem_percent.value_or(0), 1) + QLatin1Char('%'));
}
