/*
 * Drives the main window's settings controls, tray menu, mini mode and shell page as a user would,
 * with no server behind them, and compares what the window then shows. Each test builds its own
 * window, sends it key presses, clicks or direct calls such as update_ui(), and reads back
 * widgets, style sheets, icon pixels and the worker's interval. Combo boxes are worked through
 * choose() and choose_current_again(), which send real key events so that the window's own
 * handlers run. Tests that depend on the connection status first wait for the opening attempt to
 * fail, because its result changes both the header text and the buttons.
 */
#include "card.h"
#include "chart_widget.h"
#include "elided_label.h"
#include "offline_window.h"
#include "shell_page.h"
#include "themes.h"
#include "vps_monitor_app.h"
#include "window_parts.h"
#include "worker.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

using Fixture = OfflineWindow;

// Gives null when no child has this name and type, so callers that are not sure of the widget
// check the pointer before using it.
template <typename T> T* find(QObject& parent, const char* name) {
    return parent.findChild<T*>(QString::fromLatin1(name));
}

// Chooses the entry as a user does from the keyboard, stepping from the current one.
void choose(QComboBox* combo, const QString& text) {
    // findText() gives -1 for an entry that is not there. The check then leaves only this helper;
    // the calling test runs on, already marked as failed.
    const int index = combo->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    // Each key press moves one entry, so the entries in between become current too and their
    // handlers run: from "1s" to "5s" the combo passes "2s". Callers can therefore rely only on
    // the final state. If the entry is already current, no key is sent and nothing is signalled.
    while (combo->currentIndex() < index)
        QTest::keyClick(combo, Qt::Key_Down);
    while (combo->currentIndex() > index)
        QTest::keyClick(combo, Qt::Key_Up);
    QCOMPARE(combo->currentText(), text);
}

// Opens the list and takes the entry that is already current.
void choose_current_again(QComboBox* combo) {
    // Return in the open list activates the current entry without changing the index. This tells a
    // handler that follows index changes from one that follows every activation, which choose()
    // cannot do because it sends no key in that case.
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    QTRY_VERIFY(list->isVisible());
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!list->isVisible());
}

// The colour of the disc around the white centre of a 32-pixel program icon.
QColor ring_colour(const QIcon& icon) {
    // The point is on the middle row, 11 pixels left of the centre, so it hits the disc and not
    // the white middle. A null icon gives an invalid colour, which matches no theme colour.
    return icon.pixmap(32, 32).toImage().pixelColor(5, 16);
}

} // namespace

// Qt Test runs the private slots in the order of declaration. A slot ending in _data is not a test
// but fills the rows for the slot with the same stem, so the two names must change together.
class TestSettingsTab : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void pages_and_tray_at_start();
    void refresh_rate_data();
    void refresh_rate();
    void theme_data();
    void theme();
    void mini_mode_both_ways();
    void mini_mode_fits_data();
    void mini_mode_fits();
    void return_without_connection_keeps_text();
    void shell_view_keeps_a_bounded_scrollback();
};

