// The four palettes and the application style sheet built from the one in force.

#include "themes.h"

#include <QColor>
#include <QStringList>
#include <initializer_list>

const Theme& find_theme(const QString& theme_name) {
    for (const Theme& theme : THEMES) {
        if (theme.name == theme_name)
            return theme;
    }
    return THEMES.front();
}

namespace {

// One rule: the selector, then each "property: value;" in order, then the closing brace.
void add_rule(QString& sheet, QLatin1String selector,
              std::initializer_list<std::pair<QLatin1String, QString>> declarations) {
    sheet += selector;
    sheet += QLatin1String(" {");
    for (const auto& [property, value] : declarations) {
        sheet += QLatin1Char(' ');
        sheet += property;
        sheet += QLatin1String(": ");
        sheet += value;
        sheet += QLatin1Char(';');
    }
    sheet += QLatin1String(" }\n");
}

using L = QLatin1String;

} // namespace

QColor theme_colour(QLatin1String written) {
    const QString text = written;
    if (!text.startsWith(QLatin1String("rgba(")))
        return QColor::fromString(text);
    const QStringList parts = text.mid(5).chopped(1).split(QLatin1Char(','));
    if (parts.size() != 4)
        return QColor();
    return QColor(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(),
                  parts[2].trimmed().toInt(), parts[3].trimmed().toInt());
}

namespace {

// The card colour laid over the background, as an opaque colour: menus and tooltips are windows
// of their own, with nothing under them to show through.
QString panel_colour(const Theme& t) {
    const QColor over = theme_colour(t.card);
    const QColor under = theme_colour(t.bg);
    const double a = over.alphaF();
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): channels are never negative: rounds half up
    const auto mix = [a](int top, int bottom) { return int(top * a + bottom * (1 - a) + 0.5); };
    return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()),
                  mix(over.blue(), under.blue()))
        .name();
}

// A selection: the accent at 0x33 of 0xFF, as "[accent]33" was meant (RGBA). The table lays it
// twice over a selected row (the row's panel and the cell's), so it shows at about a third, which
// stands out from the background and on which every theme's text reads at 4.5:1 or more.
constexpr int SELECTION_ALPHA = 0x33;

QString with_alpha(QLatin1String written, int alpha) {
    const QColor c = theme_colour(written);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(alpha);
}

// Dialogs, menus, lists, tooltips and scroll bars: the windows that open over the main window
// take its colours instead of the toolkit's light defaults.
void add_popup_rules(QString& sheet, const Theme& t) {
    const QString bg = t.bg, accent = t.accent, text = t.text, sub = t.sub, border = t.border;
    const QString panel = panel_colour(t);
    const QString solid_border = L("1px solid ") + border;

    add_rule(sheet, L("QDialog"), {{L("background-color"), bg}, {L("color"), text}});
    add_rule(sheet, L("QDialog QLabel"), {{L("color"), text}});
    add_rule(sheet, L("QListWidget"),
             {{L("background-color"), L("#050505")},
              {L("color"), text},
              {L("border"), L("1px solid #222")},
              {L("border-radius"), L("8px")},
              {L("padding"), L("6px")}});
    add_rule(sheet, L("QListWidget::item"), {{L("padding"), L("6px")}});
    add_rule(
        sheet, L("QListWidget::item:selected"),
        {{L("background-color"), with_alpha(t.accent, SELECTION_ALPHA)}, {L("color"), accent}});
    add_rule(sheet, L("QMenu, QComboBox QAbstractItemView"),
             {{L("background-color"), panel},
              {L("color"), text},
              {L("border"), solid_border},
              {L("selection-background-color"), accent},
              {L("selection-color"), bg}});
    add_rule(sheet, L("QMenu"), {{L("padding"), L("4px")}});
    add_rule(sheet, L("QMenu::item"),
             {{L("padding"), L("6px 24px")}, {L("background-color"), L("transparent")}});
    // The combo box draws its list's entries as menu items of its own.
    add_rule(sheet, L("QMenu::item:selected, QComboBox::item:selected"),
             {{L("background-color"), accent}, {L("color"), bg}});
    add_rule(sheet, L("QMenu::item:disabled"), {{L("color"), sub}});
    add_rule(sheet, L("QMenu::separator"),
             {{L("height"), L("1px")}, {L("background"), border}, {L("margin"), L("4px 8px")}});
    add_rule(sheet, L("QToolTip"),
             {{L("background-color"), panel},
              {L("color"), text},
              {L("border"), L("1px solid ") + accent},
              {L("padding"), L("4px")}});
}

