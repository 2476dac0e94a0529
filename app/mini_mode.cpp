// Mini mode: the header and the first row of cards in a small fixed-size window. Like the other
// settings it is not stored; every start shows the full window.

#include "dashboard.h"
#include "vps_monitor_app.h"

#include <QFrame>
#include <QPushButton>
#include <QTabWidget>
#include <array>
#include <utility>

namespace {

constexpr QSize MINI_SIZE(450, 280);

} // namespace

// Back from mini mode the window takes its full size where the screen has room for it, and
// otherwise the room there is, at most: a 1200 x 900 window on a 768-pixel screen would hide
// the shell's input line and the tables' last rows below the screen's edge, and a minimum of
// that size would keep the user from making it smaller. A window that was maximized is
// maximized again.
void VPSMonitorApp::toggle_compact() {
    compact_mode = !compact_mode;
    const std::array<QWidget*, 2> full_only{tabs, info_bar};
    if (compact_mode) {
        maximized_before_mini = isMaximized();
        if (maximized_before_mini)
            showNormal();
    }
    for (QWidget* part : full_only)
        part->setVisible(!compact_mode);
    dashboard->set_mini(compact_mode);
    if (compact_mode) {
        apply_look();
        setFixedSize(MINI_SIZE);
        compact_btn->setText(QStringLiteral("RESTORE"));
        // The focus may have been on the hidden tabs; on the button it can only leave mini mode.
        compact_btn->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QSize full = fit_to_screen(FULL_SIZE);
    short_look = is_short(full.height());
    apply_look();
    setMinimumSize(full);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(full);
    keep_on_screen();
    if (std::exchange(maximized_before_mini, false))
        showMaximized();
    compact_btn->setText(QStringLiteral("MINI-MODE"));
    focus_page(tabs->currentIndex());
}