void TestSettingsTab::pages_and_tray_at_start() {
    Fixture f;
    auto* interval = find<QComboBox>(f.window, "interval_combo");
    auto* theme = find<QComboBox>(f.window, "theme_combo");
    auto* reboot = find<QPushButton>(f.window, "reboot_btn");
    QVERIFY(interval && theme && reboot);
    QCOMPARE(interval->currentText(), QStringLiteral("1s"));
    QStringList rates;
    for (int i = 0; i < interval->count(); ++i)
        rates.append(interval->itemText(i));
    QCOMPARE(rates,
             (QStringList{QStringLiteral("200ms"), QStringLiteral("500ms"), QStringLiteral("1s"),
                          QStringLiteral("2s"), QStringLiteral("5s")}));
    QStringList themes;
    for (int i = 0; i < theme->count(); ++i)
        themes.append(theme->itemText(i));
    QCOMPARE(themes, (QStringList{QStringLiteral("Vantor Crimson"), QStringLiteral("Cyber Neon"),
                                  QStringLiteral("Midnight Gold"), QStringLiteral("Nordic Ice")}));
    QCOMPARE(theme->currentText(), QStringLiteral("Vantor Crimson"));
    QCOMPARE(reboot->text(), QStringLiteral("EMERGENCY REBOOT SERVER"));
    QCOMPARE(reboot->styleSheet(), QStringLiteral("background: #500; color: white;"));

    // Building the page applied nothing.
    QCOMPARE(f.window.worker->interval.load(), 1000);
    // windowIcon() falls back to the application's icon, so null means that neither has been set.
    // The refresh rate and theme tests rely on this start: an icon found there was put on by the
    // choice they made.
    QVERIFY(f.window.windowIcon().isNull());

    auto* out = find<QPlainTextEdit>(f.window, "terminal_out");
    auto* in = find<QLineEdit>(f.window, "terminal_in");
    QVERIFY(out && in);
    QVERIFY(out->isReadOnly());
    QCOMPARE(in->placeholderText(), QStringLiteral("Enter command..."));

    QSystemTrayIcon* tray = f.window.tray;
    QVERIFY(tray);
    // A tray icon does not take ownership of its context menu. The menu has no parent either, so
    // the window's tray_menu is what keeps it alive.
    QCOMPARE(tray->parent(), &f.window);
    QMenu* menu = tray->contextMenu();
    QVERIFY(menu);
    QCOMPARE(menu, f.window.tray_menu.get());
    QCOMPARE(menu->parent(), nullptr);
    QStringList entries;
    // A separator has no text of its own; the dashes make its position part of the comparison.
    for (const QAction* action : menu->actions())
        entries.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    QCOMPARE(entries, (QStringList{QStringLiteral("CPU: 0%"), QStringLiteral("RAM: 0%"),
                                   QStringLiteral("---"), QStringLiteral("Restore"),
                                   QStringLiteral("Exit")}));
    // The first two entries must be the very actions that update_ui() rewrites, or the menu would
    // go on showing 0%.
    QCOMPARE(menu->actions().at(0), f.window.stat_cpu_act);
    QCOMPARE(menu->actions().at(1), f.window.stat_ram_act);
    QVERIFY(tray->isVisible());
    QCOMPARE(ring_colour(tray->icon()), QColor(QStringLiteral("#E63946")));

    // From the first poll on, the menu tells the figures the cards show.
    StatsSnapshot stats;
    stats.cpu_percent = 45.7;
    stats.mem_percent = 12.5;
    f.window.update_ui(stats);
    QCOMPARE(f.window.stat_cpu_act->text(), QStringLiteral("CPU: 45.7%"));
    QCOMPARE(f.window.stat_ram_act->text(), QStringLiteral("RAM: 12.5%"));
}

// There is no row for "1s": it is current at start, so choose() would send no key and the test
// would see no change.
void TestSettingsTab::refresh_rate_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("pause_ms");
    QTest::newRow("200ms") << "200ms" << 200;
    QTest::newRow("500ms") << "500ms" << 500;
    QTest::newRow("2s") << "2s" << 2000;
    QTest::newRow("5s") << "5s" << 5000;
}

void TestSettingsTab::refresh_rate() {
    QFETCH(QString, entry);
    QFETCH(int, pause_ms);
    Fixture f;
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    // No theme yields this sheet, so it serves as a probe: once it is gone, a theme has been
    // applied, and while it stays, none has.
    const QString marker = QStringLiteral("QMainWindow { background: #123456; }");
    f.window.setStyleSheet(marker);
    choose(find<QComboBox>(f.window, "interval_combo"), entry);

    QCOMPARE(f.window.worker->interval.load(), pause_ms);
    // A rate change applies the theme shown too: the sheet again, and a window icon.
    QCOMPARE(f.window.styleSheet(), get_stylesheet(QStringLiteral("Vantor Crimson")));
    QCOMPARE(ring_colour(f.window.windowIcon()), QColor(QStringLiteral("#E63946")));

    // Choosing the entry that is already current changes nothing.
    f.window.setStyleSheet(marker);
    choose_current_again(find<QComboBox>(f.window, "interval_combo"));
    QCOMPARE(f.window.styleSheet(), marker);
}

void TestSettingsTab::theme_data() {
    QTest::addColumn<QStringList>("choices");
    // The default theme is current at start, so choosing it first would change nothing. The last
    // row reaches it by way of another theme instead.
    for (const Theme& theme : THEMES)
        if (theme.name != DEFAULT_THEME)
            QTest::newRow(theme.name.data()) << QStringList{theme.name};
    QTest::newRow("Nordic Ice and back")
        << QStringList{QStringLiteral("Nordic Ice"), QStringLiteral("Vantor Crimson")};
}

