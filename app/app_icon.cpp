// The program's icon, drawn in the accent of the theme in force: the window's and the tray's.

#include "themes.h"
#include "vps_monitor_app.h"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace {

// The scales of the screens the icon is drawn for: a 2x or 3x screen (or tray) takes the picture
// drawn with that many pixels per point, sharp where one scaled up from 1x would be blurred.
constexpr int SCALES[] = {1, 2, 3};

} // namespace

// An accent disc inset by 2 pixels with a white disc in its middle. The white disc's corner and
// size are whole pixels, so at odd sizes it sits half a pixel off the accent disc's centre.
QIcon VPSMonitorApp::create_icon(int size) const {
    const QColor accent(QString(find_theme(current_theme).accent));
    QIcon icon;
    for (const int scale : SCALES) {
        QPixmap picture(size * scale, size * scale);
        picture.setDevicePixelRatio(scale); // the painter draws in points of size x size
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawEllipse(2, 2, size - 4, size - 4);
        painter.setBrush(QColor(QStringLiteral("#FFF")));
        const int corner = size / 4;
        const int across = size / 2;
        painter.drawEllipse(corner, corner, across, across);
        painter.end();
        icon.addPixmap(picture);
    }
    return icon;
}
