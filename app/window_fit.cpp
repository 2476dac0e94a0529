// The window on the screen it has: a size that fits the screen's free area, a shorter look for
// windows under 900 pixels high, and the keyboard's place when a page is shown.

#include "dashboard.h"
#include "elided_label.h"
#include "log_page.h"
#include "nginx_page.h"
#include "settings_page.h"
#include "shell_page.h"
#include "storage_page.h"
#include "table_page.h"
#include "themes.h"
#include "vps_monitor_app.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The window's margins and the spacing of its bands and cards, in each look.
struct Spacing {
    int margin;
    int spacing;
    int header_spacing; // -1: the style's
};
constexpr Spacing FULL_SPACING{20, 15, -1};
constexpr Spacing SHORT_SPACING{10, 8, -1};
// Between the host line and the three buttons: with less, a full IPv4 address fits beside them.
constexpr Spacing MINI_SPACING{8, 8, 4};

// Below this height the cards of the full look leave the tables too few rows; above the second
// the short look goes back to the full one. The gap keeps a height near the line from switching
// at every resize.
constexpr int SHORT_BELOW = 860;
constexpr int FULL_FROM = 880;

// The room a window manager's frame takes around a window that has not been shown yet, when no
// frame can be measured: a title bar and thin borders.
constexpr QMargins GUESSED_FRAME(4, 32, 4, 4);

// The header row: the layout beside the bands that holds the header's buttons.
QLayout* header_row(const VPSMonitorApp& window) {
    for (int i = 0; i < window.main_layout->count(); ++i) {
        QLayout* row = window.main_layout->itemAt(i)->layout();
        if (row && row->indexOf(window.compact_btn) >= 0)
            return row;
    }
    return nullptr;
}

QScreen* screen_of(const QWidget& window) {
    QScreen* screen = window.screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

// The frame the window manager draws around the window, as far as it is known.
QMargins frame_of(const QWidget& window) {
    if (!window.isVisible() || window.frameGeometry() == window.geometry())
        return window.isVisible() ? QMargins() : GUESSED_FRAME;
    const QRect outer = window.frameGeometry();
    const QRect inner = window.geometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

} // namespace

QSize VPSMonitorApp::fit_to_screen(QSize wanted) const {
    const QScreen* screen = screen_of(*this);
    if (!screen)
        return wanted;
    const QMargins frame = frame_of(*this);
    const QSize room = screen->availableGeometry().size() -
                       QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
    return wanted.boundedTo(room.expandedTo(QSize(1, 1)));
}

void VPSMonitorApp::keep_on_screen() {
    const QScreen* screen = screen_of(*this);
    if (!screen || isMaximized() || isFullScreen())
        return;
    const QRect room = screen->availableGeometry();
    const QMargins frame = frame_of(*this);
    QRect outer = geometry().marginsAdded(frame);
    if (outer.right() > room.right())
        outer.moveRight(room.right());
    if (outer.bottom() > room.bottom())
        outer.moveBottom(room.bottom());
    if (outer.left() < room.left())
        outer.moveLeft(room.left());
    if (outer.top() < room.top())
        outer.moveTop(room.top());
    if (outer.marginsRemoved(frame) != geometry())
        move(outer.topLeft());
}

WindowLook VPSMonitorApp::current_look() const {
    if (compact_mode)
        return WindowLook::Mini;
    return short_look ? WindowLook::Short : WindowLook::Full;
}

// Everything that the looks draw differently: the sheet, the margins, the cards, and a status
// line kept to one line in mini mode (a wrapped failure would push the cards out of the window).
void VPSMonitorApp::apply_look() {
    const WindowLook look = current_look();
    setStyleSheet(get_stylesheet(current_theme, look));
    const Spacing spacing = look == WindowLook::Full    ? FULL_SPACING
                            : look == WindowLook::Short ? SHORT_SPACING
                                                        : MINI_SPACING;
    main_layout->setContentsMargins(spacing.margin, spacing.margin, spacing.margin, spacing.margin);
    main_layout->setSpacing(spacing.spacing);
    dashboard->set_look(look != WindowLook::Full, spacing.spacing);
    if (QLayout* header = header_row(*this))
        header->setSpacing(spacing.header_spacing);
    if (auto* status = qobject_cast<ElidedLabel*>(status_l)) {
        status->setWordWrap(look != WindowLook::Mini);
        status->set_eliding(look == WindowLook::Mini);
    }
}

bool VPSMonitorApp::is_short(int height) {
    return height < SHORT_BELOW;
}

// The look follows the window's height: a window that the screen holds only under 900 pixels
// high gets the short one, whether it was sized so, maximized or resized by hand.
void VPSMonitorApp::fit_look_to_height(int height) {
    if (compact_mode)
        return;
    const bool want_short = short_look ? height < FULL_FROM : height < SHORT_BELOW;
    if (want_short == short_look)
        return;
    short_look = want_short;
    apply_look();
}

void VPSMonitorApp::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    fit_look_to_height(event->size().height());
}

QWidget* VPSMonitorApp::page_control(int index) const {
    const QWidget* page = tabs->widget(index);
    const std::pair<const QWidget*, QWidget*> controls[] = {
        {containers_page, containers_page->table()},
        {processes_page, processes_page->table()},
        {nginx_page, nginx_page->list()},
        {services_page, services_page->table()},
        {sockets_page, sockets_page->table()},
        {log_page, log_page->view()},
        {tab_files, storage_page->table()},
        {shell_page, shell_page->input()},
        {settings_page, settings_page->interval_combo()},
    };
    for (const auto& [owner, control] : controls) {
        if (owner == page)
            return control;
    }
    return nullptr;
}

// A page that is shown takes the keyboard at its main control, so that what the user types next
// goes there and not to a header button that happened to hold the focus: typed into the shell,
// a space on a focused DISCONNECT would end the session. One walking the tab bar with the arrow
// keys stays on it.
void VPSMonitorApp::focus_page(int index) {
    if (tabs->tabBar()->hasFocus() || compact_mode)
        return;
    if (QWidget* control = page_control(index))
        control->setFocus(Qt::OtherFocusReason);
}
