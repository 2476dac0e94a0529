#include "offline_window.h"
#include "vps_monitor_app.h"
#include "window_parts.h"
#include "worker.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace {

// A virtual X display of the test's own with a system tray on it (trayer), as a desktop has one:
// Xvfb alone has none, and the offscreen platform never has one. Started before the application,
// which then runs on X; both processes end with the object.
class TrayDisplay {
  public:
    ~TrayDisplay() {
        for (QProcess* process : {&trayer, &xvfb}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(3000))
                    process->kill();
                process->waitForFinished(3000);
            }
        }
    }

    bool start(QString* error) {
        // A test that dies (a sanitizer's abort) takes them along instead of leaving them behind.
        for (QProcess* process : {&xvfb, &trayer})
            process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // Xvfb picks a free display and writes its number on the descriptor given.
        xvfb.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                    QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QByteArray number;
        while (!number.contains('\n') && xvfb.waitForReadyRead(10000))
            number += xvfb.readAllStandardOutput();
        if (!number.trimmed().toInt() && number.trimmed() != "0") {
            *error = QStringLiteral("Xvfb did not start: ") + xvfb.errorString() +
                     QString::fromLocal8Bit(xvfb.readAllStandardError());
            return false;
        }
        qputenv("DISPLAY", ":" + number.trimmed());
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Without a session bus the toolkit puts its icon into the X tray (XEmbed), as trayer
        // takes it, and not on a desktop's bus that the test may have inherited.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("WAYLAND_DISPLAY");
        trayer.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"),
                      QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("32")});
        if (!trayer.waitForStarted(10000)) {
            *error = QStringLiteral("trayer did not start: ") + trayer.errorString();
            return false;
        }
        return true;
    }

  private:
    QProcess xvfb;
    QProcess trayer;
};

using Fixture = OfflineWindow;

// A real click of the X server's pointer at a point of the screen, as a user gives it.
void click(QPoint at, int button) {
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QString::number(at.x()),
                       QString::number(at.y()), QStringLiteral("click"), QString::number(button)});
}

// Where the tray shows the icon, on the screen. The toolkit knows the icon's window only inside
// the tray that took it in; the X server knows where that is.
QRect icon_on_screen() {
    QWidget* icon = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QSystemTrayIconSys"))
            icon = top;
    if (!icon)
        return QRect();
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(icon->winId())});
    info.waitForFinished(5000);
    const QString text = QString::fromLocal8Bit(info.readAllStandardOutput());
    const auto field = [&text](const char* name) {
        const qsizetype at = text.indexOf(QLatin1String(name));
        return at < 0 ? -1
                      : text.mid(at + static_cast<qsizetype>(qstrlen(name)))
                            .section(QLatin1Char('\n'), 0, 0)
                            .trimmed()
                            .toInt();
    };
    return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"),
                 field("Height:"));
}

// Opens the tray icon's menu with a right click on the icon and chooses the entry.
void choose_from_tray(VPSMonitorApp& window, const char* entry) {
    QRect icon;
    QTRY_VERIFY_WITH_TIMEOUT((icon = icon_on_screen()).width() > 0, 5000);
    click(icon.center(), 3);
    QMenu* menu = window.tray_menu.get();
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
    QAction* action = menu->findChild<QAction*>(QLatin1String(entry));
    QVERIFY(action);
    click(menu->mapToGlobal(menu->actionGeometry(action).center()), 1);
}

int accent_pixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += std::abs(c.red() - 0xE6) < 24 && std::abs(c.green() - 0x39) < 24 &&
                     std::abs(c.blue() - 0x46) < 24;
        }
    return count;
}

} // namespace

// What a user does with the tray icon, on a display that has a tray.
class TestTray : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase();
    void icon_appears_in_the_tray();
    void closing_keeps_the_program_running();
    void restore_brings_the_window_back_as_it_was_data();
    void restore_brings_the_window_back_as_it_was();
    void exit_ends_the_program();
};

void TestTray::initTestCase() {
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
}

// The program's icon sits in the tray, drawn in the theme's accent.
void TestTray::icon_appears_in_the_tray() {
    Fixture f;
    f.window.show();
    QVERIFY(f.window.tray->isVisible());
    QRect icon;
    QTRY_VERIFY_WITH_TIMEOUT((icon = icon_on_screen()).width() > 0, 5000);
    // In trayer, at the bottom right of the screen.
    QVERIFY2(icon.bottom() >= 1024 - 32 && icon.right() >= 1280 - 64,
             qPrintable(QStringLiteral("%1, %2").arg(icon.x()).arg(icon.y())));
    QImage shot;
    QTRY_VERIFY_WITH_TIMEOUT(
        accent_pixels(shot = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, icon.x(), icon.y(), icon.width(), icon.height())
                                 .toImage()) > icon.width() * icon.height() / 8,
        5000);
}

// Closing the window only hides it while the tray shows the icon: the polls go on, and nothing
// ends the program.
void TestTray::closing_keeps_the_program_running() {
    Fixture f;
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    QTimer::singleShot(0, &f.window, [&f] { f.window.close(); });
    QTimer::singleShot(1000, &f.window, [] { QCoreApplication::exit(7); }); // still running
    QCOMPARE(QCoreApplication::exec(), 7);
    QVERIFY(!f.window.isVisible());
    QVERIFY(f.window.worker->isRunning());
    QVERIFY(f.window.tray->isVisible());
}

void TestTray::restore_brings_the_window_back_as_it_was_data() {
    QTest::addColumn<bool>("mini");
    QTest::addColumn<QSize>("size");
    QTest::newRow("mini mode") << true << QSize(450, 280);
    QTest::newRow("full window, resized") << false << QSize(1250, 960);
}

// Restore from the tray's menu shows the window again in the size and mode it had.
void TestTray::restore_brings_the_window_back_as_it_was() {
    QFETCH(bool, mini);
    QFETCH(QSize, size);
    Fixture f;
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    if (mini)
        QTest::mouseClick(part<QPushButton>(f.window, "compact_btn"), Qt::LeftButton);
    else
        f.window.resize(size);
    QTRY_COMPARE(f.window.size(), size);

    f.window.close();
    QVERIFY(!f.window.isVisible());
    choose_from_tray(f.window, "restore_act");
    QTRY_VERIFY_WITH_TIMEOUT(f.window.isVisible(), 5000);
    QCOMPARE(f.window.compact_mode, mini);
    QCOMPARE(f.window.size(), size);
    QCOMPARE(part<QTabWidget>(f.window, "tabs")->isVisible(), !mini);
}

// Exit in the tray's menu ends the program, hidden window and all, with status 0.
void TestTray::exit_ends_the_program() {
    Fixture f;
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    f.window.close();
    QTimer::singleShot(0, &f.window, [&f] { choose_from_tray(f.window, "exit_act"); });
    QTimer::singleShot(10000, &f.window, [] { QCoreApplication::exit(1); }); // it failed to end
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(f.window.worker->isFinished());
}

int main(int argc, char** argv) {
    TrayDisplay display;
    QString error;
    if (!display.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // As main.cpp runs the program.
    QApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    TestTray test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray.moc"
