#include "settings_page.h"

#include "background_jobs.h"
#include "dialog_seam.h"
#include "themes.h"
#include "vps_monitor.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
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

QComboBox* make_combo(const char* name, const char* accessible_name) {
    auto* combo = new QComboBox;
    combo->setObjectName(QLatin1String(name));
    combo->setAccessibleName(QLatin1String(accessible_name));
    // The list that opens from the combo box is read with the same name.
    combo->view()->setAccessibleName(combo->accessibleName());
    return combo;
}

} // namespace

SettingsPage::SettingsPage(PageServices services, QWidget* parent)
    : QWidget(parent), services_(services),
      interval_combo_(make_combo("interval_combo", "Stream refresh rate")),
      theme_combo_(make_combo("theme_combo", "Visual identity")) {
    setObjectName(QStringLiteral("tab_settings"));
    for (const RefreshRate& rate : REFRESH_RATES)
        interval_combo_->addItem(rate.text);
    interval_combo_->setCurrentIndex(START_RATE);
    for (const Theme& theme : THEMES)
        theme_combo_->addItem(theme.name);
    theme_combo_->setCurrentIndex(0);

    auto* reboot_btn = new QPushButton(QStringLiteral("EMERGENCY REBOOT SERVER"));
    reboot_btn->setObjectName(QStringLiteral("reboot_btn"));
    reboot_btn->setStyleSheet(QStringLiteral("background: #500; color: white;"));

    auto* grid = new QGridLayout;
    const auto add_row = [grid](int row, const char* label_text, QWidget* field) {
        auto* label = new QLabel(QLatin1String(label_text));
        label->setBuddy(field);
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1);
    };
    add_row(0, "STREAM REFRESH RATE:", interval_combo_);
    add_row(1, "VISUAL IDENTITY:", theme_combo_);
    add_row(2, "DANGER ZONE:", reboot_btn);
    auto* box = new QVBoxLayout(this);
    box->addLayout(grid);
    box->addStretch();

    // Connected only now that both start values are selected: building the page applies nothing.
    QObject::connect(interval_combo_, &QComboBox::currentTextChanged, this,
                     &SettingsPage::settings_changed);
    QObject::connect(theme_combo_, &QComboBox::currentTextChanged, this,
                     &SettingsPage::settings_changed);
    QObject::connect(reboot_btn, &QPushButton::clicked, this, &SettingsPage::confirm_reboot);
}

int SettingsPage::interval_ms() const {
    const int rate = interval_combo_->currentIndex();
    if (rate >= 0 && rate < int(REFRESH_RATES.size()))
        return REFRESH_RATES[std::size_t(rate)].pause_ms;
    return -1;
}

QString SettingsPage::theme() const {
    return theme_combo_->currentText();
}

void SettingsPage::confirm_reboot() {
    const QMessageBox::StandardButton answer = DialogSeam::question(
        window(), QStringLiteral("DANGER"),
        QStringLiteral("This will reboot the server immediately. Proceed?"),
        // No is the default: Return, or a key meant for something else, must not reboot it.
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No, QMessageBox::Warning);
    if (answer != QMessageBox::Yes)
        return;
    // Nothing to show either way: a refused command leaves no output worth reading, and a
    // reboot that works ends the session. It runs as a job, so the window does not wait.
    VPSMonitor* server = &services_.monitor;
    services_.jobs.run<bool>(
        [server] { return server->execute(QStringLiteral("reboot")).has_value(); }, [](bool) {});
}
