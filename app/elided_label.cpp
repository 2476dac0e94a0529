#include "elided_label.h"

#include <QEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOption>

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode_, QWidget* parent)
    : QLabel(text, parent), mode(mode_) {
    setTextFormat(Qt::PlainText); // the texts come from the server or the configuration
    set_eliding(true);
}

void ElidedLabel::set_eliding(bool on) {
    if (on == eliding_on)
        return;
    eliding_on = on;
    // Ignored: the layout gives the width, the text takes none of its own.
    QSizePolicy policy = sizePolicy();
    if (on) {
        plain_policy = policy.horizontalPolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
    } else {
        policy.setHorizontalPolicy(plain_policy);
    }
    setSizePolicy(policy);
    updateGeometry();
    update();
}

namespace {

// The text on one line: its line breaks become spaces.
QString one_line(const QString& text) {
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n]+"));
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    return text.trimmed().replace(breaks, QStringLiteral(" "));
}

} // namespace

QString ElidedLabel::shown_text() const {
    return fontMetrics().elidedText(one_line(text()), mode, text_rect().width());
}

QRect ElidedLabel::text_rect() const {
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m);
}

int ElidedLabel::one_line_height() const {
    const QMargins frame = contentsMargins();
    // Measured as QLabel measures a line, so that a card lays out as it did with QLabels.
    const int line =
        fontMetrics()
            .boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignTop, one_line(text()))
            .height();
    return line + 2 * margin() + frame.top() + frame.bottom();
}

QSize ElidedLabel::sizeHint() const {
    if (!eliding_on)
        return QLabel::sizeHint();
    return {QLabel::sizeHint().width(), one_line_height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    if (!eliding_on)
        return QLabel::minimumSizeHint();
    const QMargins frame = contentsMargins();
    const int ellipsis = fontMetrics().horizontalAdvance(QChar(0x2026));
    return {ellipsis + 2 * margin() + frame.left() + frame.right(), one_line_height()};
}

bool ElidedLabel::event(QEvent* event) {
    // Set when asked for rather than at every change of the text, which QLabel does not report.
    if (event->type() == QEvent::ToolTip && eliding_on)
        setToolTip(elided() ? text() : QString());
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    if (!eliding_on || !elided()) {
        QLabel::paintEvent(event);
        return;
    }
    // As QLabel draws a line of plain text, with the elided line in place of the text.
    QPainter painter(this);
    drawFrame(&painter);
    QStyleOption option;
    option.initFrom(this);
    const int flags = int(QStyle::visualAlignment(layoutDirection(), alignment()));
    style()->drawItemText(&painter, text_rect(), flags, option.palette, isEnabled(), shown_text(),
                          foregroundRole());
}
