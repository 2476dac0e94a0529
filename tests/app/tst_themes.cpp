#include "card.h"
#include "colour_contrast.h"
#include "dialog_seam.h"
#include "file_preview_dialog.h"
#include "offline_window.h"
#include "storage_access.h"
#include "themes.h"
#include "vps_monitor_app.h"
#include "when_shown.h"
#include "window_parts.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>
#include <QToolTip>
#include <cmath>
#include <functional>

namespace {

struct Rule {
    QString selector;
    QString body;
};

// The sheet's rules in their order; the order decides which of two matching rules wins.
QList<Rule> rules_of(const QString& sheet) {
    static const QRegularExpression rule(QStringLiteral(R"(([^{}]+)\{([^{}]*)\})"));
    QList<Rule> rules;
    for (const auto& match : rule.globalMatch(sheet))
        rules.append({match.captured(1).trimmed(), match.captured(2).simplified()});
    return rules;
}

qsizetype index_of(const QList<Rule>& rules, const QString& selector) {
    for (qsizetype i = 0; i < rules.size(); ++i)
        if (rules[i].selector == selector)
            return i;
    return -1;
}

QString body_of(const QList<Rule>& rules, const QString& selector) {
    const qsizetype i = index_of(rules, selector);
    return i < 0 ? QStringLiteral("<none>") : rules[i].body;
}

// The theme's card colour laid over its background: what a menu shows, having nothing behind it.
QColor panel(const Theme& theme) {
    static const QRegularExpression rgba(QStringLiteral(R"(rgba\((\d+), (\d+), (\d+), (\d+)\))"));
    const auto m = rgba.match(QString(theme.card));
    const QColor bg(QString(theme.bg));
    const double a = m.captured(4).toInt() / 255.0;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): rounds as the window does; channels are >= 0
    const auto mix = [a](int top, int bottom) { return int(top * a + bottom * (1 - a) + 0.5); };
    return QColor(mix(m.captured(1).toInt(), bg.red()), mix(m.captured(2).toInt(), bg.green()),
                  mix(m.captured(3).toInt(), bg.blue()));
}

bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

// The brightest pixel of an image, by lightness: the text of a button.
int brightest(const QImage& image) {
    int most = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            most = std::max(most, image.pixelColor(x, y).lightness());
    return most;
}

// The offline window in a theme, shown.
struct Window : OfflineWindow {
    explicit Window(const QString& theme) {
        part<QComboBox>(window, "theme_combo")->setCurrentText(theme);
        window.show();
    }
};

// Grabs the first widget `find` returns while `open` runs the modal loop that shows it, then
// closes it.
QImage grab_while_shown(const std::function<QWidget*()>& find, const std::function<void()>& open) {
    QImage shot;
    WhenShown catcher(find, [&shot](QWidget* shown) {
        shot = shown->grab().toImage();
        shown->close();
    });
    open();
    return shot;
}

QWidget* modal() {
    return QApplication::activeModalWidget();
}
QWidget* popup() {
    return QApplication::activePopupWidget();
}

} // namespace

class TestThemes : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void table_in_order();
    void sheet_per_theme_data();
    void sheet_per_theme();
    void compact_sheet_adds_to_the_full_one();
    void disabled_button_looks_disabled_data();
    void disabled_button_looks_disabled();
    void windows_over_the_window_take_the_theme_data();
    void windows_over_the_window_take_the_theme();
    void unknown_name_gives_default_sheet_data();
    void unknown_name_gives_default_sheet();
    void icon_discs_data();
    void icon_discs();
    void selection_and_bar_text_read_data();
    void selection_and_bar_text_read();
};

void TestThemes::table_in_order() {
    QCOMPARE(THEMES.size(), 4u);
    QCOMPARE(QString(THEMES[0].name), QStringLiteral("Vantor Crimson"));
    QCOMPARE(QString(THEMES[1].name), QStringLiteral("Cyber Neon"));
    QCOMPARE(QString(THEMES[2].name), QStringLiteral("Midnight Gold"));
    QCOMPARE(QString(THEMES[3].name), QStringLiteral("Nordic Ice"));
    QCOMPARE(QString(DEFAULT_THEME), QString(THEMES[0].name));
}

