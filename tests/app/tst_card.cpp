#include "card.h"
#include "chart_widget.h"
#include "elided_label.h"
#include "themes.h"

#include <QAccessible>
#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

namespace {

// What a pixel of a rendered chart shows. The chart is grabbed over a black background, so the
// red channel tells its ink apart: the fill is the chart colour at alpha 40 (red 230 * 40 / 255,
// about 36), the line the colour itself. Antialiased edges leave traces in between, which count
// as neither.
enum class Ink { Nothing, Fill, Line, Edge };

Ink ink_at(const QImage& image, QPoint point) {
    const int red = image.pixelColor(point).red();
    if (red < 8)
        return Ink::Nothing;
    if (red >= 28 && red <= 44)
        return Ink::Fill;
    if (red >= 200)
        return Ink::Line;
    return Ink::Edge;
}

int max_red(const QImage& image) {
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            red = std::max(red, image.pixelColor(x, y).red());
    return red;
}

// The chart as it draws itself over a black window background.
QImage render_chart(const QList<double>& values, QSize size) {
    QWidget parent;
    QPalette black;
    black.setColor(QPalette::Window, Qt::black);
    parent.setPalette(black);
    auto* chart = new ChartWidget(QStringLiteral("#E63946"), &parent);
    chart->resize(size);
    for (double value : values)
        chart->update_data(value);
    return chart->grab().toImage();
}

using Probe = std::pair<QPoint, Ink>;

// A reading as both kinds of card below show it.
struct Reading {
    QString value = QStringLiteral("45.7%");
    QString sub = QStringLiteral("I/O WAIT: 0.3%");
    int bar = 45;
    QList<double> trend{10, 80, 30, 45, 60, 20, 45};
};

// The card as it was drawn up to now, built as Card built it: the same parts, with the drop
// shadow as the frame's graphics effect. The reference the cheaper backdrop must match.
QFrame* effect_card(const QString& title, bool with_chart, const Reading& reading,
                    QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setProperty("class", QStringLiteral("Card"));
    auto* layout = new QVBoxLayout(card);
    const auto label = [layout](const QString& text, const char* style_class) {
        auto* part = new QLabel(text);
        part->setTextFormat(Qt::PlainText);
        part->setProperty("class", QLatin1String(style_class));
        layout->addWidget(part);
    };
    label(title, "CardTitle");
    label(reading.value, "CardValue");
    label(reading.sub, "CardSub");
    auto* bar = new QProgressBar;
    bar->setValue(reading.bar);
    layout->addWidget(bar);
    if (with_chart) {
        auto* chart = new ChartWidget;
        for (double value : reading.trend)
            chart->update_data(value);
        layout->addWidget(chart);
    }
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(15);
    shadow->setColor(QColor(0, 0, 0, 150));
    shadow->setOffset(0, 4);
    card->setGraphicsEffect(shadow);
    return card;
}

Card* new_card(const QString& title, bool with_chart, const Reading& reading, QWidget* parent) {
    auto* card = new Card(title, parent, with_chart);
    card->update(reading.value, reading.sub, reading.bar);
    if (card->chart)
        card->chart->data = reading.trend; // as the reference chart has it, without the bar value
    return card;
}

// A window-coloured area with the theme's sheet, holding one card with room for its shadow.
struct Stage {
    QWidget area;
    explicit Stage(const QString& theme) {
        area.setObjectName(QStringLiteral("stage"));
        area.setStyleSheet(
            get_stylesheet(theme) +
            QStringLiteral("QWidget#stage { background: %1; }").arg(QString(find_theme(theme).bg)));
        area.resize(420, 260);
    }
};

// The largest difference in any channel of any pixel, and where it is.
struct Difference {
    int largest = 0;
    QPoint at;
};

Difference compare(const QImage& a, const QImage& b) {
    Difference d;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            const int most = std::max({std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                                       std::abs(p.blue() - q.blue())});
            if (most > d.largest)
                d = {most, QPoint(x, y)};
        }
    return d;
}

} // namespace

Q_DECLARE_METATYPE(Ink)

class TestCard : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void chart_drawing_data();
    void chart_drawing();
    void chart_keeps_last_sixty();
    void card_parts();
    void card_update_data();
    void card_update();
    void backdrop_looks_like_the_effect_data();
    void backdrop_looks_like_the_effect();
    void backdrop_follows_the_card();
    void long_texts_keep_one_line_data();
    void long_texts_keep_one_line();
    void accessible_name_and_description();
};

