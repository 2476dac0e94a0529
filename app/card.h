#pragma once

#include <QFrame>
#include <QString>

class ChartWidget;
class QLabel;
class QProgressBar;

// A framed metric tile: title, large value, caption, thin bar and, when asked for, a trend chart
// under the bar. Its colours and fonts come from the application style sheet through the style
// classes Card, CardTitle, CardValue and CardSub.
class Card : public QFrame {
    Q_OBJECT
  public:
    explicit Card(const QString& title, QWidget* parent = nullptr, bool chart = false);

    // Shows one reading. The bar gets prog truncated toward zero; the chart gets prog itself.
    // Hides QWidget::update() on purpose: a card is only ever refreshed with a reading, and each
    // child repaints itself when its content changes.
    void update(const QString& val, const QString& sub = QString(), double prog = 0);

    QLabel* title_label = nullptr;
    QLabel* value_label = nullptr;
    QLabel* sub_label = nullptr;
    QProgressBar* progress = nullptr;
    ChartWidget* chart = nullptr;
};