void TestThemes::sheet_per_theme_data() {
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(THEMES.size()); ++i)
        QTest::newRow(THEMES[static_cast<size_t>(i)].name.data()) << i;
}

void TestThemes::sheet_per_theme() {
    QFETCH(int, index);
    const Theme& theme = THEMES[static_cast<size_t>(index)];
    const QList<Rule> rules = rules_of(get_stylesheet(theme.name));

    // The rules that carry theme colours, with everything around them as the sheet must hold.
    const QString bg = theme.bg, card = theme.card, accent = theme.accent, text = theme.text,
                  sub = theme.sub, grid = theme.grid, border = theme.border;
    QCOMPARE(body_of(rules, QStringLiteral("QMainWindow")),
             QStringLiteral("background-color: %1; color: %2;").arg(bg, text));
    QCOMPARE(body_of(rules, QStringLiteral("QTabWidget::pane")),
             QStringLiteral("border: 1px solid %1; background: %2; top: -1px; border-radius: 10px;")
                 .arg(border, bg));
    QCOMPARE(body_of(rules, QStringLiteral("QTabBar::tab")),
             QStringLiteral("background: %1; color: %2; padding: 12px 25px; border: 1px solid %3; "
                            "border-bottom: none; border-top-left-radius: 8px; "
                            "border-top-right-radius: 8px; margin-right: 4px; font-weight: bold; "
                            "font-size: 11px;")
                 .arg(card, sub, border));
    QCOMPARE(
        body_of(rules, QStringLiteral("QTabBar::tab:selected")),
        QStringLiteral("background: %1; color: %2; border-top: 3px solid %2;").arg(bg, accent));
    QCOMPARE(body_of(rules, QStringLiteral(".Card")),
             QStringLiteral("background-color: %1; border-radius: 12px; "
                            "border: 1px solid %2; padding: 15px;")
                 .arg(card, border));
    QCOMPARE(body_of(rules, QStringLiteral(".CardValue")),
             QStringLiteral("color: %1; font-size: 26px; font-weight: 800; "
                            "font-family: 'Segoe UI Black', Arial;")
                 .arg(text));
    // The selection is the accent at 0x33 of 0xFF (the accent's text with "33" after it would be
    // read as ARGB: no selection at all in Cyber Neon), under the theme's text.
    const QColor accent_colour = theme_colour(theme.accent);
    QCOMPARE(body_of(rules, QStringLiteral("QTableWidget")),
             QStringLiteral("background-color: transparent; color: %1; gridline-color: %2; "
                            "border: none; selection-background-color: rgba(%3, %4, %5, 51); "
                            "selection-color: %1;")
                 .arg(text, grid)
                 .arg(accent_colour.red())
                 .arg(accent_colour.green())
                 .arg(accent_colour.blue()));
    QCOMPARE(body_of(rules, QStringLiteral("QHeaderView::section")),
             QStringLiteral("background-color: %1; color: %2; padding: 8px; border: 1px solid %3; "
                            "font-weight: bold;")
                 .arg(card, accent, border));
    QCOMPARE(
        body_of(rules, QStringLiteral("QPushButton:hover")),
        QStringLiteral("background-color: %1; color: white; border: 1px solid %1;").arg(accent));

    // Of two rules that match a button, the later wins: a focused or hovered button shows where
    // it is, but one that cannot be pressed looks so whatever else holds.
    const qsizetype plain = index_of(rules, QStringLiteral("QPushButton"));
    const qsizetype hover = index_of(rules, QStringLiteral("QPushButton:hover"));
    const qsizetype disabled = index_of(rules, QStringLiteral("QPushButton:disabled"));
    qsizetype focus = -1;
    for (qsizetype i = 0; i < rules.size(); ++i)
        if (rules[i].selector.contains(QLatin1String("QPushButton:focus")))
            focus = i;
    QVERIFY(plain >= 0 && plain < hover && hover < focus && focus < disabled);

    // Every kind of window that opens over the main one has its theme's colours.
    for (const char* selector : {"QDialog", "QMenu, QComboBox QAbstractItemView", "QToolTip"})
        QVERIFY2(body_of(rules, QString::fromLatin1(selector))
                     .contains(QStringLiteral("color: %1;").arg(text)),
                 selector);
    QVERIFY(body_of(rules, QStringLiteral("QDialog"))
                .contains(QStringLiteral("background-color: %1;").arg(bg)));
    for (const char* selector : {"QMenu, QComboBox QAbstractItemView", "QToolTip"})
        QVERIFY2(body_of(rules, QString::fromLatin1(selector))
                     .contains(QStringLiteral("background-color: %1;").arg(panel(theme).name())),
                 selector);
}