void TestCard::chart_drawing_data() {
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("line_drawn");
    QTest::addColumn<QList<Probe>>("probes");
    const QSize size(100, 60);
    using P = QPoint;

    QTest::newRow("no values: nothing") << QList<double>{} << size << false << QList<Probe>{};
    // One value: no line, the fill is the triangle (0, 30), (100, 60), (0, 60).
    QTest::newRow("one value: triangle")
        << QList<double>{50} << size << false
        << QList<Probe>{{P(5, 55), Ink::Fill},     {P(50, 50), Ink::Fill},
                        {P(50, 40), Ink::Nothing}, {P(95, 35), Ink::Nothing},
                        {P(5, 5), Ink::Nothing},   {P(2, 31), Ink::Fill}};
    // 50 % of 60 pixels: y = 30; the 2-pixel pen covers rows 29 and 30, the fill starts below.
    QTest::newRow("flat line") << QList<double>{50, 50, 50} << size << true
                               << QList<Probe>{{P(50, 28), Ink::Nothing}, {P(50, 29), Ink::Line},
                                               {P(50, 30), Ink::Line},    {P(50, 31), Ink::Fill},
                                               {P(99, 59), Ink::Fill},    {P(0, 59), Ink::Fill}};
    // y = 60 - 30.3 = 29.7, truncated to 29: rows 28 and 29 carry the line, row 30 only fill.
    QTest::newRow("height truncated") << QList<double>{50.5, 50.5} << size << true
                                      << QList<Probe>{{P(50, 27), Ink::Nothing},
                                                      {P(50, 28), Ink::Line},
                                                      {P(50, 29), Ink::Line},
                                                      {P(50, 30), Ink::Fill}};
    QTest::newRow("100 on the top edge")
        << QList<double>{100, 100} << size << true
        << QList<Probe>{{P(50, 0), Ink::Line}, {P(50, 1), Ink::Fill}, {P(50, 59), Ink::Fill}};
    QTest::newRow("0 on the bottom edge")
        << QList<double>{0, 0} << size << true
        << QList<Probe>{{P(50, 58), Ink::Nothing}, {P(50, 59), Ink::Line}};
    // Not clamped to 100: the line is 30 pixels above the top, only its fill shows.
    QTest::newRow("150 above the top")
        << QList<double>{150, 150} << size << false
        << QList<Probe>{{P(50, 0), Ink::Fill}, {P(0, 0), Ink::Fill}, {P(99, 59), Ink::Fill}};
    // Not clamped to 0: line and fill lie below the bottom edge.
    QTest::newRow("-50 below the bottom")
        << QList<double>{-50, -50} << size << false
        << QList<Probe>{{P(50, 59), Ink::Nothing}, {P(0, 59), Ink::Nothing}};
    // Width 15 with 12 values: the step 15/11 times 11 falls short of 15, and truncation puts
    // the newest point at x = 14. The fill's right side then leans from (14, 0) to (15, 60),
    // so the top of the last column stays almost empty.
    QTest::newRow("newest point one pixel short")
        << QList<double>(12, 100.0) << QSize(15, 60) << true
        << QList<Probe>{{P(14, 3), Ink::Nothing}, {P(13, 3), Ink::Fill}, {P(13, 0), Ink::Line}};
}

void TestCard::chart_drawing() {
    QFETCH(QList<double>, values);
    QFETCH(QSize, size);
    QFETCH(bool, line_drawn);
    QFETCH(QList<Probe>, probes);

    const QImage image = render_chart(values, size);
    QCOMPARE(image.size(), size);
    if (values.isEmpty())
        QCOMPARE(max_red(image), 0);
    else
        QCOMPARE(max_red(image) >= 200, line_drawn);
    for (const auto& [point, ink] : probes) {
        const QColor c = image.pixelColor(point);
        QVERIFY2(ink_at(image, point) == ink, qPrintable(QStringLiteral("pixel (%1, %2) is %3")
                                                             .arg(point.x())
                                                             .arg(point.y())
                                                             .arg(c.name())));
        // Line and fill are the chart colour #E63946 in its strength: the same hue.
        if (ink == Ink::Line)
            QVERIFY(std::abs(c.green() - 0x39) <= 4 && std::abs(c.blue() - 0x46) <= 4);
        if (ink == Ink::Fill)
            QVERIFY(std::abs(c.green() - 0x39 * 40 / 255) <= 3 &&
                    std::abs(c.blue() - 0x46 * 40 / 255) <= 3);
    }
}

