/*
 * Builds the form that collects the server address, login name and key path, and hands them over
 * as one connection record. The constructor lays out the fields and wires both buttons: one fills
 * the key field through a file chooser, the other accepts the dialog. The texts live only in the
 * input widgets, so get_config() reads whatever they hold at the moment of the call.
 */
#include "setup_dialog.h"

#include "dialog_seam.h"
#include "themes.h"

#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

SetupDialog::SetupDialog(QWidget* parent)
    : QDialog(parent), ip_input(new QLineEdit), user_input(new QLineEdit(QStringLiteral("root"))),
      key_input(new QLineEdit), connect_b(new QPushButton(QStringLiteral("ESTABLISH CONNECTION"))) {
    ip_input->setObjectName(QStringLiteral("ip_input"));
    user_input->setObjectName(QStringLiteral("user_input"));
    key_input->setObjectName(QStringLiteral("key_input"));
    connect_b->setObjectName(QStringLiteral("connect_b"));

    setWindowTitle(QStringLiteral("VPS VANTOR - SETUP"));
    resize(400, 350);
    setStyleSheet(get_stylesheet(DEFAULT_THEME));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    // Each label names its field for assistive tools.
    const auto add_label = [layout](const char* text, QWidget* field) {
        auto* label = new QLabel(QLatin1String(text));
        label->setBuddy(field);
        layout->addWidget(label);
    };
    add_label("SERVER IP:", ip_input);
    layout->addWidget(ip_input);
    add_label("USER:", user_input);
    layout->addWidget(user_input);
    add_label("PRIVATE KEY PATH:", key_input);

    auto* key_row = new QHBoxLayout;
    auto* browse_btn = new QPushButton(QStringLiteral("..."));
    browse_btn->setObjectName(QStringLiteral("browse_btn"));
    browse_btn->setAccessibleName(QStringLiteral("Choose the key file"));
    // Return in any field connects; it never opens the file chooser. Return on the focused
    // button itself opens it, as on any focused button, instead of connecting with half the
    // fields filled.
    browse_btn->setAutoDefault(false);
    browse_btn->installEventFilter(this);
    connect_b->setDefault(true);
    key_row->addWidget(key_input);
    key_row->addWidget(browse_btn);
    // Until this call key_row belongs to no widget; joining the dialog's layout is what makes the
    // key field and its button children of the dialog.
    layout->addLayout(key_row);
    layout->addWidget(connect_b);

    QObject::connect(browse_btn, &QPushButton::clicked, this, &SetupDialog::browse_key);
    QObject::connect(connect_b, &QPushButton::clicked, this, &QDialog::accept);
}

// Only browse_btn has this filter installed. With auto-default off that button ignores Return, and
// the dialog would then press its default button, connect_b.
bool SetupDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        auto* button = qobject_cast<QPushButton*>(watched);
        if (button && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            button->click();
            // Consumes the key, so the dialog does not also accept once the chooser has closed.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

ConnectionConfig SetupDialog::get_config() const {
    // Values are matched by position, and the first three are all texts, so a swapped pair would
    // still compile.
    return {ip_input->text(), user_input->text(), key_input->text(), 22};
}

void SetupDialog::browse_key() {
    const QString path = DialogSeam::get_open_file_name(this, QStringLiteral("Key"),
                                                        QDir::homePath() + QStringLiteral("/.ssh"));
    if (!path.isEmpty())
        key_input->setText(path);
}
