#include "dialog_seam.h"
#include "quiet_waits.h"
#include "storage_access.h"
#include "themes.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "window_parts.h"
#include "worker.h"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// These windows never reach the network: a missing key or missing details end every attempt
// before it, and the one attempt that gets further goes to a closed loopback port.
struct Fixture {
    QTemporaryDir dir;
    QString key_name = QStringLiteral("no_such_key");
    QString missing_key() const { return dir.filePath(key_name); }
    ConnectionConfig config() const {
        return {QStringLiteral("127.0.0.1"), QStringLiteral("root"), missing_key(), 1};
    }
};

template <typename T> T* find(QWidget& window, const char* name) {
    return window.findChild<T*>(QString::fromLatin1(name));
}

// The attempts here fail at once on the missing key. The poll thread polls only after it has
// sent the attempt's result; waiting for that poll without handling events leaves the result
// queued for the window, as if the user had clicked while it was on its way.
bool let_result_queue_up(const VPSMonitorApp& window) {
    return wait_without_events([&window] { return window.monitor->fetch_counter() >= 1; }, 10000);
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void frame_and_header_at_start();
    void failed_attempt_shows_reason_data();
    void failed_attempt_shows_reason();
    void late_result_after_disconnect_is_dropped();
    void reconnect_does_not_take_old_result();
    void window_ends_the_program_data();
    void window_ends_the_program();
    void labels_take_text_as_plain();
    void message_boxes_take_text_as_plain_data();
    void message_boxes_take_text_as_plain();
};

void TestMainWindow::frame_and_header_at_start() {
    Fixture fixture;
    VPSMonitorApp window(fixture.config());

    QCOMPARE(window.windowTitle(), QStringLiteral("VPS HALBRIX VANTOR V4"));
    QCOMPARE(window.size(), QSize(1200, 900));
    QCOMPARE(window.current_theme, QStringLiteral("Vantor Crimson"));
    QCOMPARE(window.styleSheet(), get_stylesheet(QStringLiteral("Vantor Crimson")));
    QCOMPARE(storage_of(window)->current_path(), QStringLiteral("/"));
    QVERIFY(!window.compact_mode);

    auto* central = find<QWidget>(window, "central");
    auto* layout = window.findChild<QVBoxLayout*>(QStringLiteral("main_layout"));
    QVERIFY(central && layout);
    QCOMPARE(window.centralWidget(), central);
    QCOMPARE(layout->contentsMargins(), QMargins(20, 20, 20, 20));
    QCOMPARE(layout->spacing(), 15);
    // Header row, card grid, tabs, info bar.
    QCOMPARE(layout->count(), 4);
    QVERIFY(layout->itemAt(0)->layout());
    QCOMPARE(layout->itemAt(1)->widget(), part<QWidget>(window, "stats_grid_widget"));
    QCOMPARE(layout->itemAt(2)->widget(), find<QTabWidget>(window, "tabs"));
    QCOMPARE(layout->itemAt(3)->widget(), part<QWidget>(window, "bottom_info"));

    auto* host = find<QLabel>(window, "host_l");
    auto* status = find<QLabel>(window, "status_l");
    auto* reconnect = find<QPushButton>(window, "reconnect_btn");
    auto* disconnect = find<QPushButton>(window, "disconnect_btn");
    auto* compact = find<QPushButton>(window, "compact_btn");
    QVERIFY(host && status && reconnect && disconnect && compact);
    QCOMPARE(host->text(), QStringLiteral("TERMINAL: 127.0.0.1"));
    // The host's type comes from the theme's sheet (#host_l), which mini mode makes smaller.
    host->ensurePolished();
    QCOMPARE(host->font().pixelSize(), 20);
    QCOMPARE(host->font().weight(), QFont::Black);
    QCOMPARE(host->font().letterSpacing(), 2.0);
    QCOMPARE(status->text(), QStringLiteral("STATUS: INITIALIZING CONNECTION..."));
    QCOMPARE(status->styleSheet(),
             QStringLiteral("color: #888; font-weight: bold; font-size: 11px;"));
    QCOMPARE(reconnect->text(), QStringLiteral("RECONNECT"));
    QVERIFY(!reconnect->isEnabled());
    QCOMPARE(disconnect->text(), QStringLiteral("DISCONNECT"));
    QVERIFY(disconnect->isEnabled());
    QCOMPARE(compact->text(), QStringLiteral("MINI-MODE"));
    for (auto* button : {reconnect, disconnect, compact})
        QVERIFY(button->styleSheet().isEmpty());
}

