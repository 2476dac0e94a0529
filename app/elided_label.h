#pragma once

#include <QLabel>

// A label that keeps to one line of the width its layout gives it, whatever its text: a text
// too wide for it, or one with line breaks, shows its start followed by "…" and the whole text as
// its tooltip. Its width never depends on its text, so no text from the server can widen a card
// or the window. text() and the accessible name stay the whole text. With eliding off it behaves
// as a plain QLabel (the status line wraps in the full window).
class ElidedLabel : public QLabel {
    Q_OBJECT
  public:
    // ElideLeft keeps the end of the text, where a path has its last folder.
    explicit ElidedLabel(const QString& text = QString(), Qt::TextElideMode mode = Qt::ElideRight,
                         QWidget* parent = nullptr);

    void set_eliding(bool on);
    bool eliding() const { return eliding_on; }
    // The one line that is drawn: the text with its line breaks as spaces, elided to the width.
    QString shown_text() const;
    // Whether the line drawn differs from the text.
    bool elided() const { return eliding_on && shown_text() != text(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QRect text_rect() const;
    int one_line_height() const;

    Qt::TextElideMode mode;
    bool eliding_on = false;
    QSizePolicy::Policy plain_policy = QSizePolicy::Preferred;
};
