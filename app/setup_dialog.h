#pragma once

#include "config_file.h"

#include <QDialog>

class QLineEdit;
class QPushButton;

// First-run dialog that asks for the server's address, the login name and the key file.
class SetupDialog : public QDialog {
    Q_OBJECT
  public:
    explicit SetupDialog(QWidget* parent = nullptr);

    // The three field texts exactly as they stand, and port 22.
    ConnectionConfig get_config() const;

    QLineEdit* ip_input;
    QLineEdit* user_input;
    QLineEdit* key_input;
    QPushButton* connect_b;

  public Q_SLOTS:
    // Lets the user pick the key file; a cancelled choice keeps the field as it is.
    void browse_key();

  protected:
    // Return on a focused button presses that button.
    bool eventFilter(QObject* watched, QEvent* event) override;
};