// Mini mode's sheet is the full sheet with rules after it that only make things smaller.
void TestThemes::compact_sheet_adds_to_the_full_one() {
    for (const Theme& theme : THEMES) {
        const QString full = get_stylesheet(theme.name);
        const QString compact = get_stylesheet(theme.name, true);
        QVERIFY(compact.startsWith(full));
        const QList<Rule> added = rules_of(compact.mid(full.size()));
        QStringList selectors;
        for (const Rule& rule : added) {
            selectors << rule.selector;
            QVERIFY2(!rule.body.contains(QLatin1String("color")), qPrintable(rule.body));
        }
        QCOMPARE(selectors,
                 (QStringList{QStringLiteral("QLabel#host_l"), QStringLiteral("QLabel#status_l"),
                              QStringLiteral("QPushButton"), QStringLiteral(".Card"),
                              QStringLiteral(".CardTitle"), QStringLiteral(".CardValue"),
                              QStringLiteral(".CardSub")}));
    }
    QCOMPARE(get_stylesheet(QStringLiteral("no such theme"), true),
             get_stylesheet(QString(DEFAULT_THEME), true));
}

void TestThemes::disabled_button_looks_disabled_data() {
    QTest::addColumn<QString>("theme");
    for (const Theme& theme : THEMES)
        QTest::newRow(theme.name.data()) << QString(theme.name);
}

// DISCONNECT after a failure: it cannot be pressed and must not look as RECONNECT beside it.
// Text and border are dimmed; an enabled button's text is bright.
void TestThemes::disabled_button_looks_disabled() {
    QFETCH(QString, theme);
    QWidget stage;
    stage.setObjectName(QStringLiteral("stage"));
    stage.setStyleSheet(
        get_stylesheet(theme) +
        QStringLiteral("QWidget#stage { background: %1; }").arg(QString(find_theme(theme).bg)));
    auto* layout = new QHBoxLayout(&stage);
    auto* enabled = new QPushButton(QStringLiteral("RECONNECT"));
    auto* disabled = new QPushButton(QStringLiteral("DISCONNECT"));
    enabled->setFocusPolicy(Qt::NoFocus); // the focus frame is another matter
    disabled->setEnabled(false);
    layout->addWidget(enabled);
    layout->addWidget(disabled);
    stage.show();
    QVERIFY(QTest::qWaitForWindowExposed(&stage));

    // Taken from the stage: the disabled button lets the background show through.
    const QImage on = stage.grab(enabled->geometry()).toImage();
    const QImage off = stage.grab(disabled->geometry()).toImage();
    QVERIFY2(brightest(on) >= 200, qPrintable(QString::number(brightest(on))));
    QVERIFY2(brightest(off) <= 120, qPrintable(QString::number(brightest(off))));
    // The border, on the middle of the left edge.
    const QColor on_edge = on.pixelColor(0, on.height() / 2);
    const QColor off_edge = off.pixelColor(0, off.height() / 2);
    QVERIFY2(on_edge != off_edge, qPrintable(on_edge.name()));
}

void TestThemes::windows_over_the_window_take_the_theme_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("kind");
    for (const Theme& theme : THEMES)
        for (const char* kind : {"preview dialog", "message box", "input dialog", "row menu",
                                 "tray menu", "theme list", "tooltip", "nginx list"})
            QTest::newRow((QByteArray(theme.name.data()) + ", " + kind).constData())
                << QString(theme.name) << QString::fromLatin1(kind);
}

