/*
 * Turns a stats snapshot into the text and bar values of six cards and a one-line server summary.
 * The grid is installed before the cards are made, so adding a card to it also gives the card its
 * parent and owner. Row visibility and card compactness are set separately, and neither stops the
 * cards from taking readings. The cards fall back to zero or a placeholder for a missing value,
 * while the summary remembers its system, kernel and cores.
 */
#include "dashboard.h"

#include "card.h"
#include "decimal_text.h"
#include "elided_label.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <algorithm>

namespace {

// A rate bar is full at a decimal million bytes per second.
double rate_bar(double bytes_per_second) {
    // The scale is decimal but the text beside it is binary: at 1000000 bytes per second the bar
    // is full while the text reads 976.56 KB/s. 3000000 would give 300 and is capped at 100.
    return std::min(100.0, (bytes_per_second / 1000000.0) * 100.0);
}

QString total_text(std::optional<quint64> bytes) {
    // Integer division drops the remainder: 5000000 bytes read as 4 MB.
    return QStringLiteral("TTL: %1 MB").arg(bytes.value_or(0) / 1048576u);
}

Card* make_card(const char* title, const char* name, bool chart) {
    // Made without a parent, the card has no shadow yet; it gets one on the parent change when the
    // grid takes it in.
    auto* card = new Card(QLatin1String(title), nullptr, chart);
    card->setObjectName(QLatin1String(name));
    return card;
}

const QString INFO_STYLE = QStringLiteral("color: #888; font-family: Consolas; font-size: 11px;");
const QString FOOTER_STYLE =
    QStringLiteral("color: #333; font-weight: 900; letter-spacing: 5px; font-size: 12px;");

} // namespace

// The comparison is strict: exactly 1048576 still reads 1024.00 KB/s, and 1572864 reads 1.50 MB/s.
QString Dashboard::format_speed(double b_s) {
    if (b_s > 1048576.0)
        return fixed_decimals(b_s / 1048576.0, 2) + QStringLiteral(" MB/s");
    return fixed_decimals(b_s / 1024.0, 2) + QStringLiteral(" KB/s");
}

Dashboard::Dashboard(QWidget* parent)
    : QWidget(parent), grid_(new QGridLayout(this)), cpu_(make_card("CORE LOAD", "c_cpu", true)),
      mem_(make_card("MEM RESERVES", "c_mem", true)),
      disk_(make_card("STORAGE CLUSTER", "c_disk", false)), in_(make_card("UPLINK", "c_in", false)),
      out_(make_card("DOWNLINK", "c_out", false)), up_(make_card("SYSTEM UPTIME", "c_up", false)) {
    setObjectName(QStringLiteral("stats_grid_widget"));
    grid_->setObjectName(QStringLiteral("stats_grid"));
    grid_->setSpacing(15);
    grid_->addWidget(cpu_, 0, 0);
    grid_->addWidget(mem_, 0, 1);
    grid_->addWidget(disk_, 0, 2);
    grid_->addWidget(in_, 1, 0);
    grid_->addWidget(out_, 1, 1);
    grid_->addWidget(up_, 1, 2);
    // Three equal columns, whatever the cards hold.
    for (int column = 0; column < 3; ++column)
        grid_->setColumnStretch(column, 1);
}

// Changes visibility only; margins and chart height are left to set_look. Each card hides or shows
// its shadow along with itself.
void Dashboard::set_mini(bool mini) {
    for (Card* card : {in_, out_, up_})
        card->setVisible(!mini);
}

void Dashboard::set_look(bool compact, int spacing) {
    grid_->setSpacing(spacing);
    for (Card* card : {cpu_, mem_, disk_, in_, out_, up_})
        card->set_compact(compact);
}

// A percentage goes out three ways: 42.7 is written as 42.7%, fills the bar to 42 and enters the
// chart, where there is one, as 42.7.
void Dashboard::show_stats(const StatsSnapshot& stats) {
    const double cpu = stats.cpu_percent.value_or(0);
    cpu_->update(fixed_decimals(cpu, 1) + QLatin1Char('%'),
                 QStringLiteral("I/O WAIT: ") + stats.cpu_wa.value_or(QStringLiteral("0.0")) +
                     QLatin1Char('%'),
                 cpu);

    const double mem = stats.mem_percent.value_or(0);
    mem_->update(fixed_decimals(mem, 1) + QLatin1Char('%'),
                 QStringLiteral("%1 / %2 MB")
                     .arg(stats.mem_used.value_or(0))
                     .arg(stats.mem_total.value_or(0)),
                 mem);

    const qint64 disk = stats.disk_percent.value_or(0);
    disk_->update(QString::number(disk) + QLatin1Char('%'),
                  QStringLiteral("USED: ") + stats.disk_used.value_or(QStringLiteral("0G")) +
                      QStringLiteral(" / ") + stats.disk_total.value_or(QStringLiteral("0G")),
                  double(disk));

    const double in_speed = stats.net_in_speed.value_or(0);
    const double out_speed = stats.net_out_speed.value_or(0);
    in_->update(format_speed(in_speed), total_text(stats.net_in_total), rate_bar(in_speed));
    out_->update(format_speed(out_speed), total_text(stats.net_out_total), rate_bar(out_speed));

    // Uptime has no upper end to measure against, so its bar is kept full.
    up_->update(stats.uptime.value_or(QStringLiteral("...")), QStringLiteral("SYSTEM IS UP"), 100);
}

InfoBar::InfoBar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("bottom_info"));
    setProperty("class", QStringLiteral("Card"));
    auto* layout = new QHBoxLayout(this);

    // The server names its system and kernel, at any length: the line elides, never widens.
    summary_ =
        new ElidedLabel(QStringLiteral("System: Linux | Kernel: ... | Cores: ... | Load: ..."));
    summary_->setObjectName(QStringLiteral("sys_info_l"));
    summary_->setAccessibleDescription(QStringLiteral("Server summary"));
    summary_->setStyleSheet(INFO_STYLE);
    auto* footer = new QLabel(QStringLiteral("VANTOR VPS HALBRIX V4.0"));
    footer->setTextFormat(Qt::PlainText);
    footer->setStyleSheet(FOOTER_STYLE);

    // The stretch gives the summary all the width the footer leaves.
    layout->addWidget(summary_, 1);
    layout->addWidget(footer);
}

// System, kernel and cores come only with full polls; the light polls in between keep the last
// ones shown instead of falling back to the placeholders four times out of five.
void InfoBar::show_stats(const StatsSnapshot& stats) {
    if (stats.os)
        shown_os_ = *stats.os;
    if (stats.kernel)
        shown_kernel_ = *stats.kernel;
    if (stats.cores)
        shown_cores_ = *stats.cores;
    // All four values go in with one arg() call, so a %1 inside a server's text is not replaced in
    // turn. The load is not remembered: without one the line shows dots.
    summary_->setText(QStringLiteral("System: %1 | Kernel: %2 | Cores: %3 | Load: %4")
                          .arg(shown_os_, shown_kernel_, shown_cores_,
                               stats.load_avg.value_or(QStringLiteral("..."))));
}