void TestCard::chart_keeps_last_sixty() {
    ChartWidget chart;
    QCOMPARE(chart.color, QStringLiteral("#E63946"));
    QCOMPARE(chart.minimumHeight(), 60);
    for (int i = 1; i <= 60; ++i)
        chart.update_data(i);
    QCOMPARE(chart.data.size(), 60);
    QCOMPARE(chart.data.first(), 1.0);
    chart.update_data(61);
    QCOMPARE(chart.data.size(), 60);
    QCOMPARE(chart.data.first(), 2.0);
    for (int i = 62; i <= 100; ++i)
        chart.update_data(i);
    QList<double> expected;
    for (int i = 41; i <= 100; ++i)
        expected.append(i);
    QCOMPARE(chart.data, expected);
}

// The parts that the style sheet and the tests find by class and by name.
void TestCard::card_parts() {
    for (bool with_chart : {false, true}) {
        Card card(QStringLiteral("CORE LOAD"), nullptr, with_chart);
        QCOMPARE(card.property("class").toString(), QStringLiteral("Card"));
        auto* title = card.findChild<QLabel*>(QStringLiteral("title_label"));
        auto* value = card.findChild<QLabel*>(QStringLiteral("value_label"));
        auto* sub = card.findChild<QLabel*>(QStringLiteral("sub_label"));
        auto* progress = card.findChild<QProgressBar*>(QStringLiteral("progress"));
        QVERIFY(title && value && sub && progress);
        QCOMPARE(title->text(), QStringLiteral("CORE LOAD"));
        QCOMPARE(title->property("class").toString(), QStringLiteral("CardTitle"));
        QCOMPARE(value->text(), QStringLiteral("0"));
        QCOMPARE(value->property("class").toString(), QStringLiteral("CardValue"));
        QCOMPARE(sub->text(), QString());
        QCOMPARE(sub->property("class").toString(), QStringLiteral("CardSub"));
        QCOMPARE(progress->minimum(), 0);
        QCOMPARE(progress->maximum(), 100);
        QCOMPARE(card.findChild<ChartWidget*>(QStringLiteral("chart")) != nullptr, with_chart);
        QCOMPARE(card.chart != nullptr, with_chart);
        // The shadow is drawn behind the card, not as its effect (see the backdrop tests).
        QVERIFY(!card.graphicsEffect());
    }
}

void TestCard::backdrop_looks_like_the_effect_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<bool>("with_chart");
    QTest::addColumn<bool>("theme_changed");
    for (const Theme& theme : THEMES) {
        const QByteArray name(theme.name.data());
        QTest::newRow((name + ", chart").constData()) << QString(theme.name) << true << false;
        QTest::newRow((name + ", no chart").constData()) << QString(theme.name) << false << false;
    }
    // Drawn first in the default theme, then in another: the backdrop is made again.
    QTest::newRow("Nordic Ice after Vantor Crimson") << "Nordic Ice" << true << true;
}

// What the user sees of a card and its shadow, compared pixel for pixel with the same card drawn
// with the drop shadow as its graphics effect. The only difference allowed is the faint shadow of
// the content that showed through the translucent fill (measured: 2 levels at most).
void TestCard::backdrop_looks_like_the_effect() {
    QFETCH(QString, theme);
    QFETCH(bool, with_chart);
    QFETCH(bool, theme_changed);
    const Reading reading;
    const QRect place(24, 24, 371, with_chart ? 206 : 142);

    Stage ours(theme_changed ? QString(DEFAULT_THEME) : theme);
    Card* card = new_card(QStringLiteral("CORE LOAD"), with_chart, reading, &ours.area);
    card->setGeometry(place);
    Stage before(theme);
    effect_card(QStringLiteral("CORE LOAD"), with_chart, reading, &before.area)->setGeometry(place);
    ours.area.show();
    before.area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ours.area));
    QVERIFY(QTest::qWaitForWindowExposed(&before.area));
    if (theme_changed) {
        ours.area.grab(); // the backdrop made in the first theme
        Stage again(theme);
        ours.area.setStyleSheet(again.area.styleSheet());
    }

    const QImage got = ours.area.grab().toImage();
    const QImage expected = before.area.grab().toImage();
    QCOMPARE(got.size(), expected.size());
    const Difference d = compare(got, expected);
    QVERIFY2(d.largest <= 3,
             qPrintable(QStringLiteral("%1 apart at (%2, %3): %4, was %5")
                            .arg(d.largest)
                            .arg(d.at.x())
                            .arg(d.at.y())
                            .arg(got.pixelColor(d.at).name(), expected.pixelColor(d.at).name())));
    // The shadow is there at all: under the card's bottom edge, darker than the bare window.
    const QColor bare = got.pixelColor(4, 4);
    const QColor under = got.pixelColor(place.center().x(), place.bottom() + 5);
    QVERIFY2(under.lightness() < bare.lightness() || bare.lightness() < 12,
             qPrintable(under.name() + QLatin1Char(' ') + bare.name()));
}