void TestMainWindow::failed_attempt_shows_reason_data() {
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QString>("host_text");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("key_name");
    QTest::newRow("missing key") << true << QStringLiteral("TERMINAL: 127.0.0.1")
                                 << QStringLiteral("KEY NOT FOUND: ") << "no_such_key";
    // Longer than the header is wide: it wraps, and the window keeps its width.
    QTest::newRow("long reason") << true << QStringLiteral("TERMINAL: 127.0.0.1")
                                 << QStringLiteral("KEY NOT FOUND: ")
                                 << QStringLiteral("a long folder name/").repeated(8) +
                                        QStringLiteral("key");
    // What a hand-edited file that is no object gives.
    QTest::newRow("nothing configured")
        << false << QStringLiteral("TERMINAL: ") << QStringLiteral("MISSING CONNECTION DETAILS.")
        << QString();
}

void TestMainWindow::failed_attempt_shows_reason() {
    QFETCH(bool, configured);
    QFETCH(QString, host_text);
    QFETCH(QString, reason);
    QFETCH(QString, key_name);
    Fixture fixture;
    fixture.key_name = key_name;
    if (configured)
        reason += fixture.missing_key().toUpper();
    VPSMonitorApp window(configured ? fixture.config() : ConnectionConfig{});
    window.show();
    auto* status = find<QLabel>(window, "status_l");

    QCOMPARE(find<QLabel>(window, "host_l")->text(), host_text);
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("STATION: ") + reason, 5000);
    QCOMPARE(status->styleSheet(), QStringLiteral("color: #F55;"));
    QVERIFY(find<QPushButton>(window, "reconnect_btn")->isEnabled());
    QVERIFY(!find<QPushButton>(window, "disconnect_btn")->isEnabled());
    QCoreApplication::processEvents();
    const int least_width = window.minimumSizeHint().width();
    QVERIFY2(least_width <= 1200, qPrintable(QString::number(least_width)));
    QVERIFY(status->geometry().right() < find<QPushButton>(window, "reconnect_btn")->x());
}

void TestMainWindow::late_result_after_disconnect_is_dropped() {
    Fixture fixture;
    VPSMonitorApp window(fixture.config());
    auto* status = find<QLabel>(window, "status_l");
    auto* reconnect = find<QPushButton>(window, "reconnect_btn");
    auto* disconnect = find<QPushButton>(window, "disconnect_btn");

    QVERIFY(let_result_queue_up(window));
    QTest::mouseClick(disconnect, Qt::LeftButton);
    QVERIFY(!window.worker->isRunning());
    QCOMPARE(status->text(), QStringLiteral("STATION: OFFLINE (USER DISCONNECT)"));
    QCOMPARE(status->styleSheet(), QStringLiteral("color: #888;"));
    QVERIFY(reconnect->isEnabled());
    QVERIFY(!disconnect->isEnabled());

    QTest::qWait(LATE_RESULT_WAIT_MS);
    QCOMPARE(status->text(), QStringLiteral("STATION: OFFLINE (USER DISCONNECT)"));
    QVERIFY(reconnect->isEnabled());

    QTest::mouseClick(reconnect, Qt::LeftButton);
    QCOMPARE(status->text(), QStringLiteral("STATION: RE-ESTABLISHING..."));
    QCOMPARE(status->styleSheet(), QStringLiteral("color: #FFD700;"));
    QVERIFY(!reconnect->isEnabled());
    QVERIFY(disconnect->isEnabled()); // the way out of an attempt that hangs
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QStringLiteral("STATION: KEY NOT FOUND")),
                             5000);
    QCOMPARE(status->styleSheet(), QStringLiteral("color: #F55;"));
    QVERIFY(reconnect->isEnabled());
    QVERIFY(!disconnect->isEnabled());
}

