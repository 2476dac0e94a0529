#pragma once

#include <QFrame>
#include <QMargins>
#include <QPointer>
#include <QString>

class CardShadow;
class ChartWidget;
class QLabel;
class QProgressBar;

// A framed metric tile: title, large value, caption, thin bar and, when asked for, a trend chart
// under the bar. Its colours and fonts come from the application style sheet through the style
// classes Card, CardTitle, CardValue and CardSub. Title, value and caption keep to one line of
// the card's width, eliding what does not fit, so no reading changes the card's size. Inside a
// parent widget its frame and drop shadow are drawn by a CardShadow right under it.
class Card : public QFrame {
    Q_OBJECT
  public:
    explicit Card(const QString& title, QWidget* parent = nullptr, bool chart = false);
    ~Card() override;

    // Shows one reading. The bar gets prog truncated toward zero; the chart gets prog itself.
    // Hides QWidget::update() on purpose: a card is only ever refreshed with a reading, and each
    // child repaints itself when its content changes.
    void update(const QString& val, const QString& sub = QString(), double prog = 0);

    // Tighter margins and a shorter chart for mini mode; false restores the full card.
    void set_compact(bool compact);

    QLabel* title_label = nullptr;
    QLabel* value_label = nullptr;
    QLabel* sub_label = nullptr;
    QProgressBar* progress = nullptr;
    ChartWidget* chart = nullptr;

  protected:
    bool event(QEvent* event) override;

  private:
    void place_shadow();

    QPointer<CardShadow> shadow;
    QMargins full_margins;
    int full_spacing = 0;
};
