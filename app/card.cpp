#include "card.h"

#include "card_shadow.h"
#include "chart_widget.h"
#include "elided_label.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QProgressBar>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int COMPACT_MARGIN = 4;
constexpr int COMPACT_SPACING = 2;
constexpr int COMPACT_CHART_HEIGHT = 24;

QLabel* styled_label(const QString& text, const char* style_class, const char* name) {
    auto* label = new ElidedLabel(text);
    label->setProperty("class", QLatin1String(style_class));
    label->setObjectName(QLatin1String(name));
    return label;
}

// The backdrop is drawing, not content: assistive tools pass over it.
class HiddenAccessible : public QAccessibleWidget {
  public:
    explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QAccessible::State state() const override {
        QAccessible::State hidden = QAccessibleWidget::state();
        hidden.invisible = true;
        return hidden;
    }
};

// A card reads as a group named by its title, where a plain frame would read as an unnamed
// border around loose labels; a chart reads as a chart.
QAccessibleInterface* card_accessible(const QString& class_name, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (class_name == QLatin1String("Card"))
        return new QAccessibleWidget(widget, QAccessible::Grouping);
    if (class_name == QLatin1String("ChartWidget"))
        return new QAccessibleWidget(widget, QAccessible::Chart);
    if (class_name == QLatin1String("CardShadow"))
        return new HiddenAccessible(widget);
    return nullptr;
}

// A card's bar with its percentage readable over the fill and over the track alike: the part of
// the text over the fill is drawn in the sheet's selection colour (the theme's background), the
// rest in its text colour. In one colour it would read at little more than 1:1 over the bright
// accents of a full bar.
class CardBar : public QProgressBar {
  public:
    using QProgressBar::QProgressBar;

  protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionProgressBar option;
        initStyleOption(&option);
        painter.drawControl(QStyle::CE_ProgressBarGroove, option);
        painter.drawControl(QStyle::CE_ProgressBarContents, option);
        if (!option.textVisible || option.text.isEmpty())
            return;
        const QRect contents =
            style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
        const QRect label = style()->subElementRect(QStyle::SE_ProgressBarLabel, &option, this);
        const qint64 span = qint64(option.maximum) - option.minimum;
        const qint64 done = std::clamp<qint64>(qint64(option.progress) - option.minimum, 0, span);
        const int fill_width = span > 0 ? int(qint64(contents.width()) * done / span) : 0;
        const QRect fill(contents.left(), label.top(), fill_width, label.height());
        const int flags = int(option.textAlignment) | Qt::TextSingleLine;

        painter.save();
        painter.setClipRegion(QRegion(label).subtracted(fill));
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(label, flags, option.text);
        painter.setClipRect(fill.intersected(label));
        painter.setPen(palette().color(QPalette::HighlightedText));
        painter.drawText(label, flags, option.text);
        painter.restore();
    }
};

} // namespace

Card::Card(const QString& title, QWidget* parent, bool with_chart) : QFrame(parent) {
    static const bool factory_installed = [] {
        QAccessible::installFactory(card_accessible);
        return true;
    }();
    Q_UNUSED(factory_installed);

    setProperty("class", QStringLiteral("Card"));
    setAccessibleName(title);
    auto* layout = new QVBoxLayout(this);
    title_label = styled_label(title, "CardTitle", "title_label");
    value_label = styled_label(QStringLiteral("0"), "CardValue", "value_label");
    sub_label = styled_label(QString(), "CardSub", "sub_label");
    progress = new CardBar;
    progress->setObjectName(QStringLiteral("progress"));
    progress->setAccessibleName(title);
    layout->addWidget(title_label);
    layout->addWidget(value_label);
    layout->addWidget(sub_label);
    layout->addWidget(progress);
    if (with_chart) {
        chart = new ChartWidget;
        chart->setObjectName(QStringLiteral("chart"));
        chart->setAccessibleName(title + QStringLiteral(" trend"));
        chart->setAccessibleDescription(
            QStringLiteral("The last %1 readings, 0 to 100").arg(ChartWidget::MAX_POINTS));
        layout->addWidget(chart);
    }
    place_shadow();
}

Card::~Card() {
    // The backdrop belongs to the parent; without its card it has nothing left to draw.
    if (shadow) {
        shadow->hide();
        shadow->deleteLater();
    }
}

void Card::update(const QString& val, const QString& sub, double prog) {
    value_label->setText(val);
    sub_label->setText(sub);
    // Said to assistive tools only when it changes: every description set is an event to them.
    const QString description = sub.isEmpty() ? val : val + QStringLiteral(", ") + sub;
    if (description != accessibleDescription())
        setAccessibleDescription(description);
    // The bar ignores values outside its range; one beyond int (or not a number) could not even
    // be converted, and is ignored the same way.
    constexpr double int_limit = double(std::numeric_limits<int>::max());
    if (std::isfinite(prog) && std::abs(prog) <= int_limit) {
        // QProgressBar::setValue repaints at once, outside the window's next paint, and puts that
        // repaint on the screen by itself. With updates held, the bar is repainted with the
        // labels, in one paint of the window.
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

void Card::set_compact(bool compact) {
    if (compact) {
        layout()->setContentsMargins(COMPACT_MARGIN, COMPACT_MARGIN, COMPACT_MARGIN,
                                     COMPACT_MARGIN);
        layout()->setSpacing(COMPACT_SPACING);
    } else {
        layout()->unsetContentsMargins();
        layout()->setSpacing(-1);
    }
    if (chart)
        chart->setMinimumHeight(compact ? COMPACT_CHART_HEIGHT : ChartWidget::FULL_HEIGHT);
}

bool Card::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ParentChange:
        place_shadow();
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ZOrderChange:
        if (shadow)
            shadow->follow();
        break;
    case QEvent::Show:
        if (shadow)
            shadow->show();
        break;
    case QEvent::Hide:
        if (shadow)
            shadow->hide();
        break;
    case QEvent::StyleChange:
        if (shadow)
            shadow->invalidate();
        break;
    default:
        break;
    }
    return QFrame::event(event);
}

// A card on its own (a window) draws its frame itself and has no shadow.
void Card::place_shadow() {
    QWidget* parent = isWindow() ? nullptr : parentWidget();
    if (shadow && shadow->parentWidget() != parent) {
        shadow->hide();
        shadow->deleteLater();
        shadow = nullptr;
    }
    if (parent && !shadow)
        shadow = new CardShadow(this);
    // The backdrop draws the frame; the card draws only its content over it.
    setAttribute(Qt::WA_NoSystemBackground, shadow != nullptr);
}
