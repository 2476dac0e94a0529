#pragma once

#include "page_services.h"

#include <QString>
#include <QWidget>

class QComboBox;

// The SETTINGS page: poll rate, theme and the confirmed reboot. None of these choices is stored:
// every start is at 1 s and the default theme.
class SettingsPage : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsPage(PageServices services, QWidget* parent = nullptr);

    // The pause between polls that the user chose, in milliseconds, or none (-1).
    int interval_ms() const;
    QString theme() const;
    // Runs "reboot" on the server only when the user answers Yes.
    void confirm_reboot();

    QComboBox* interval_combo() const { return interval_combo_; }
    QComboBox* theme_combo() const { return theme_combo_; }

  Q_SIGNALS:
    // The user changed the poll rate or the theme.
    void settings_changed();

  private:
    PageServices services_;
    QComboBox* interval_combo_;
    QComboBox* theme_combo_;
};