void add_scroll_bar_rules(QString& sheet, const Theme& t) {
    const QString bg = t.bg, sub = t.sub, border = t.border;
    add_rule(sheet, L("QScrollBar:vertical"),
             {{L("border"), L("none")},
              {L("background"), bg},
              {L("width"), L("10px")},
              {L("margin"), L("0px")}});
    add_rule(sheet, L("QScrollBar:horizontal"),
             {{L("border"), L("none")},
              {L("background"), bg},
              {L("height"), L("10px")},
              {L("margin"), L("0px")}});
    add_rule(
        sheet, L("QScrollBar::handle:vertical"),
        {{L("background"), border}, {L("min-height"), L("20px")}, {L("border-radius"), L("5px")}});
    add_rule(
        sheet, L("QScrollBar::handle:horizontal"),
        {{L("background"), border}, {L("min-width"), L("20px")}, {L("border-radius"), L("5px")}});
    add_rule(sheet, L("QScrollBar::handle:hover"), {{L("background"), sub}});
    add_rule(sheet, L("QScrollBar::add-line, QScrollBar::sub-line"),
             {{L("width"), L("0px")}, {L("height"), L("0px")}});
    add_rule(sheet, L("QScrollBar::add-page, QScrollBar::sub-page"),
             {{L("background"), L("none")}});
}

// A window under 900 pixels high (a laptop's 768 or 720 less the panel and the title bar): the
// cards give up padding and type size, and the tabs and buttons some padding, so that the tables
// keep several rows and the info bar stays. These rules come last, so they win over the ones
// they repeat.
void add_short_rules(QString& sheet) {
    add_rule(sheet, L("QLabel#host_l"), {{L("font-size"), L("16px")}});
    add_rule(sheet, L("QTabBar::tab"), {{L("padding"), L("7px 18px")}});
    add_rule(sheet, L("QPushButton"), {{L("padding"), L("6px 14px")}});
    add_rule(sheet, L("QLineEdit"), {{L("padding"), L("6px")}});
    add_rule(sheet, L("QHeaderView::section"), {{L("padding"), L("4px")}});
    add_rule(sheet, L(".Card"), {{L("padding"), L("6px")}, {L("border-radius"), L("10px")}});
    add_rule(sheet, L(".CardValue"), {{L("font-size"), L("20px")}});
}

// Mini mode: 450 x 280 holds the header and the first row of cards only with smaller type, less
// padding and smaller buttons. These rules come last, so they win over the ones they repeat.
void add_compact_rules(QString& sheet) {
    add_rule(sheet, L("QLabel#host_l"),
             {{L("font-size"), L("12px")}, {L("letter-spacing"), L("0px")}});
    add_rule(sheet, L("QLabel#status_l"), {{L("font-size"), L("10px")}});
    add_rule(sheet, L("QPushButton"), {{L("padding"), L("4px 5px")}, {L("font-size"), L("10px")}});
    add_rule(sheet, L(".Card"), {{L("padding"), L("4px")}, {L("border-radius"), L("10px")}});
    add_rule(sheet, L(".CardTitle"), {{L("letter-spacing"), L("0px")}});
    add_rule(sheet, L(".CardValue"), {{L("font-size"), L("20px")}});
    add_rule(sheet, L(".CardSub"), {{L("font-size"), L("9px")}});
}

} // namespace

