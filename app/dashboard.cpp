#include "card.h"
#include "decimal_text.h"
#include "elided_label.h"
#include "vps_monitor_app.h"

#include <QAction>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <algorithm>

namespace {

// A rate bar is full at a decimal million bytes per second.
double rate_bar(double bytes_per_second) {
    return std::min(100.0, (bytes_per_second / 1000000.0) * 100.0);
}

QString total_text(std::optional<quint64> bytes) {
    return QStringLiteral("TTL: %1 MB").arg(bytes.value_or(0) / 1048576u);
}

const QString INFO_STYLE = QStringLiteral("color: #888; font-family: Consolas; font-size: 11px;");
const QString FOOTER_STYLE =
    QStringLiteral("color: #333; font-weight: 900; letter-spacing: 5px; font-size: 12px;");

} // namespace

QString VPSMonitorApp::format_speed(double b_s) {
    if (b_s > 1048576.0)
        return fixed_decimals(b_s / 1048576.0, 2) + QStringLiteral(" MB/s");
    return fixed_decimals(b_s / 1024.0, 2) + QStringLiteral(" KB/s");
}

// The card grid, right under the header row: three cards with a trend or a gauge on top, the
// network and uptime below.
QWidget* VPSMonitorApp::init_dashboard() {
    stats_grid_widget = new QWidget;
    stats_grid_widget->setObjectName(QStringLiteral("stats_grid_widget"));
    stats_grid = new QGridLayout(stats_grid_widget);
    stats_grid->setObjectName(QStringLiteral("stats_grid"));
    stats_grid->setSpacing(15);

    const auto make_card = [](const char* title, const char* name, bool chart) {
        auto* card = new Card(QLatin1String(title), nullptr, chart);
        card->setObjectName(QLatin1String(name));
        return card;
    };
    c_cpu = make_card("CORE LOAD", "c_cpu", true);
    c_mem = make_card("MEM RESERVES", "c_mem", true);
    c_disk = make_card("STORAGE CLUSTER", "c_disk", false);
    c_in = make_card("UPLINK", "c_in", false);
    c_out = make_card("DOWNLINK", "c_out", false);
    c_up = make_card("SYSTEM UPTIME", "c_up", false);

    stats_grid->addWidget(c_cpu, 0, 0);
    stats_grid->addWidget(c_mem, 0, 1);
    stats_grid->addWidget(c_disk, 0, 2);
    stats_grid->addWidget(c_in, 1, 0);
    stats_grid->addWidget(c_out, 1, 1);
    stats_grid->addWidget(c_up, 1, 2);
    // Three equal columns, whatever the cards hold.
    for (int column = 0; column < 3; ++column)
        stats_grid->setColumnStretch(column, 1);
    return stats_grid_widget;
}

// The info bar, the window's last band: the server summary and the fixed footer. Both labels
// keep their own colours in every theme.
QFrame* VPSMonitorApp::init_info_bar() {
    bottom_info = new QFrame;
    bottom_info->setObjectName(QStringLiteral("bottom_info"));
    bottom_info->setProperty("class", QStringLiteral("Card"));
    auto* layout = new QHBoxLayout(bottom_info);

    // The server names its system and kernel, at any length: the line elides, never widens.
    sys_info_l =
        new ElidedLabel(QStringLiteral("System: Linux | Kernel: ... | Cores: ... | Load: ..."));
    sys_info_l->setObjectName(QStringLiteral("sys_info_l"));
    sys_info_l->setAccessibleDescription(QStringLiteral("Server summary"));
    sys_info_l->setStyleSheet(INFO_STYLE);
    auto* footer = new QLabel(QStringLiteral("VANTOR VPS HALBRIX V4.0"));
    footer->setTextFormat(Qt::PlainText);
    footer->setStyleSheet(FOOTER_STYLE);

    layout->addWidget(sys_info_l, 1);
    layout->addWidget(footer);
    return bottom_info;
}

void VPSMonitorApp::update_ui(const StatsSnapshot& stats) {
    update_dashboard(stats);
    // The tab widget is hidden in mini mode; its content waits for the next snapshot after it.
    if (!compact_mode)
        update_tables(stats);
}

// The cards half of update_ui: every card and the info line, also in mini mode, so that leaving
// it shows the latest reading at once.
void VPSMonitorApp::update_dashboard(const StatsSnapshot& stats) {
    const double cpu = stats.cpu_percent.value_or(0);
    c_cpu->update(fixed_decimals(cpu, 1) + QLatin1Char('%'),
                  QStringLiteral("I/O WAIT: ") + stats.cpu_wa.value_or(QStringLiteral("0.0")) +
                      QLatin1Char('%'),
                  cpu);

    const double mem = stats.mem_percent.value_or(0);
    c_mem->update(fixed_decimals(mem, 1) + QLatin1Char('%'),
                  QStringLiteral("%1 / %2 MB")
                      .arg(stats.mem_used.value_or(0))
                      .arg(stats.mem_total.value_or(0)),
                  mem);
    // The tray menu tells the same figures as the cards, for a window kept in the tray.
    if (stat_cpu_act)
        stat_cpu_act->setText(QStringLiteral("CPU: ") + fixed_decimals(cpu, 1) + QLatin1Char('%'));
    if (stat_ram_act)
        stat_ram_act->setText(QStringLiteral("RAM: ") + fixed_decimals(mem, 1) + QLatin1Char('%'));

    const qint64 disk = stats.disk_percent.value_or(0);
    c_disk->update(QString::number(disk) + QLatin1Char('%'),
                   QStringLiteral("USED: ") + stats.disk_used.value_or(QStringLiteral("0G")) +
                       QStringLiteral(" / ") + stats.disk_total.value_or(QStringLiteral("0G")),
                   double(disk));

    const double in_speed = stats.net_in_speed.value_or(0);
    const double out_speed = stats.net_out_speed.value_or(0);
    c_in->update(format_speed(in_speed), total_text(stats.net_in_total), rate_bar(in_speed));
    c_out->update(format_speed(out_speed), total_text(stats.net_out_total), rate_bar(out_speed));

    c_up->update(stats.uptime.value_or(QStringLiteral("...")), QStringLiteral("SYSTEM IS UP"), 100);

    // System, kernel and cores come only with full polls; the light polls in between keep the
    // last ones shown instead of falling back to the placeholders four times out of five.
    if (stats.os)
        shown_os = *stats.os;
    if (stats.kernel)
        shown_kernel = *stats.kernel;
    if (stats.cores)
        shown_cores = *stats.cores;
    sys_info_l->setText(QStringLiteral("System: %1 | Kernel: %2 | Cores: %3 | Load: %4")
                            .arg(shown_os, shown_kernel, shown_cores,
                                 stats.load_avg.value_or(QStringLiteral("..."))));
}