// Each window that opens over the main one, shown as the program shows it, has the theme's
// colours where the toolkit's light grey used to be: dialogs the window's background, menus and
// tooltips the cards' colour as a solid one, the nginx list that of the text views beside it.
void TestThemes::windows_over_the_window_take_the_theme() {
    QFETCH(QString, theme);
    QFETCH(QString, kind);
    Window w(theme);
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    const Theme& t = find_theme(theme);
    QImage shot;
    QColor expected = panel(t);
    QPoint probe(2, 2); // inside the border, in the padding or margin

    if (kind == QLatin1String("preview dialog")) {
        FilePreviewDialog dialog(QStringLiteral("notes.txt"), "hello\n", get_stylesheet(theme),
                                 &w.window);
        shot = dialog.grab().toImage();
        expected = QColor(QString(t.bg));
    } else if (kind == QLatin1String("message box")) {
        shot = grab_while_shown(modal, [&] {
            DialogSeam::question(&w.window, QStringLiteral("Delete"),
                                 QStringLiteral("Destroy 'x'?"));
        });
        expected = QColor(QString(t.bg));
    } else if (kind == QLatin1String("input dialog")) {
        shot = grab_while_shown(modal, [&] {
            DialogSeam::get_text(&w.window, QStringLiteral("New Folder"), QStringLiteral("Name:"));
        });
        expected = QColor(QString(t.bg));
    } else if (kind == QLatin1String("row menu")) {
        show_storage(w.window);
        update_table(storage_of(w.window)->table(),
                     {{QStringLiteral("notes.txt"), QStringLiteral("FILE"), QStringLiteral("1 KB"),
                       QStringLiteral("2026-12-15 10:00")}});
        const QPoint row = storage_of(w.window)
                               ->table()
                               ->visualItemRect(storage_of(w.window)->table()->item(0, 0))
                               .center();
        shot = grab_while_shown(popup, [&] { storage_of(w.window)->file_context_menu(row); });
    } else if (kind == QLatin1String("tray menu")) {
        w.window.tray_menu->popup(w.window.mapToGlobal(QPoint(100, 100)));
        QTRY_VERIFY(w.window.tray_menu->isVisible());
        shot = w.window.tray_menu->grab().toImage();
        w.window.tray_menu->close();
    } else if (kind == QLatin1String("theme list")) {
        part<QTabWidget>(w.window, "tabs")
            ->setCurrentWidget(part<QWidget>(w.window, "tab_settings"));
        part<QComboBox>(w.window, "theme_combo")->showPopup();
        QAbstractItemView* list = part<QComboBox>(w.window, "theme_combo")->view();
        QTRY_VERIFY(list->isVisible());
        shot = list->viewport()->grab().toImage();
        // Right of an entry that is not the current one.
        const int other = part<QComboBox>(w.window, "theme_combo")->currentIndex() == 0 ? 1 : 0;
        const QRect entry = list->visualRect(list->model()->index(other, 0));
        probe = QPoint(shot.width() - 20, entry.center().y());
        part<QComboBox>(w.window, "theme_combo")->hidePopup();
    } else if (kind == QLatin1String("tooltip")) {
        QToolTip::showText(w.window.mapToGlobal(QPoint(50, 50)),
                           QStringLiteral("STATION: CONNECTED"),
                           part<QLabel>(w.window, "status_l"));
        QWidget* tip = nullptr;
        QTRY_VERIFY((tip = [] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->inherits("QTipLabel") && top->isVisible())
                    return top;
            return static_cast<QWidget*>(nullptr);
        }()));
        shot = tip->grab().toImage();
        QToolTip::hideText();
    } else {
        part<QTabWidget>(w.window, "tabs")->setCurrentWidget(part<QWidget>(w.window, "tab_nginx"));
        part<QListWidget>(w.window, "nginx_list")
            ->addItems({QStringLiteral("default"), QStringLiteral("example.com")});
        shot = part<QListWidget>(w.window, "nginx_list")->grab().toImage();
        probe = QPoint(shot.width() / 2, shot.height() - 12); // below the entries
        expected = QColor(QStringLiteral("#050505"));
    }
    QVERIFY(!shot.isNull());
    const QColor seen = shot.pixelColor(probe);
    QVERIFY2(near(seen, expected),
             qPrintable(QStringLiteral("%1, expected %2").arg(seen.name(), expected.name())));
    // And the text on it is the light one, not the toolkit's black.
    QVERIFY2(brightest(shot) >= 150, qPrintable(QString::number(brightest(shot))));
}