// The backdrop lies right under its card, wherever the card goes, and only while it shows.
void TestCard::backdrop_follows_the_card() {
    Stage stage{QString(DEFAULT_THEME)};
    Card* card = new_card(QStringLiteral("UPLINK"), false, Reading(), &stage.area);
    card->setGeometry(30, 30, 200, 120);
    stage.area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&stage.area));
    auto* backdrop = stage.area.findChild<QWidget*>(QStringLiteral("card_shadow"));
    QVERIFY(backdrop);
    QVERIFY(backdrop->isVisible());
    const auto under_card = [&] {
        const QObjectList& order = stage.area.children();
        return order.indexOf(backdrop) + 1 == order.indexOf(card);
    };
    QVERIFY(under_card());
    QVERIFY(backdrop->geometry().contains(card->geometry()));

    card->setGeometry(60, 50, 240, 150);
    QVERIFY(backdrop->geometry().contains(card->geometry()));
    QCOMPARE(backdrop->geometry().center(), card->geometry().center());
    card->raise();
    QVERIFY(under_card());
    card->hide();
    QVERIFY(!backdrop->isVisible());
    card->show();
    QVERIFY(backdrop->isVisible());

    // A card taken out of its parent draws its own frame; its old backdrop goes.
    card->setParent(nullptr);
    QTRY_VERIFY(!stage.area.findChild<QWidget*>(QStringLiteral("card_shadow")));
    QVERIFY(!card->testAttribute(Qt::WA_NoSystemBackground));
    delete card;
}

void TestCard::long_texts_keep_one_line_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("sub");
    QTest::addColumn<QString>("value_shown"); // a prefix of what the value label draws
    QTest::newRow("short texts show whole") << "3 hours"
                                            << "SYSTEM IS UP"
                                            << "3 hours";
    QTest::newRow("long uptime") << "3 years, 51 weeks, 6 days, 23 hours, 59 minutes"
                                 << "SYSTEM IS UP"
                                 << "3 years";
    QTest::newRow("long caption") << "42%"
                                  << QStringLiteral("USED: 1234567G / 9999999G ").repeated(4)
                                  << "42%";
    // What a server without uptime -p put in the card: the next section's raw lines.
    QTest::newRow("four raw lines")
        << " 10:01:02 up 3 days,  4:05,  load average: 0.00, 0.01, 0.05\nMemTotal: 1000 kB\n"
           "MemFree: 10 kB\nBuffers: 0 kB"
        << "SYSTEM IS UP"
        << "10:01:02 up";
}

