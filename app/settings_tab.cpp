// The SETTINGS page (poll rate, theme, the confirmed reboot), the tray icon with its menu, and
// mini mode. None of these choices is stored: every start is at 1 s, the default theme and the
// full window.

#include "background_jobs.h"
#include "card.h"
#include "dialog_seam.h"
#include "themes.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "worker.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QVBoxLayout>
#include <array>

namespace {

struct RefreshRate {
    QLatin1String text;
    int pause_ms;
};

constexpr std::array<RefreshRate, 5> REFRESH_RATES{{
    {QLatin1String("200ms"), 200},
    {QLatin1String("500ms"), 500},
    {QLatin1String("1s"), 1000},
    {QLatin1String("2s"), 2000},
    {QLatin1String("5s"), 5000},
}};
constexpr int START_RATE = 2; // "1s", the worker's own start value

constexpr QSize MINI_SIZE(450, 280);
constexpr QSize FULL_SIZE(1200, 900);

} // namespace

void VPSMonitorApp::setup_settings_tab() {
    auto* grid = new QGridLayout;

    interval_combo = new QComboBox;
    interval_combo->setObjectName(QStringLiteral("interval_combo"));
    for (const RefreshRate& rate : REFRESH_RATES)
        interval_combo->addItem(rate.text);
    interval_combo->setCurrentIndex(START_RATE);

    theme_combo = new QComboBox;
    theme_combo->setObjectName(QStringLiteral("theme_combo"));
    for (const Theme& theme : THEMES)
        theme_combo->addItem(theme.name);
    theme_combo->setCurrentIndex(0);

    auto* reboot_btn = new QPushButton(QStringLiteral("EMERGENCY REBOOT SERVER"));
    reboot_btn->setObjectName(QStringLiteral("reboot_btn"));
    reboot_btn->setStyleSheet(QStringLiteral("background: #500; color: white;"));

    grid->addWidget(new QLabel(QStringLiteral("STREAM REFRESH RATE:")), 0, 0);
    grid->addWidget(interval_combo, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("VISUAL IDENTITY:")), 1, 0);
    grid->addWidget(theme_combo, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("DANGER ZONE:")), 2, 0);
    grid->addWidget(reboot_btn, 2, 1);

    auto* page_layout = static_cast<QVBoxLayout*>(tab_settings->layout());
    page_layout->addLayout(grid);
    page_layout->addStretch();

    // Connected only now that both start values are selected: building the page applies nothing.
    QObject::connect(interval_combo, &QComboBox::currentTextChanged, this,
                     &VPSMonitorApp::apply_settings);
    QObject::connect(theme_combo, &QComboBox::currentTextChanged, this,
                     &VPSMonitorApp::apply_settings);
    QObject::connect(reboot_btn, &QPushButton::clicked, this, &VPSMonitorApp::confirm_reboot);
}

void VPSMonitorApp::apply_settings() {
    const int rate = interval_combo->currentIndex();
    if (rate >= 0 && rate < int(REFRESH_RATES.size()))
        worker->interval = REFRESH_RATES[std::size_t(rate)].pause_ms;
    current_theme = theme_combo->currentText();
    setStyleSheet(get_stylesheet(current_theme));
    setWindowIcon(create_icon(32));
}

void VPSMonitorApp::confirm_reboot() {
    const QMessageBox::StandardButton answer = DialogSeam::question(
        this, QStringLiteral("DANGER"),
        QStringLiteral("This will reboot the server immediately. Proceed?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton, QMessageBox::Warning);
    if (answer != QMessageBox::Yes)
        return;
    // Nothing to show either way: a refused command leaves no output worth reading, and a
    // reboot that works ends the session. It runs as a job, so the window does not wait.
    VPSMonitor* server = monitor.get();
    jobs->run<bool>([server] { return server->execute(QStringLiteral("reboot")).has_value(); },
                    [](bool) {});
}

void VPSMonitorApp::setup_tray() {
    tray = new QSystemTrayIcon(create_icon(32), this);
    tray->setObjectName(QStringLiteral("tray"));

    tray_menu = std::make_unique<QMenu>();
    tray_menu->setObjectName(QStringLiteral("tray_menu"));
    stat_cpu_act = tray_menu->addAction(QStringLiteral("CPU: 0%"));
    stat_cpu_act->setObjectName(QStringLiteral("stat_cpu_act"));
    stat_ram_act = tray_menu->addAction(QStringLiteral("RAM: 0%"));
    stat_ram_act->setObjectName(QStringLiteral("stat_ram_act"));
    tray_menu->addSeparator();
    QAction* restore = tray_menu->addAction(QStringLiteral("Restore"));
    restore->setObjectName(QStringLiteral("restore_act"));
    QObject::connect(restore, &QAction::triggered, this, &QWidget::showNormal);
    QAction* exit = tray_menu->addAction(QStringLiteral("Exit"));
    exit->setObjectName(QStringLiteral("exit_act"));
    QObject::connect(exit, &QAction::triggered, this, &VPSMonitorApp::force_quit);

    tray->setContextMenu(tray_menu.get());
    tray->show();
}

void VPSMonitorApp::toggle_compact() {
    compact_mode = !compact_mode;
    const std::array<QWidget*, 5> full_only{tabs, bottom_info, c_in, c_out, c_up};
    for (QWidget* part : full_only)
        part->setVisible(!compact_mode);
    if (compact_mode) {
        setFixedSize(MINI_SIZE);
        compact_btn->setText(QStringLiteral("RESTORE"));
        return;
    }
    setMinimumSize(FULL_SIZE);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(FULL_SIZE);
    compact_btn->setText(QStringLiteral("MINI-MODE"));
}
