#include "themes.h"
#include "vps_monitor_app.h"

#include <QIcon>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestThemes : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void table_in_order();
    void sheet_per_theme_data();
    void sheet_per_theme();
    void unknown_name_gives_default_sheet_data();
    void unknown_name_gives_default_sheet();
    void icon_discs_data();
    void icon_discs();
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
        QTest::newRow(THEMES[i].name.data()) << i;
}

void TestThemes::sheet_per_theme() {
    QFETCH(int, index);
    const Theme& theme = THEMES[index];
    const QString sheet = get_stylesheet(theme.name);

    QCOMPARE(sheet.count(theme.accent), 7);
    QCOMPARE(sheet.count(theme.accent + QLatin1String("33")), 1);

    // Twenty rules in their order; the order decides which of two matching rules wins.
    static const QRegularExpression rule(QStringLiteral(R"(([^{}]+)\{([^{}]*)\})"));
    QStringList selectors;
    QStringList bodies;
    for (const auto& match : rule.globalMatch(sheet)) {
        selectors << match.captured(1).trimmed();
        bodies << match.captured(2).simplified();
    }
    const QStringList expected_selectors{
        "QMainWindow",
        "QTabWidget::pane",
        "QTabBar::tab",
        "QTabBar::tab:selected",
        ".Card",
        ".CardTitle",
        ".CardValue",
        ".CardSub",
        "QProgressBar",
        "QProgressBar::chunk",
        "QTableWidget",
        "QHeaderView::section",
        "QPlainTextEdit, QTextEdit",
        "QLineEdit",
        "QPushButton",
        "QPushButton:hover",
        "QComboBox",
        "QScrollBar:vertical",
        "QScrollBar::handle:vertical",
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"};
    QCOMPARE(selectors, expected_selectors);

    // The rules that carry theme colours, with everything around them as the sheet must hold.
    const QString bg = theme.bg, card = theme.card, accent = theme.accent, text = theme.text,
                  sub = theme.sub, grid = theme.grid, border = theme.border;
    QCOMPARE(bodies[0], QStringLiteral("background-color: %1; color: %2;").arg(bg, text));
    QCOMPARE(bodies[1],
             QStringLiteral("border: 1px solid %1; background: %2; top: -1px; border-radius: 10px;")
                 .arg(border, bg));
    QCOMPARE(bodies[2],
             QStringLiteral("background: %1; color: %2; padding: 12px 25px; border: 1px solid %3; "
                            "border-bottom: none; border-top-left-radius: 8px; "
                            "border-top-right-radius: 8px; margin-right: 4px; font-weight: bold; "
                            "font-size: 11px;")
                 .arg(card, sub, border));
    QCOMPARE(
        bodies[3],
        QStringLiteral("background: %1; color: %2; border-top: 3px solid %2;").arg(bg, accent));
    QCOMPARE(bodies[4], QStringLiteral("background-color: %1; border-radius: 12px; border: 1px "
                                       "solid %2; padding: 15px;")
                            .arg(card, border));
    QCOMPARE(bodies[6], QStringLiteral("color: %1; font-size: 26px; font-weight: 800; "
                                       "font-family: 'Segoe UI Black', Arial;")
                            .arg(text));
    QCOMPARE(bodies[10], QStringLiteral("background-color: transparent; color: %1; "
                                        "gridline-color: %2; border: none; "
                                        "selection-background-color: %3;")
                             .arg(text, grid, accent + QLatin1String("33")));
    QCOMPARE(bodies[11], QStringLiteral("background-color: %1; color: %2; padding: 8px; "
                                        "border: 1px solid %3; font-weight: bold;")
                             .arg(card, accent, border));
    QCOMPARE(
        bodies[15],
        QStringLiteral("background-color: %1; color: white; border: 1px solid %1;").arg(accent));
    QCOMPARE(bodies[17], QStringLiteral("border: none; background: #080808; width: 10px; margin: "
                                        "0px;"));
    QCOMPARE(bodies[19], QStringLiteral("height: 0px;"));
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

// The icon follows the theme in force. Each probe is a pixel that the disc covers whole, or
// that no disc touches: an off-by-one in a disc's corner or size moves one of them.
void TestThemes::icon_discs() {
    QFETCH(QString, theme);
    QFETCH(int, size);
    QFETCH(DiscProbes, probes);
    QTemporaryDir dir;
    VPSMonitorApp window(ConnectionConfig{QStringLiteral("127.0.0.1"), QStringLiteral("root"),
                                          dir.filePath(QStringLiteral("no_such_key")), 1});
    window.current_theme = theme;

    const QIcon icon = window.create_icon(size);
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(size, size)});
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    const QColor accent(QString(find_theme(theme).accent));
    for (const auto& [point, disc] : probes) {
        const QColor c = image.pixelColor(point);
        const QColor expected = disc == Disc::Clear    ? QColor(0, 0, 0, 0)
                                : disc == Disc::Accent ? accent
                                                       : QColor(Qt::white);
        const bool near = std::abs(c.alpha() - expected.alpha()) <= 6 &&
                          (disc == Disc::Clear || (std::abs(c.red() - expected.red()) <= 6 &&
                                                   std::abs(c.green() - expected.green()) <= 6 &&
                                                   std::abs(c.blue() - expected.blue()) <= 6));
        QVERIFY2(near,
                 qPrintable(QStringLiteral("pixel (%1, %2) is %3, expected %4")
                                .arg(point.x())
                                .arg(point.y())
                                .arg(c.name(QColor::HexArgb), expected.name(QColor::HexArgb))));
    }
}

QTEST_MAIN(TestThemes)
#include "tst_themes.moc"