// Whatever a reading holds, the card keeps its size, every text one line, and nothing spills: a
// text that does not fit ends in "…" and shows whole in its tooltip.
void TestCard::long_texts_keep_one_line() {
    QFETCH(QString, value);
    QFETCH(QString, sub);
    QFETCH(QString, value_shown);
    QWidget area;
    auto* layout = new QHBoxLayout(&area);
    Card* card = new_card(QStringLiteral("SYSTEM UPTIME"), false, Reading(), &area);
    layout->addWidget(card);
    area.setStyleSheet(get_stylesheet(QString(DEFAULT_THEME)));
    area.resize(400, 180);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    const QSize hint = card->sizeHint();
    const QSize least = card->minimumSizeHint();
    const QRect before = card->geometry();
    const int value_height = card->value_label->height();

    card->update(value, sub, 100);
    QApplication::processEvents();
    QCOMPARE(card->sizeHint(), hint);
    QCOMPARE(card->minimumSizeHint(), least);
    QCOMPARE(card->geometry(), before);
    QCOMPARE(card->value_label->height(), value_height);
    QCOMPARE(card->value_label->text(), value); // the label keeps the whole text

    for (QLabel* label : {card->value_label, card->sub_label}) {
        auto* elided = qobject_cast<ElidedLabel*>(label);
        QVERIFY(elided);
        const QString shown = elided->shown_text();
        QVERIFY2(!shown.contains(QLatin1Char('\n')), qPrintable(shown));
        QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width());
        const bool cut = shown != label->text();
        QCOMPARE(cut, shown.endsWith(QChar(0x2026)) || label->text().contains(QLatin1Char('\n')));
        // Hovering shows the whole text exactly where some of it is hidden.
        QHelpEvent hover(QEvent::ToolTip, QPoint(5, 5), label->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(label, &hover);
        QCOMPARE(label->toolTip(), cut ? label->text() : QString());
        if (cut)
            QTRY_COMPARE(QToolTip::text(), label->text());
        QToolTip::hideText();
    }
    QVERIFY2(qobject_cast<ElidedLabel*>(card->value_label)
                 ->shown_text()
                 .trimmed()
                 .startsWith(value_shown),
             qPrintable(qobject_cast<ElidedLabel*>(card->value_label)->shown_text()));
}

// A screen reader meets a card as a group named by its title whose description is the reading;
// its bar and chart carry the card's title too.
void TestCard::accessible_name_and_description() {
    Card card(QStringLiteral("MEM RESERVES"), nullptr, true);
    card.update(QStringLiteral("34.5%"), QStringLiteral("1500 / 4096 MB"), 34.5);
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&card);
    QVERIFY(group);
    QCOMPARE(group->role(), QAccessible::Grouping);
    QCOMPARE(group->text(QAccessible::Name), QStringLiteral("MEM RESERVES"));
    QCOMPARE(group->text(QAccessible::Description), QStringLiteral("34.5%, 1500 / 4096 MB"));

    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(card.progress);
    QCOMPARE(bar->role(), QAccessible::ProgressBar);
    QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("MEM RESERVES"));
    QCOMPARE(bar->valueInterface()->currentValue().toInt(), 34);
    QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(card.chart);
    QCOMPARE(chart->role(), QAccessible::Chart);
    QCOMPARE(chart->text(QAccessible::Name), QStringLiteral("MEM RESERVES trend"));

    // The labels inside read their whole texts, also when they show them cut.
    card.update(QStringLiteral("x").repeated(500));
    QCOMPARE(QAccessible::queryAccessibleInterface(card.value_label)->text(QAccessible::Name),
             QStringLiteral("x").repeated(500));
    QCOMPARE(group->text(QAccessible::Description), QStringLiteral("x").repeated(500));
}

void TestCard::card_update_data() {
    QTest::addColumn<double>("prog");
    QTest::addColumn<int>("bar");
    QTest::newRow("45.7 truncated") << 45.7 << 45;
    QTest::newRow("99.9 not rounded up") << 99.9 << 99;
    QTest::newRow("100") << 100.0 << 100;
    QTest::newRow("-0.5 toward zero") << -0.5 << 0;
    // Out of the bar's range: the bar keeps its previous value (12), the chart still gets it.
    QTest::newRow("150 ignored by the bar") << 150.0 << 12;
    QTest::newRow("-5 ignored by the bar") << -5.0 << 12;
    QTest::newRow("beyond int ignored by the bar") << 1e12 << 12;
}

void TestCard::card_update() {
    QFETCH(double, prog);
    QFETCH(int, bar);
    for (bool with_chart : {false, true}) {
        Card card(QStringLiteral("CORE LOAD"), nullptr, with_chart);
        card.update(QStringLiteral("1"), QStringLiteral("first"), 12);
        card.update(QStringLiteral("45.7%"), QStringLiteral("I/O WAIT: 0.3%"), prog);
        QCOMPARE(card.value_label->text(), QStringLiteral("45.7%"));
        QCOMPARE(card.sub_label->text(), QStringLiteral("I/O WAIT: 0.3%"));
        QCOMPARE(card.progress->value(), bar);
        if (with_chart)
            QCOMPARE(card.chart->data, (QList<double>{12, prog}));
    }
    Card card(QStringLiteral("X"));
    card.update(QStringLiteral("only the value"));
    QCOMPARE(card.sub_label->text(), QString());
    QCOMPARE(card.progress->value(), 0);
}

QTEST_MAIN(TestCard)
#include "tst_card.moc"