QString get_stylesheet(const QString& theme_name, WindowLook look) {
    const Theme& t = find_theme(theme_name);
    const QString bg = t.bg, card = t.card, accent = t.accent, text = t.text, sub = t.sub,
                  grid = t.grid, border = t.border;
    const QString solid_border = L("1px solid ") + border;
    const QString selection = with_alpha(t.accent, SELECTION_ALPHA);

    QString sheet;
    add_rule(sheet, L("QMainWindow"), {{L("background-color"), bg}, {L("color"), text}});
    add_rule(sheet, L("QLabel#host_l"),
             {{L("font-size"), L("20px")},
              {L("font-weight"), L("900")},
              {L("letter-spacing"), L("2px")}});
    add_rule(sheet, L("QTabWidget::pane"),
             {{L("border"), solid_border},
              {L("background"), bg},
              {L("top"), L("-1px")},
              {L("border-radius"), L("10px")}});
    add_rule(sheet, L("QTabBar::tab"),
             {{L("background"), card},
              {L("color"), sub},
              {L("padding"), L("12px 25px")},
              {L("border"), solid_border},
              {L("border-bottom"), L("none")},
              {L("border-top-left-radius"), L("8px")},
              {L("border-top-right-radius"), L("8px")},
              {L("margin-right"), L("4px")},
              {L("font-weight"), L("bold")},
              {L("font-size"), L("11px")}});
    add_rule(
        sheet, L("QTabBar::tab:selected"),
        {{L("background"), bg}, {L("color"), accent}, {L("border-top"), L("3px solid ") + accent}});
    add_rule(sheet, L(".Card"),
             {{L("background-color"), card},
              {L("border-radius"), L("12px")},
              {L("border"), solid_border},
              {L("padding"), L("15px")}});
    add_rule(sheet, L(".CardTitle"),
             {{L("color"), sub},
              {L("font-size"), L("10px")},
              {L("font-weight"), L("bold")},
              {L("text-transform"), L("uppercase")},
              {L("letter-spacing"), L("1px")}});
    add_rule(sheet, L(".CardValue"),
             {{L("color"), text},
              {L("font-size"), L("26px")},
              {L("font-weight"), L("800")},
              {L("font-family"), L("'Segoe UI Black', Arial")}});
    add_rule(sheet, L(".CardSub"),
             {{L("color"), sub},
              {L("font-size"), L("10px")},
              {L("font-family"), L("'Consolas', monospace")}});
    add_rule(sheet, L("QProgressBar"),
             {{L("border"), L("none")},
              {L("background-color"), L("#151515")},
              {L("height"), L("4px")},
              {L("border-radius"), L("2px")},
              {L("text-align"), L("right")}});
    add_rule(sheet, L("QProgressBar::chunk"),
             {{L("background-color"), accent}, {L("border-radius"), L("2px")}});
    // A card's percentage: the text colour over the track, the background's over the accent.
    add_rule(sheet, L("QProgressBar"), {{L("color"), text}, {L("selection-color"), bg}});
    // The selected row: the accent laid thin over the background, under the theme's text. (The
    // accent's text with "33" after it would be read as ARGB: in Cyber Neon an alpha of 00, no
    // selection to be seen at all, and another hue in every other theme.)
    add_rule(sheet, L("QTableWidget"),
             {{L("background-color"), L("transparent")},
              {L("color"), text},
              {L("gridline-color"), grid},
              {L("border"), L("none")},
              {L("selection-background-color"), selection},
              {L("selection-color"), text}});
    add_rule(sheet, L("QHeaderView::section"),
             {{L("background-color"), card},
              {L("color"), accent},
              {L("padding"), L("8px")},
              {L("border"), solid_border},
              {L("font-weight"), L("bold")}});
    add_rule(sheet, L("QPlainTextEdit, QTextEdit"),
             {{L("background-color"), L("#050505")},
              {L("color"), L("#00FF41")},
              {L("font-family"), L("'Consolas', monospace")},
              {L("border"), L("1px solid #222")},
              {L("font-size"), L("11px")},
              {L("border-radius"), L("8px")},
              {L("padding"), L("10px")}});
    add_rule(sheet, L("QLineEdit"),
             {{L("background-color"), L("#111")},
              {L("color"), L("#FFF")},
              {L("border"), L("1px solid #333")},
              {L("padding"), L("10px")},
              {L("border-radius"), L("6px")}});
    add_rule(sheet, L("QPushButton"),
             {{L("background-color"), L("#1A1A1A")},
              {L("color"), L("#DDD")},
              {L("border"), L("1px solid #333")},
              {L("border-radius"), L("6px")},
              {L("padding"), L("10px 18px")},
              {L("font-size"), L("11px")},
              {L("font-weight"), L("bold")}});
    add_rule(sheet, L("QPushButton:hover"),
             {{L("background-color"), accent},
              {L("color"), L("white")},
              {L("border"), L("1px solid ") + accent}});
    add_rule(sheet, L("QComboBox"),
             {{L("background"), L("#1A1A1A")},
              {L("color"), L("#EEE")},
              {L("border"), L("1px solid #333")},
              {L("padding"), L("8px")},
              {L("border-radius"), L("6px")}});
    // Where the keyboard is, for those who work the window without a mouse: the accent border
    // in place of the style's dotted rectangle around the text.
    add_rule(sheet,
             L("QPushButton:focus, QComboBox:focus, QLineEdit:focus, QListWidget:focus, "
               "QPlainTextEdit:focus, QTextEdit:focus"),
             {{L("border"), L("1px solid ") + accent}, {L("outline"), L("none")}});
    // The reboot button keeps its dark red face, on which the accent shows little (red on red in
    // Vantor Crimson): its focus frame is drawn in the text colour, which stands out from that
    // red in every theme as much as the accent does from the other buttons.
    add_rule(sheet, L("QPushButton#reboot_btn:focus"), {{L("border"), L("1px solid ") + text}});
    // The tab bar's focus: the current tab framed in the accent on every side and its title in
    // the text colour, where the style would draw a dark dotted line that the dark themes hide.
    // The borders keep their widths, so that the tabs keep theirs.
    add_rule(sheet, L("QTabBar:focus"), {{L("outline"), L("none")}});
    add_rule(sheet, L("QTabBar::tab:focus"),
             {{L("border"), L("1px solid ") + accent},
              {L("border-top"), L("3px solid ") + accent},
              {L("border-bottom"), L("none")},
              {L("color"), text}});
    // Last of the button rules, so that it wins over hover and focus: a button that cannot be
    // pressed must not look as if it could.
    add_rule(sheet, L("QPushButton:disabled"),
             {{L("background-color"), L("transparent")},
              {L("color"), with_alpha(t.text, 80)},
              {L("border"), L("1px solid ") + with_alpha(t.text, 28)}});
    add_popup_rules(sheet, t);
    add_scroll_bar_rules(sheet, t);
    if (look == WindowLook::Short)
        add_short_rules(sheet);
    else if (look == WindowLook::Mini)
        add_compact_rules(sheet);
    return sheet;
}