void TestThemes::unknown_name_gives_default_sheet_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << QString();
    QTest::newRow("lower case") << QStringLiteral("cyber neon");
    QTest::newRow("trailing space") << QStringLiteral("Nordic Ice ");
    QTest::newRow("no such theme") << QStringLiteral("Solarized");
}

void TestThemes::unknown_name_gives_default_sheet() {
    QFETCH(QString, name);
    QCOMPARE(get_stylesheet(name), get_stylesheet(QStringLiteral("Vantor Crimson")));
    QVERIFY(get_stylesheet(name) != get_stylesheet(QStringLiteral("Cyber Neon")));
}

// Where the pixel lies: outside both discs, on the accent ring, or on the white disc.
enum class Disc { Clear, Accent, White };
using DiscProbes = QList<std::pair<QPoint, Disc>>;
Q_DECLARE_METATYPE(Disc)

void TestThemes::icon_discs_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<int>("size");
    QTest::addColumn<DiscProbes>("probes");
    using P = QPoint;
    // 32: accent disc over x 2..30, white disc over x 8..24, both centred on 16.
    QTest::newRow("32") << "Vantor Crimson" << 32
                        << DiscProbes{{P(0, 0), Disc::Clear},    {P(1, 16), Disc::Clear},
                                      {P(30, 16), Disc::Clear},  {P(16, 1), Disc::Clear},
                                      {P(3, 16), Disc::Accent},  {P(28, 16), Disc::Accent},
                                      {P(16, 3), Disc::Accent},  {P(7, 16), Disc::Accent},
                                      {P(24, 16), Disc::Accent}, {P(9, 16), Disc::White},
                                      {P(16, 16), Disc::White},  {P(22, 16), Disc::White}};
    // 33: the accent disc grows to x 2..31, the white disc keeps corner 8 and size 16 (33 / 4
    // and 33 / 2 with the remainder dropped), half a pixel off the accent disc's centre.
    QTest::newRow("33") << "Vantor Crimson" << 33
                        << DiscProbes{{P(1, 16), Disc::Clear},   {P(31, 16), Disc::Clear},
                                      {P(29, 16), Disc::Accent}, {P(3, 16), Disc::Accent},
                                      {P(7, 16), Disc::Accent},  {P(24, 16), Disc::Accent},
                                      {P(16, 24), Disc::Accent}, {P(9, 16), Disc::White},
                                      {P(22, 16), Disc::White},  {P(16, 22), Disc::White}};
    // 64: accent disc over 2..62, white disc over 16..48.
    QTest::newRow("64") << "Vantor Crimson" << 64
                        << DiscProbes{{P(1, 32), Disc::Clear},   {P(62, 32), Disc::Clear},
                                      {P(3, 32), Disc::Accent},  {P(60, 32), Disc::Accent},
                                      {P(15, 32), Disc::Accent}, {P(48, 32), Disc::Accent},
                                      {P(17, 32), Disc::White},  {P(46, 32), Disc::White},
                                      {P(32, 32), Disc::White}};
    QTest::newRow("32, another theme")
        << "Cyber Neon" << 32 << DiscProbes{{P(3, 16), Disc::Accent}, {P(16, 16), Disc::White}};
}

namespace {

// Whether the pixel is what the disc there draws, within what antialiasing changes.
bool disc_is(const QColor& c, Disc disc, const QColor& accent) {
    const QColor expected = disc == Disc::Clear    ? QColor(0, 0, 0, 0)
                            : disc == Disc::Accent ? accent
                                                   : QColor(Qt::white);
    return std::abs(c.alpha() - expected.alpha()) <= 6 &&
           (disc == Disc::Clear || (std::abs(c.red() - expected.red()) <= 6 &&
                                    std::abs(c.green() - expected.green()) <= 6 &&
                                    std::abs(c.blue() - expected.blue()) <= 6));
}

} // namespace

