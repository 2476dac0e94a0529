#include "setup_dialog.h"

#include "dialog_seam.h"
#include "themes.h"

#include <QDir>
#include <QHBoxLayout>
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
    layout->addWidget(new QLabel(QStringLiteral("SERVER IP:")));
    layout->addWidget(ip_input);
    layout->addWidget(new QLabel(QStringLiteral("USER:")));
    layout->addWidget(user_input);
    layout->addWidget(new QLabel(QStringLiteral("PRIVATE KEY PATH:")));

    auto* key_row = new QHBoxLayout;
    auto* browse_btn = new QPushButton(QStringLiteral("..."));
    browse_btn->setObjectName(QStringLiteral("browse_btn"));
    key_row->addWidget(key_input);
    key_row->addWidget(browse_btn);
    layout->addLayout(key_row);
    layout->addWidget(connect_b);

    QObject::connect(browse_btn, &QPushButton::clicked, this, &SetupDialog::browse_key);
    QObject::connect(connect_b, &QPushButton::clicked, this, &QDialog::accept);
}

ConnectionConfig SetupDialog::get_config() const {
    return {ip_input->text(), user_input->text(), key_input->text(), 22};
}

void SetupDialog::browse_key() {
    const QString path = DialogSeam::get_open_file_name(this, QStringLiteral("Key"),
                                                        QDir::homePath() + QStringLiteral("/.ssh"));
    if (!path.isEmpty())
        key_input->setText(path);
}
