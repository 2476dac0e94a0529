// The SETTINGS page (poll rate, theme, the confirmed reboot), the tray icon with its menu, and
// mini mode. None of these choices is stored: every start is at 1 s, the default theme and the
// full window.

#include "background_jobs.h"
#include "card.h"
#include "dialog_seam.h"
#include "elided_label.h"
#include "themes.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "worker.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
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
// The window's margins and the spacing of its bands and cards: as init_ui and init_dashboard set
// them, and in mini mode.
constexpr int FULL_MARGIN = 20;
constexpr int FULL_SPACING = 15;
constexpr int MINI_MARGIN = 8;
constexpr int MINI_SPACING = 8;
// Between the host line and the three buttons: with less, a full IPv4 address fits beside them.
constexpr int MINI_HEADER_SPACING = 4;

// The header row: the layout beside the bands that holds the header's buttons.
QLayout* header_row(const VPSMonitorApp& window) {
    for (int i = 0; i < window.main_layout->count(); ++i) {
        QLayout* row = window.main_layout->itemAt(i)->layout();
        if (row && row->indexOf(window.compact_btn) >= 0)
            return row;
    }
    return nullptr;
}

// Everything that mini mode draws smaller: the compact sheet, the margins, the cards, and a
// status line kept to one line (a wrapped failure would push the cards out of the window).
void set_compact_look(VPSMonitorApp& window, bool compact) {
    window.setStyleSheet(get_stylesheet(window.current_theme, compact));
    const int margin = compact ? MINI_MARGIN : FULL_MARGIN;
    window.main_layout->setContentsMargins(margin, margin, margin, margin);
    window.main_layout->setSpacing(compact ? MINI_SPACING : FULL_SPACING);
    window.stats_grid->setSpacing(compact ? MINI_SPACING : FULL_SPACING);
    if (QLayout* header = header_row(window))
        header->setSpacing(compact ? MINI_HEADER_SPACING : -1);
    for (Card* card :
         {window.c_cpu, window.c_mem, window.c_disk, window.c_in, window.c_out, window.c_up})
        card->set_compact(compact);
    if (auto* status = qobject_cast<ElidedLabel*>(window.status_l)) {
        status->setWordWrap(!compact);
        status->set_eliding(compact);
    }
}

} // namespace

void VPSMonitorApp::setup_settings_tab() {
    auto* grid = new QGridLayout;

    interval_combo = new QComboBox;
    interval_combo->setObjectName(QStringLiteral("interval_combo"));
    interval_combo->setAccessibleName(QStringLiteral("Stream refresh rate"));
    for (const RefreshRate& rate : REFRESH_RATES)
        interval_combo->addItem(rate.text);
    interval_combo->setCurrentIndex(START_RATE);

    theme_combo = new QComboBox;
    theme_combo->setObjectName(QStringLiteral("theme_combo"));
    theme_combo->setAccessibleName(QStringLiteral("Visual identity"));
    for (const Theme& theme : THEMES)
        theme_combo->addItem(theme.name);
    theme_combo->setCurrentIndex(0);

    auto* reboot_btn = new QPushButton(QStringLiteral("EMERGENCY REBOOT SERVER"));
    reboot_btn->setObjectName(QStringLiteral("reboot_btn"));
    reboot_btn->setStyleSheet(QStringLiteral("background: #500; color: white;"));

    // The lists that open from the combo boxes are read with the same names.
    interval_combo->view()->setAccessibleName(interval_combo->accessibleName());
    theme_combo->view()->setAccessibleName(theme_combo->accessibleName());
    const auto add_row = [grid](int row, const char* label_text, QWidget* field) {
        auto* label = new QLabel(QLatin1String(label_text));
        label->setBuddy(field);
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1);
    };
    add_row(0, "STREAM REFRESH RATE:", interval_combo);
    add_row(1, "VISUAL IDENTITY:", theme_combo);
    add_row(2, "DANGER ZONE:", reboot_btn);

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
    setStyleSheet(get_stylesheet(current_theme, compact_mode));
    if (tray_menu)
        tray_menu->setStyleSheet(get_stylesheet(current_theme));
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

void VPSMonitorApp::toggle_compact() {
    compact_mode = !compact_mode;
    const std::array<QWidget*, 5> full_only{tabs, bottom_info, c_in, c_out, c_up};
    for (QWidget* part : full_only)
        part->setVisible(!compact_mode);
    set_compact_look(*this, compact_mode);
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
