#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

class QPaintEvent;

// What a card's drop shadow looked like as its graphics effect: blur 15, black at alpha 150,
// 4 pixels down.
namespace CardShadowLook {
constexpr double BLUR = 15;
constexpr int ALPHA = 150;
constexpr int DROP = 4;
// How far the blur reaches past the card on any side (blur plus drop, rounded up).
constexpr int REACH = 20;
} // namespace CardShadowLook

// The backdrop of one card: its frame and drop shadow, drawn by a sibling widget right under the
// card from an image made once for each size and style of the card, while the card draws only
// its content. As the card's own graphics effect, the shadow was rendered and blurred anew with
// the whole card whenever any label in it changed, which made up nearly all of a poll's repaint;
// now a changed label repaints its own rectangle, and the backdrop copies that part of its image.
// The image is made by the same QGraphicsDropShadowEffect, from the frame alone: the look is the
// same but for the faint shadow of the content that showed through the card's translucent fill.
class CardShadow : public QWidget {
    Q_OBJECT
  public:
    // Lies in the card's parent, right under the card, and follows it there.
    explicit CardShadow(QWidget* card);

    // Takes the card's place, visibility and stacking again; the card calls it on each change.
    void follow();
    // Makes the image anew at the next paint (the card's style changed).
    void invalidate();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage render_backdrop() const;

    QPointer<QWidget> card; // null once the card is gone and this waits for deletion
    QImage image;
    bool stale = true;
};
