// The window on a laptop's screen (run once on a screen of 1366x768 and once on 1280x720): at
// start, after mini mode and after mini mode from a maximized window, it lies within the screen,
// no minimum holds it larger than the screen, and every page shows its controls with several
// table rows, the shell's input line and the info bar in sight.

#include "card.h"
#include "offline_window.h"
#include "storage_access.h"
#include "vps_monitor_app.h"
#include "window_parts.h"

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

namespace {

// The offline window with tables full of rows.
struct Fixture : OfflineWindow {
    Fixture() {
        // Rows enough to fill any table, as a busy server gives them.
        for (int i = 0; i < 40; ++i)
            rows.append({QStringLiteral("row %1").arg(i), QStringLiteral("2"), QStringLiteral("3"),
                         QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6")});
        for (QTableWidget* table :
             {part<QTableWidget>(window, "docker_t"), part<QTableWidget>(window, "proc_t"),
              part<QTableWidget>(window, "serv_t"), part<QTableWidget>(window, "net_t")})
            update_table(table, rows);
    }
    TableRows rows;
};

QRect screen_room(const QWidget& window) {
    return window.screen()->availableGeometry();
}

// Whether the widget is shown whole inside the window, and the window inside the screen.
bool in_sight(const QWidget* widget) {
    const QWidget* window = widget->window();
    const QRect inside(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return widget->isVisible() && QRect(QPoint(0, 0), window->size()).contains(inside);
}

// How many rows the table shows from its first one, whole.
int rows_in_sight(const QTableWidget* table) {
    int shown = 0;
    while (shown < table->rowCount() &&
           table->rowViewportPosition(shown) + table->rowHeight(shown) <=
               table->viewport()->height())
        ++shown;
    return shown;
}

// Waits until the window is laid out at the size the window system gave it.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QTest::qWait(20);
    }
}

} // namespace

class TestSmallScreen : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void window_fits_data();
    void window_fits();
};

void TestSmallScreen::window_fits_data() {
    QTest::addColumn<bool>("mini_mode");
    QTest::addColumn<bool>("maximized");
    QTest::newRow("at start") << false << false;
    QTest::newRow("after mini mode") << true << false;
    QTest::newRow("maximized, after mini mode") << true << true;
}

void TestSmallScreen::window_fits() {
    QFETCH(bool, mini_mode);
    QFETCH(bool, maximized);
    Fixture f;
    VPSMonitorApp& w = f.window;
    const QRect room = screen_room(w);
    QVERIFY2(room.height() < VPSMonitorApp::FULL_SIZE.height(), "a screen too short for 1200x900");
    if (maximized)
        w.showMaximized();
    else
        w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (mini_mode) {
        part<QPushButton>(w, "compact_btn")->click();
        QCOMPARE(w.size(), QSize(450, 280));
        part<QPushButton>(w, "compact_btn")->click();
    }
    settle();
    QCOMPARE(w.isMaximized(), maximized);

    QVERIFY2(room.contains(w.frameGeometry()),
             qPrintable(QStringLiteral("window %1,%2 %3x%4 on a screen of %5x%6")
                            .arg(w.frameGeometry().x())
                            .arg(w.frameGeometry().y())
                            .arg(w.frameGeometry().width())
                            .arg(w.frameGeometry().height())
                            .arg(room.width())
                            .arg(room.height())));
    QVERIFY(w.minimumSize().width() <= room.width());
    QVERIFY(w.minimumSize().height() <= room.height());
    // The window manager can make it smaller than the screen again.
    QVERIFY(w.minimumSizeHint().height() < room.height() - 100);

    QVERIFY(in_sight(part<QWidget>(w, "bottom_info")));
    for (int page = 0; page < part<QTabWidget>(w, "tabs")->count(); ++page) {
        part<QTabWidget>(w, "tabs")->setCurrentIndex(page);
        // The storage tab lists its folder when shown (here it fails: there is no connection);
        // its rows come after.
        QTRY_VERIFY(!storage_of(w)->busy());
        if (w.page_control(page) == storage_of(w)->table())
            update_table(storage_of(w)->table(), f.rows);
        settle();
        const QString title = part<QTabWidget>(w, "tabs")->tabText(page);
        // Buttons and input lines, the shell's among them.
        for (QWidget* control :
             part<QTabWidget>(w, "tabs")->currentWidget()->findChildren<QWidget*>()) {
            if (control->isVisibleTo(part<QTabWidget>(w, "tabs")->currentWidget()) &&
                (qobject_cast<QPushButton*>(control) || qobject_cast<QLineEdit*>(control)))
                QVERIFY2(in_sight(control),
                         qPrintable(title + QLatin1Char(' ') + control->objectName()));
        }
        if (auto* table = qobject_cast<QTableWidget*>(w.page_control(page))) {
            QVERIFY2(in_sight(table), qPrintable(title));
            QVERIFY2(rows_in_sight(table) >= 4,
                     qPrintable(title + QStringLiteral(": %1 rows").arg(rows_in_sight(table))));
        }
    }
}

QTEST_MAIN(TestSmallScreen)
#include "tst_small_screen.moc"
