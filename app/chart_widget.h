#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QPaintEvent;

// A trend of the last 60 readings on a fixed 0-100 scale: a line with a translucent fill under
// it. Values are kept as given; those beyond the scale are drawn outside the widget and clipped.
class ChartWidget : public QWidget {
    Q_OBJECT
  public:
    static constexpr int MAX_POINTS = 60;
    // The least height in the full window; mini mode gives the chart less.
    static constexpr int FULL_HEIGHT = 60;

    explicit ChartWidget(const QString& color = QStringLiteral("#E63946"),
                         QWidget* parent = nullptr);

    // Appends a reading, drops the oldest beyond MAX_POINTS and asks for a repaint.
    void update_data(double val);

    QList<double> data; // oldest first
    const QString color;

  protected:
    void paintEvent(QPaintEvent* event) override;
};
