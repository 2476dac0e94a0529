/*
 * Finds the connection settings for start-up: obtain_config tries the stored file and calls the
 * run_setup it was handed only when that yields nothing, so run_setup_dialog is one possible
 * source.
 */
#include "startup.h"

#include "dialog_seam.h"
#include "setup_dialog.h"

#include <QDir>

std::optional<ConnectionConfig> run_setup_dialog() {
    SetupDialog dialog;
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.get_config();
}

std::optional<ConnectionConfig> obtain_config(const QString& working_dir,
                                              const SetupRunner& run_setup) {
    const QString path = QDir(working_dir).absoluteFilePath(CONFIG_FILE);
    // No value, whatever the reason, leads to the setup, whose result is then written to this same
    // path.
    if (std::optional<ConnectionConfig> stored = read_config_file(path))
        return stored;

    std::optional<ConnectionConfig> entered = run_setup();
    if (!entered)
        return std::nullopt;
    QString error;
    if (!write_config_file(path, *entered, &error)) {
        // One arg() call fills both places: with two, a "%2" within the path would be replaced by
        // the error text.
        DialogSeam::warning(nullptr, QStringLiteral("VPS VANTOR - SETUP"),
                            QStringLiteral("The configuration could not be saved to %1: %2\n\n"
                                           "The details entered are used for this session only.")
                                .arg(QDir::toNativeSeparators(path), error));
    }
    return entered;
}