void TestSettingsTab::theme() {
    QFETCH(QStringList, choices);
    Fixture f;
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    for (const QString& name : choices)
        choose(find<QComboBox>(f.window, "theme_combo"), name);
    const Theme& chosen = find_theme(choices.last());

    QCOMPARE(f.window.current_theme, choices.last());
    QCOMPARE(f.window.styleSheet(), get_stylesheet(choices.last()));
    // The link goes one way: a new rate applies the theme again, but a new theme leaves the rate
    // alone.
    QCOMPARE(f.window.worker->interval.load(), 1000);
    // The window is drawn in the new look: here its background in the frame's margin.
    const QImage shot = f.window.grab().toImage();
    // The main layout keeps a margin of 20 pixels, so no child widget covers the point (5, 5).
    QCOMPARE(shot.pixelColor(5, 5), QColor(QString(chosen.bg)));
    QCOMPARE(ring_colour(f.window.windowIcon()), QColor(QString(chosen.accent)));
    // The tray keeps the picture drawn at start.
    QCOMPARE(ring_colour(f.window.tray->icon()), QColor(QStringLiteral("#E63946")));
}

void TestSettingsTab::mini_mode_both_ways() {
    Fixture f;
    VPSMonitorApp& w = f.window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* button = find<QPushButton>(w, "compact_btn");
    // The failed attempt's status first, whose text changes the header's height.
    QTRY_VERIFY_WITH_TIMEOUT(part<QPushButton>(w, "reconnect_btn")->isEnabled(), 10000);
    const QList<QWidget*> full_only{static_cast<QWidget*>(part<QTabWidget>(w, "tabs")),
                                    part<QWidget>(w, "bottom_info"), part<Card>(w, "c_in"),
                                    part<Card>(w, "c_out"), part<Card>(w, "c_up")};
    const QList<QWidget*> always{static_cast<QWidget*>(part<QLabel>(w, "host_l")),
                                 part<QLabel>(w, "status_l"),
                                 button,
                                 part<Card>(w, "c_cpu"),
                                 part<Card>(w, "c_mem"),
                                 part<Card>(w, "c_disk")};

    // Records the visible widgets in child order, in window coordinates. Two equal lists thus mean
    // that the same widgets show at the same places and sizes; a widget that stayed hidden would
    // shorten the list. Pages of tabs that are not in front are not visible and are left out.
    const auto layout_of = [&w] {
        QList<QRect> places;
        for (QWidget* part : w.findChildren<QWidget*>())
            if (part->isVisible())
                places << QRect(part->mapTo(&w, QPoint(0, 0)), part->size());
        return places;
    };
    QApplication::processEvents(); // the layout of the new status text
    const QList<QRect> full_layout = layout_of();

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(w.compact_mode);
    QCOMPARE(w.styleSheet(), get_stylesheet(w.current_theme, true));
    for (QWidget* part : full_only)
        QVERIFY2(!part->isVisible(), qPrintable(part->objectName()));
    for (QWidget* part : always)
        QVERIFY2(part->isVisible(), qPrintable(part->objectName()));
    // Equal minimum and maximum sizes keep the user from resizing the mini window.
    QCOMPARE(w.minimumSize(), QSize(450, 280));
    QCOMPARE(w.maximumSize(), QSize(450, 280));
    QCOMPARE(w.size(), QSize(450, 280));
    QCOMPARE(button->text(), QStringLiteral("RESTORE"));

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!w.compact_mode);
    for (QWidget* part : full_only + always)
        QVERIFY2(part->isVisible(), qPrintable(part->objectName()));
    // Both limits have to be lifted again. QWIDGETSIZE_MAX is Qt's value for no upper limit; with
    // the mini maximum left in place the window could not grow back.
    QCOMPARE(w.minimumSize(), QSize(1200, 900));
    QCOMPARE(w.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    QCOMPARE(w.size(), QSize(1200, 900));
    QCOMPARE(button->text(), QStringLiteral("MINI-MODE"));
    // Everything back where it was, in the full sheet.
    QCOMPARE(w.styleSheet(), get_stylesheet(w.current_theme));
    QApplication::processEvents();
    QCOMPARE(layout_of(), full_layout);
}

void TestSettingsTab::mini_mode_fits_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("lost"); // the reason of a lost connection, or empty
    QTest::addColumn<QString>("theme");
    QTest::newRow("failed attempt") << "127.0.0.1"
                                    << ""
                                    << "Vantor Crimson";
    QTest::newRow("lost connection")
        << "203.0.113.77"
        << "Connection lost: the server closed the connection (socket error: connection reset "
           "by peer) while the poll was reading its output"
        << "Vantor Crimson";
    // With 15 characters this is the longest dotted IPv4 address and lies exactly on the limit of
    // host.size() > 15 checked at the end of the test, so it must show whole. The 47-character
    // name in the next row is past the limit and must be shortened.
    QTest::newRow("lost connection, Nordic Ice") << "255.255.255.255"
                                                 << "Connection lost: timed out after 30 s"
                                                 << "Nordic Ice";
    QTest::newRow("long host name") << "build-server-07.eu-central.internal.example.com"
                                    << ""
                                    << "Midnight Gold";
}

