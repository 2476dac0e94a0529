#include "themes.h"

#include <QRegularExpression>
#include <QTest>

class TestThemes : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void table_in_order();
    void sheet_per_theme_data();
    void sheet_per_theme();
    void unknown_name_gives_default_sheet_data();
    void unknown_name_gives_default_sheet();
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

QTEST_GUILESS_MAIN(TestThemes)
#include "tst_themes.moc"
