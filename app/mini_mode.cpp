// Mini mode: the header and the first row of cards in a small fixed-size window. Like the other
// settings it is not stored; every start shows the full window.

#include "card.h"
#include "elided_label.h"
#include "themes.h"
#include "vps_monitor_app.h"

#include <QFrame>
#include <QGridLayout>
#include <QLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <array>

namespace {

constexpr QSize MINI_SIZE(450, 280);
constexpr QSize FULL_SIZE(1200, 900);
// The window's margins and the spacing of its bands and cards: as init_ui and init_dashboard set
// them, and in mini mode.
constexpr int FULL_MARGIN = 20;
constexpr int FULL_SPACING = 15;
constexpr int MINI_MARGIN = 8;
constexpr int MINI_SPACING = 8;
// Between the host line and the three buttons: with less, a full IPv4 address fits beside them.
constexpr int MINI_HEADER_SPACING = 4;

// The header row: the layout beside the bands that holds the header's buttons.
QLayout* header_row(const VPSMonitorApp& window) {
    for (int i = 0; i < window.main_layout->count(); ++i) {
        QLayout* row = window.main_layout->itemAt(i)->layout();
        if (row && row->indexOf(window.compact_btn) >= 0)
            return row;
    }
    return nullptr;
}

// Everything that mini mode draws smaller: the compact sheet, the margins, the cards, and a
// status line kept to one line (a wrapped failure would push the cards out of the window).
void set_compact_look(VPSMonitorApp& window, bool compact) {
    window.setStyleSheet(get_stylesheet(window.current_theme, compact));
    const int margin = compact ? MINI_MARGIN : FULL_MARGIN;
    window.main_layout->setContentsMargins(margin, margin, margin, margin);
    window.main_layout->setSpacing(compact ? MINI_SPACING : FULL_SPACING);
    window.stats_grid->setSpacing(compact ? MINI_SPACING : FULL_SPACING);
    if (QLayout* header = header_row(window))
        header->setSpacing(compact ? MINI_HEADER_SPACING : -1);
    for (Card* card :
         {window.c_cpu, window.c_mem, window.c_disk, window.c_in, window.c_out, window.c_up})
        card->set_compact(compact);
    if (auto* status = qobject_cast<ElidedLabel*>(window.status_l)) {
        status->setWordWrap(!compact);
        status->set_eliding(compact);
    }
}

} // namespace

void VPSMonitorApp::toggle_compact() {
    compact_mode = !compact_mode;
    const std::array<QWidget*, 5> full_only{tabs, bottom_info, c_in, c_out, c_up};
    for (QWidget* part : full_only)
        part->setVisible(!compact_mode);
    set_compact_look(*this, compact_mode);
    if (compact_mode) {
        setFixedSize(MINI_SIZE);
        compact_btn->setText(QStringLiteral("RESTORE"));
        return;
    }
    setMinimumSize(FULL_SIZE);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(FULL_SIZE);
    compact_btn->setText(QStringLiteral("MINI-MODE"));
}