// At 450 x 280 everything that shows fits: the header on its lines, the three cards whole with
// their chart, values, titles and buttons never cut. The status line keeps to one line and shows
// the rest as a tooltip; a host name too long for the line does the same.
void TestSettingsTab::mini_mode_fits() {
    QFETCH(QString, host);
    QFETCH(QString, lost);
    QFETCH(QString, theme);
    // Declared before the window so that it is destroyed after it. The key file is never created,
    // which makes the attempt fail without a server.
    QTemporaryDir dir;
    VPSMonitorApp w({host, QStringLiteral("root"), dir.filePath(QStringLiteral("no_key")), 1});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The real attempt has to be over before on_connection_lost() is called, or its late result
    // could replace the status text under test.
    QTRY_VERIFY_WITH_TIMEOUT(part<QPushButton>(w, "reconnect_btn")->isEnabled(), 10000);
    choose(part<QComboBox>(w, "theme_combo"), theme);
    if (!lost.isEmpty())
        w.on_connection_lost(lost);
    // The widest readings the three cards can show.
    StatsSnapshot widest;
    widest.cpu_percent = 100;
    widest.cpu_wa = QStringLiteral("100.0");
    widest.mem_percent = 100;
    widest.mem_used = 131072;
    widest.mem_total = 131072;
    widest.disk_percent = 100;
    widest.disk_used = QStringLiteral("1024G");
    widest.disk_total = QStringLiteral("1024G");
    // The readings go in before the switch, so mini mode has to lay out the cards with their
    // longest texts.
    for (int i = 0; i < 10; ++i)
        w.update_ui(widest);
    QTest::mouseClick(part<QPushButton>(w, "compact_btn"), Qt::LeftButton);
    QCOMPARE(w.size(), QSize(450, 280));
    QApplication::processEvents();

    // The window is fixed at 450 x 280 and cannot grow to suit its contents. A larger minimum
    // would mean that the layout has to squeeze or cut something.
    const QSize least = w.centralWidget()->minimumSizeHint();
    QVERIFY2(least.width() <= 450 && least.height() <= 280,
             qPrintable(QStringLiteral("%1 x %2").arg(least.width()).arg(least.height())));
    const QRect inside = w.centralWidget()->rect();
    // Card labels and header widgets have different parents, so their own positions cannot be
    // compared. This brings them into the coordinates of the central widget.
    const auto placed = [&w](QWidget* part) {
        return QRect(part->mapTo(w.centralWidget(), QPoint(0, 0)), part->size());
    };
    QList<QWidget*> shown{part<QLabel>(w, "host_l"), part<QLabel>(w, "status_l"),
                          part<QPushButton>(w, "reconnect_btn"),
                          part<QPushButton>(w, "disconnect_btn"),
                          part<QPushButton>(w, "compact_btn")};
    for (Card* card : {part<Card>(w, "c_cpu"), part<Card>(w, "c_mem"), part<Card>(w, "c_disk")}) {
        shown << card;
        const QList<QWidget*> parts{card->title_label, card->value_label, card->sub_label,
                                    card->progress};
        // Top to bottom without overlap, the chart last and of some height.
        int below = placed(card).top();
        // A card may have no chart; the list then ends with the progress bar.
        for (QWidget* part :
             parts + (card->chart ? QList<QWidget*>{card->chart} : QList<QWidget*>{})) {
            QVERIFY2(placed(part).top() >= below, qPrintable(part->objectName()));
            // QRect::bottom() is the last row inside the rectangle, so the next free row is one
            // further: a part at 40 with height 20 ends at 59, and the next may start at 60.
            below = placed(part).bottom() + 1;
            QVERIFY2(placed(card).contains(placed(part)), qPrintable(part->objectName()));
        }
        if (card->chart)
            QVERIFY(card->chart->height() >= 20);
        for (QLabel* label : {card->title_label, card->value_label, card->sub_label})
            QVERIFY2(!qobject_cast<ElidedLabel*>(label)->elided(), qPrintable(label->text()));
    }
    for (QWidget* part : shown)
        QVERIFY2(inside.contains(placed(part)), qPrintable(part->objectName()));
    // A push button does not shorten its text, so one narrower than its size hint would show it
    // cut.
    for (QPushButton* button :
         {part<QPushButton>(w, "reconnect_btn"), part<QPushButton>(w, "disconnect_btn"),
          part<QPushButton>(w, "compact_btn")})
        QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->text()));
    // Lying inside the window does not rule out overlap, so the status line is also checked to end
    // above the cards.
    QVERIFY(placed(part<QLabel>(w, "status_l")).bottom() < placed(part<Card>(w, "c_cpu")).top());

    // One line each; what does not fit is in the tooltip.
    for (auto* label : {qobject_cast<ElidedLabel*>(part<QLabel>(w, "host_l")),
                        qobject_cast<ElidedLabel*>(part<QLabel>(w, "status_l"))}) {
        // The 2 pixels allow for rounding, not for a second line: with a font height of 16, one
        // line may take 18 and two would need 32.
        QVERIFY(label->height() <= label->fontMetrics().height() + 2);
        // The label settles its tooltip when the help event arrives, so one is sent by hand.
        // sendEvent() returns only after it is handled, and toolTip() can be read at once. text()
        // keeps the full string even when the label draws a shortened one.
        QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(label, &hover);
        QCOMPARE(label->toolTip(), label->elided() ? label->text() : QString());
    }
    // A host name of up to a full IPv4 address shows whole; the status shows its start.
    QCOMPARE(qobject_cast<ElidedLabel*>(part<QLabel>(w, "host_l"))->elided(), host.size() > 15);
    // shown_text() is what is drawn, so the prefix proves that the shortening spares the start of
    // the status.
    QVERIFY(qobject_cast<ElidedLabel*>(part<QLabel>(w, "status_l"))
                ->shown_text()
                .startsWith(QStringLiteral("STATION: ")));
}

