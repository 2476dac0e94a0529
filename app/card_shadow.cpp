#include "card_shadow.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

CardShadow::CardShadow(QWidget* card_) : QWidget(card_->parentWidget()), card(card_) {
    setObjectName(QStringLiteral("card_shadow"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    follow();
    // A new child of a shown parent stays hidden until shown; one of a parent not shown yet comes
    // up with it, unless its card was hidden on purpose.
    if (card->isVisible())
        show();
    else if (card->testAttribute(Qt::WA_WState_ExplicitShowHide) && card->isHidden())
        hide();
}

void CardShadow::follow() {
    if (!card)
        return;
    const int reach = CardShadowLook::REACH;
    setGeometry(card->geometry().adjusted(-reach, -reach, reach, reach));
    stackUnder(card);
}

void CardShadow::invalidate() {
    stale = true;
    update();
}

void CardShadow::paintEvent(QPaintEvent* event) {
    if (!card)
        return;
    const qreal ratio = devicePixelRatioF();
    if (stale || image.size() != size() * ratio || image.devicePixelRatio() != ratio) {
        image = render_backdrop();
        stale = false;
    }
    QPainter painter(this);
    const QRect area = event->rect();
    painter.drawImage(area, image,
                      QRectF(QPointF(area.topLeft()) * ratio, QSizeF(area.size()) * ratio));
}

// The card's frame as the style sheet draws its background, then the same drop shadow effect
// the card once carried, applied to that frame in a scene of its own.
QImage CardShadow::render_backdrop() const {
    const qreal ratio = devicePixelRatioF();
    QImage frame(card->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(ratio);
    frame.fill(Qt::transparent);
    {
        QPainter painter(&frame);
        QStyleOption option;
        option.initFrom(card);
        card->style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, card);
    }

    QGraphicsScene scene;
    QGraphicsPixmapItem* item = scene.addPixmap(QPixmap::fromImage(frame));
    auto* effect = new QGraphicsDropShadowEffect;
    effect->setBlurRadius(CardShadowLook::BLUR);
    effect->setColor(QColor(0, 0, 0, CardShadowLook::ALPHA));
    effect->setOffset(0, CardShadowLook::DROP);
    item->setGraphicsEffect(effect);

    QImage backdrop(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    backdrop.setDevicePixelRatio(ratio);
    backdrop.fill(Qt::transparent);
    QPainter painter(&backdrop);
    const int reach = CardShadowLook::REACH;
    const QRectF area(0, 0, width(), height());
    scene.render(&painter, area, area.translated(-reach, -reach));
    return backdrop;
}