// The icon follows the theme in force. Each probe is a pixel that the disc covers whole, or
// that no disc touches: an off-by-one in a disc's corner or size moves one of them.
void TestThemes::icon_discs() {
    QFETCH(QString, theme);
    QFETCH(int, size);
    QFETCH(DiscProbes, probes);
    OfflineWindow offline;
    VPSMonitorApp& window = offline.window;
    window.current_theme = theme;

    const QIcon icon = window.create_icon(size);
    QVERIFY(icon.availableSizes().contains(QSize(size, size)));
    const QColor accent(QString(find_theme(theme).accent));
    // Drawn for 1x and 2x screens alike: a 2x screen gets twice the pixels, not a blurred copy.
    for (const int scale : {1, 2}) {
        const QImage image = icon.pixmap(QSize(size, size), scale).toImage();
        QCOMPARE(image.size(), QSize(size, size) * scale);
        for (const auto& [point, disc] : probes)
            QVERIFY2(disc_is(image.pixelColor(point * scale), disc, accent),
                     qPrintable(QStringLiteral("pixel (%1, %2) at %3x is %4")
                                    .arg(point.x())
                                    .arg(point.y())
                                    .arg(scale)
                                    .arg(image.pixelColor(point * scale).name(QColor::HexArgb))));
    }
}

namespace {

// The most any pixel of the area stands out from the colour (the strokes of a text on it).
double strongest_contrast(const QImage& image, const QRect& area, const QColor& ground) {
    double most = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            most = std::max(most, contrast(image.pixelColor(x, y), ground));
    return most;
}

} // namespace

void TestThemes::selection_and_bar_text_read_data() {
    QTest::addColumn<QString>("theme");
    for (const Theme& theme : THEMES)
        QTest::newRow(theme.name.data()) << QString(theme.name);
}

// In every theme a selected row stands out from the others, its text reads on it at 4.5:1 or
// more, and so does a card bar's percentage, over the accent of the fill and over the track.
void TestThemes::selection_and_bar_text_read() {
    QFETCH(QString, theme);
    OfflineWindow offline;
    VPSMonitorApp& window = offline.window;
    part<QComboBox>(window, "theme_combo")->setCurrentText(theme);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(part<QPushButton>(window, "reconnect_btn")->isEnabled());

    QTableWidget* table = part<QTableWidget>(window, "docker_t");
    update_table(table, {{QStringLiteral("web"), QStringLiteral("x")},
                         {QStringLiteral("db"), QStringLiteral("x")}});
    table->selectRow(0);
    part<Card>(window, "c_cpu")->update(QStringLiteral("100.0%"), QString(), 100);
    part<Card>(window, "c_mem")->update(QStringLiteral("0.0%"), QString(), 0);
    QApplication::processEvents();

    // The table is transparent: the window under it is part of what the user sees.
    const QImage shown = window.grab().toImage();
    const QRect cell = table->visualItemRect(table->item(0, 1));
    // A point of each row with no text on it: the right end of its last cell.
    const QPoint blank =
        table->viewport()->mapTo(&window, QPoint(cell.right() - 4, cell.center().y()));
    const QColor selected = shown.pixelColor(blank);
    const QColor plain = shown.pixelColor(blank + QPoint(0, cell.height()));
    const QString colours = selected.name() + QStringLiteral(" over ") + plain.name();
    QVERIFY2(contrast(selected, plain) >= 1.3, qPrintable(colours));
    QVERIFY2(contrast(theme_colour(find_theme(theme).text), selected) >= 4.5, qPrintable(colours));

    for (Card* card : {part<Card>(window, "c_cpu"), part<Card>(window, "c_mem")}) {
        const QImage bar = card->progress->grab().toImage();
        // The text stands at the bar's right end; the ground is what lies at its left end.
        const QColor ground = bar.pixelColor(1, bar.height() / 2);
        const QRect text_area(bar.width() - 40, 0, 40, bar.height());
        QVERIFY2(strongest_contrast(bar, text_area, ground) >= 4.5,
                 qPrintable(card->objectName() + QStringLiteral(": ") +
                            QString::number(strongest_contrast(bar, text_area, ground))));
    }
}

QTEST_MAIN(TestThemes)
#include "tst_themes.moc"