void TestSettingsTab::return_without_connection_keeps_text() {
    Fixture f;
    f.window.show();
    // The status begins with "STATUS: " until the attempt has ended, so this prefix marks its
    // result whatever the reason.
    QTRY_VERIFY_WITH_TIMEOUT(
        part<QLabel>(f.window, "status_l")->text().startsWith(QStringLiteral("STATION: ")), 10000);
    auto* in = find<QLineEdit>(f.window, "terminal_in");
    part<QTabWidget>(f.window, "tabs")->setCurrentWidget(part<QWidget>(f.window, "tab_term"));
    QTest::keyClicks(in, QStringLiteral("uptime"));
    QTest::keyClick(in, Qt::Key_Return);
    QCOMPARE(in->text(), QStringLiteral("uptime"));
    const auto* shell = part<ShellPage>(f.window, "tab_term");
    // Neither bringing the tab to the front nor pressing Return may have started a shell while
    // there is no connection.
    QVERIFY(!shell->channel());
    QVERIFY(!shell->reader());
}

// A shell that prints without end fills a terminal's scroll-back, not the program's memory.
void TestSettingsTab::shell_view_keeps_a_bounded_scrollback() {
    Fixture f;
    auto* shell = part<ShellPage>(f.window, "tab_term");
    QPlainTextEdit* out = shell->output();
    for (int chunk = 0; chunk < 30; ++chunk) {
        QString lines;
        for (int i = 0; i < 1000; ++i)
            lines += QStringLiteral("line %1\n").arg(chunk * 1000 + i);
        shell->append_output(lines);
    }
    QCOMPARE(out->blockCount(), 10000);
    QVERIFY(out->toPlainText().endsWith(QStringLiteral("line 29999\n")));
    QVERIFY(!out->toPlainText().contains(QStringLiteral("line 19999\n")));

    // A line without end, in pieces: wrapped as a terminal wraps it, nothing lost.
    const QString endless(100000, QLatin1Char('x'));
    for (int i = 0; i < 10; ++i)
        shell->append_output(endless.mid(i * 10000, 10000));
    // At 4096 characters a line, 24 lines hold only 98304, so 100000 need 25, the last with 1696.
    // The first piece starts in the empty last block, and each later piece must go on in the line
    // before it: if each began a new line, the ten would take 30 lines and these last 25 would
    // miss some characters.
    const QStringList tail = out->toPlainText().split(QLatin1Char('\n')).mid(10000 - 25);
    QCOMPARE(tail.join(QString()).count(QLatin1Char('x')), 100000);
    for (const QString& line : tail)
        QVERIFY(line.size() <= 4096);
}

// The test class is declared in this source file, so the code moc generates for it is included
// below, after the class is complete.
QTEST_MAIN(TestSettingsTab)
#include "tst_settings_tab.moc"
