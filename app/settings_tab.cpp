// The SETTINGS page: poll rate, theme and the confirmed reboot. None of these choices is stored:
// every start is at 1 s and the default theme.

#include "background_jobs.h"
#include "dialog_seam.h"
#include "themes.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "worker.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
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
    setStyleSheet(get_stylesheet(current_theme, current_look()));
    if (tray_menu)
        tray_menu->setStyleSheet(get_stylesheet(current_theme));
    setWindowIcon(create_icon(32));
}

void VPSMonitorApp::confirm_reboot() {
    const QMessageBox::StandardButton answer = DialogSeam::question(
        this, QStringLiteral("DANGER"),
        QStringLiteral("This will reboot the server immediately. Proceed?"),
        // No is the default: Return, or a key meant for something else, must not reboot it.
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Warning);
    if (answer != QMessageBox::Yes)
        return;
    // Nothing to show either way: a refused command leaves no output worth reading, and a
    // reboot that works ends the session. It runs as a job, so the window does not wait.
    VPSMonitor* server = monitor.get();
    jobs->run<bool>([server] { return server->execute(QStringLiteral("reboot")).has_value(); },
                    [](bool) {});
}