// The first run's failure is still queued when RECONNECT starts a run that fails otherwise;
// the window must show the second run's reason, not the first.
void TestMainWindow::reconnect_does_not_take_old_result() {
    Fixture fixture;
    VPSMonitorApp window(fixture.config());
    auto* status = find<QLabel>(window, "status_l");

    QVERIFY(let_result_queue_up(window));
    QTest::mouseClick(find<QPushButton>(window, "disconnect_btn"), Qt::LeftButton);
    QFile key(fixture.missing_key());
    QVERIFY(key.open(QIODevice::WriteOnly)); // the key is there now, but is no key
    key.close();
    QTest::mouseClick(find<QPushButton>(window, "reconnect_btn"), Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(status->text() != QStringLiteral("STATION: RE-ESTABLISHING..."),
                             15000);
    QTest::qWait(LATE_RESULT_WAIT_MS);
    QVERIFY2(!status->text().contains(QStringLiteral("KEY NOT FOUND")), qPrintable(status->text()));
    QCOMPARE(status->styleSheet(), QStringLiteral("color: #F55;"));
}

void TestMainWindow::window_ends_the_program_data() {
    QTest::addColumn<bool>("by_close");
    QTest::newRow("closing the window without tray") << true;
    QTest::newRow("force_quit") << false;
}

void TestMainWindow::window_ends_the_program() {
    QFETCH(bool, by_close);
    Fixture fixture;
    VPSMonitorApp window(fixture.config());
    window.show();
    QVERIFY(window.worker->isRunning());

    QTimer::singleShot(0, &window, [&window, by_close] {
        if (by_close)
            window.close();
        else
            window.force_quit();
    });
    // Only the application's own loop is fit here: once exit() has been called, every other
    // event loop of the process would return at once.
    QTimer::singleShot(5000, &window, [] { QCoreApplication::exit(1); }); // it failed to end
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(window.worker->isFinished());
    if (by_close)
        QVERIFY(!window.isVisible());
}

// Text from the server or the configuration file that looks like markup shows as it is: the
// labels that can carry it never take it as rich text.
void TestMainWindow::labels_take_text_as_plain() {
    Fixture fixture;
    fixture.key_name = QStringLiteral("<b>key");
    ConnectionConfig config = fixture.config();
    config.host = QStringLiteral("<i>host");
    VPSMonitorApp window(config);
    window.show();
    auto* status = find<QLabel>(window, "status_l");
    QTRY_VERIFY_WITH_TIMEOUT(status->text().endsWith(QStringLiteral("<B>KEY")), 5000);
    QCOMPARE(find<QLabel>(window, "host_l")->text(), QStringLiteral("TERMINAL: <i>host"));

    QList<QLabel*> labels{status, find<QLabel>(window, "host_l"),
                          find<QLabel>(window, "sys_info_l"), find<QLabel>(window, "path_edit")};
    for (const char* card : {"c_cpu", "c_mem", "c_disk", "c_in", "c_out", "c_up"})
        labels += find<QWidget>(window, card)->findChildren<QLabel*>();
    QCOMPARE(labels.size(), 4 + 6 * 3);
    for (const QLabel* label : labels)
        QVERIFY2(label && label->textFormat() == Qt::PlainText,
                 label ? qPrintable(label->objectName()) : "missing");
}

void TestMainWindow::message_boxes_take_text_as_plain_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("question") << 0;
    QTest::newRow("warning question") << 1;
    QTest::newRow("warning") << 2;
    QTest::newRow("information") << 3;
}

// The real boxes, shown and closed: what the storage tab asks holds a name from the server.
void TestMainWindow::message_boxes_take_text_as_plain() {
    QFETCH(int, kind);
    const QString text = QStringLiteral("Destroy '<b>x</b>'?");
    std::optional<Qt::TextFormat> format;
    QString shown;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            closer.stop();
            format = box->textFormat();
            shown = box->text();
            box->reject();
        }
    });
    closer.start(10);
    switch (kind) {
    case 0:
        DialogSeam::question(nullptr, QStringLiteral("Delete"), text);
        break;
    case 1:
        DialogSeam::question(nullptr, QStringLiteral("Delete"), text,
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton,
                             QMessageBox::Warning);
        break;
    case 2:
        DialogSeam::warning(nullptr, QStringLiteral("Delete"), text);
        break;
    default:
        DialogSeam::information(nullptr, QStringLiteral("Delete"), text);
    }
    QCOMPARE(format, std::optional(Qt::PlainText));
    QCOMPARE(shown, text);
}

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
