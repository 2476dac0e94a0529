#include "startup.h"
#include "vps_monitor_app.h"

#include <QApplication>
#include <QDir>

#ifdef Q_OS_WIN
#include <shobjidl.h>
#endif

int main(int argc, char* argv[]) {
    // The style sheet colours the main window's text and background as a whole, the way CSS
    // inherits; without this, widgets that no rule names (the host label, plain labels, lists)
    // would keep the toolkit's black text on the dark window.
    QApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles);
    QApplication app(argc, argv);
    // Only the program's own exit paths end it: closing the window may just hide it in the tray.
    app.setQuitOnLastWindowClosed(false);
#ifdef Q_OS_WIN
    // Groups the program's windows under its own taskbar entry; failure changes nothing else.
    SetCurrentProcessExplicitAppUserModelID(L"vps.monitor.vantor.v4");
#endif

    const std::optional<ConnectionConfig> config =
        obtain_config(QDir::currentPath(), run_setup_dialog);
    if (!config)
        return 0;

    VPSMonitorApp window(*config);
    window.show();
    return app.exec();
}
