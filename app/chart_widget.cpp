#include "chart_widget.h"

#include <QColor>
#include <QPainter>
#include <QPen>
#include <QPoint>
#include <QPolygon>

ChartWidget::ChartWidget(const QString& color_, QWidget* parent) : QWidget(parent), color(color_) {
    setMinimumHeight(FULL_HEIGHT);
}

void ChartWidget::update_data(double val) {
    data.append(val);
    if (data.size() > MAX_POINTS)
        data.removeFirst();
    update();
}

void ChartWidget::paintEvent(QPaintEvent*) {
    const qsizetype n = data.size();
    if (n == 0)
        return;
    const int w = width();
    const int h = height();
    // Each point is truncated to whole pixels; for some widths the newest point therefore lands
    // one pixel short of the right edge, which is how the chart has always been drawn.
    const double step = n > 1 ? double(w) / double(n - 1) : double(w);
    QPolygon points;
    points.reserve(n + 2);
    for (qsizetype i = 0; i < n; ++i) {
        const double x = double(i) * step;
        const double y = double(h) - ((data[i] / 100.0) * double(h));
        points.append(QPoint(int(x), int(y)));
    }

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor line_color(color);
    painter.setPen(QPen(line_color, 2));
    // Separate segments, not a polyline: each gets the pen's caps, as the chart always had.
    for (qsizetype i = 0; i + 1 < n; ++i)
        painter.drawLine(points[i], points[i + 1]);

    QColor fill_color = line_color;
    fill_color.setAlpha(40);
    points.append(QPoint(w, h));
    points.append(QPoint(0, h));
    painter.setBrush(fill_color);
    painter.setPen(Qt::NoPen);
    painter.drawPolygon(points);
}
