#include "startup.h"
#include "vps_monitor_app.h"

#include <QApplication>
#include <QDir>

#ifdef Q_OS_WIN
#include <shobjidl.h>
#endif

int main(int argc, char* argv[]) {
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
