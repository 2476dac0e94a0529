#include "card.h"
#include "chart_widget.h"

#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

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

        auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(card.graphicsEffect());
        QVERIFY(shadow);
        QCOMPARE(shadow->blurRadius(), 15.0);
        QCOMPARE(shadow->color(), QColor(0, 0, 0, 150));
        QCOMPARE(shadow->offset(), QPointF(0, 4));
    }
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
