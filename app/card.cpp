#include "card.h"

#include "chart_widget.h"

#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <cmath>
#include <limits>

namespace {

QLabel* styled_label(const QString& text, const char* style_class, const char* name) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText); // values are the server's text
    label->setProperty("class", QLatin1String(style_class));
    label->setObjectName(QLatin1String(name));
    return label;
}

} // namespace

Card::Card(const QString& title, QWidget* parent, bool with_chart) : QFrame(parent) {
    setProperty("class", QStringLiteral("Card"));
    auto* layout = new QVBoxLayout(this);
    title_label = styled_label(title, "CardTitle", "title_label");
    value_label = styled_label(QStringLiteral("0"), "CardValue", "value_label");
    sub_label = styled_label(QString(), "CardSub", "sub_label");
    progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("progress"));
    layout->addWidget(title_label);
    layout->addWidget(value_label);
    layout->addWidget(sub_label);
    layout->addWidget(progress);
    if (with_chart) {
        chart = new ChartWidget;
        chart->setObjectName(QStringLiteral("chart"));
        layout->addWidget(chart);
    }

    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(15);
    shadow->setColor(QColor(0, 0, 0, 150));
    shadow->setOffset(0, 4);
    setGraphicsEffect(shadow);
}

void Card::update(const QString& val, const QString& sub, double prog) {
    value_label->setText(val);
    sub_label->setText(sub);
    // The bar ignores values outside its range; one beyond int (or not a number) could not even
    // be converted, and is ignored the same way.
    constexpr double int_limit = double(std::numeric_limits<int>::max());
    if (std::isfinite(prog) && std::abs(prog) <= int_limit) {
        // QProgressBar::setValue repaints at once, and under the card's shadow a repaint
        // renders and blurs the whole card: milliseconds per bar on the interface thread. With
        // updates held, the bar is repainted with the labels, in the next paint of the window.
        const bool held = progress->updatesEnabled();
        if (held)
            progress->setUpdatesEnabled(false);
        progress->setValue(int(prog));
        if (held)
            progress->setUpdatesEnabled(true);
    }
    if (chart)
        chart->update_data(prog);
}
