#pragma once

#include <QColor>
#include <QLatin1String>
#include <QString>
#include <array>

// A named set of seven colours, each in the style sheet's colour syntax and inserted as written.
struct Theme {
    QLatin1String name;
    QLatin1String bg;
    QLatin1String card;
    QLatin1String accent;
    QLatin1String text;
    QLatin1String sub;
    QLatin1String grid;
    QLatin1String border;
};

// In the order in which the settings tab lists them.
inline constexpr std::array<Theme, 4> THEMES{{
    {QLatin1String("Vantor Crimson"), QLatin1String("#080808"),
     QLatin1String("rgba(25, 25, 25, 180)"), QLatin1String("#E63946"), QLatin1String("#F1FAEE"),
     QLatin1String("#A8DADC"), QLatin1String("#1D3557"), QLatin1String("#333")},
    {QLatin1String("Cyber Neon"), QLatin1String("#0D0221"), QLatin1String("rgba(10, 15, 40, 200)"),
     QLatin1String("#00F5D4"), QLatin1String("#FFEEAD"), QLatin1String("#9B5DE5"),
     QLatin1String("#240046"), QLatin1String("#540B0E")},
    {QLatin1String("Midnight Gold"), QLatin1String("#0F0F0F"),
     QLatin1String("rgba(30, 30, 30, 200)"), QLatin1String("#FFD700"), QLatin1String("#FFFFFF"),
     QLatin1String("#BDBDBD"), QLatin1String("#333333"), QLatin1String("#444")},
    {QLatin1String("Nordic Ice"), QLatin1String("#2E3440"), QLatin1String("rgba(59, 66, 82, 220)"),
     QLatin1String("#88C0D0"), QLatin1String("#ECEFF4"), QLatin1String("#D8DEE9"),
     QLatin1String("#434C5E"), QLatin1String("#4C566A")},
}};

// The theme in force at every start, of the setup dialog, and the fallback for unknown names.
inline constexpr QLatin1String DEFAULT_THEME("Vantor Crimson");

// The entry of THEMES with exactly this name (case-sensitive), or the default theme.
const Theme& find_theme(const QString& theme_name);

// How much room the main window gives its contents: the full window, a window too short for the
// full cards (a laptop screen of 768 or 720 pixels), and mini mode.
enum class WindowLook { Full, Short, Mini };

// The application style sheet for the theme; an unknown name gives the default theme's sheet.
// The Short and Mini looks are the same sheet followed by rules that make things smaller.
QString get_stylesheet(const QString& theme_name, WindowLook look = WindowLook::Full);
// compact: mini mode's sheet.
inline QString get_stylesheet(const QString& theme_name, bool compact) {
    return get_stylesheet(theme_name, compact ? WindowLook::Mini : WindowLook::Full);
}

// A theme colour as written in THEMES ("#RGB"-style names and "rgba(r, g, b, a)").
QColor theme_colour(QLatin1String written);
