#include "nginx_page.h"

#include "background_jobs.h"
#include "utf8_text.h"
#include "vps_monitor.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QVBoxLayout>

NginxPage::NginxPage(PageServices services, QWidget* parent)
    : QWidget(parent), services_(services), list_(new QListWidget), viewer_(new QPlainTextEdit) {
    setObjectName(QStringLiteral("tab_nginx"));
    list_->setObjectName(QStringLiteral("nginx_list"));
    list_->setAccessibleName(QStringLiteral("nginx sites"));
    list_->setFixedWidth(250);
    viewer_->setObjectName(QStringLiteral("nginx_cfg"));
    viewer_->setAccessibleName(QStringLiteral("Site configuration"));
    viewer_->setReadOnly(true);
    viewer_->setTabChangesFocus(true);
    auto* row = new QHBoxLayout;
    row->addWidget(list_);
    row->addWidget(viewer_);
    auto* box = new QVBoxLayout(this);
    box->addLayout(row);
    // Each site shows readably and keeps its exact name for the read.
    QObject::connect(list_, &QListWidget::currentItemChanged, this,
                     [this](const QListWidgetItem* site) {
                         if (site)
                             load_config(site->data(Qt::UserRole).toString());
                     });
}

void NginxPage::show_stats(const StatsSnapshot& stats) {
    if (!stats.nginx_sites || list_->count() != 0)
        return;
    for (const QString& site : std::as_const(*stats.nginx_sites)) {
        auto* item = new QListWidgetItem(readable_text(site), list_);
        item->setData(Qt::UserRole, site);
    }
}

// The read runs as a job, so the window never waits for the server. A site chosen while another one
// loads is read next; of several chosen meanwhile only the last, so the viewer ends on the site the
// user chose last.
void NginxPage::load_config(const QString& site) {
    if (site.isEmpty())
        return;
    if (busy_) {
        pending_ = site;
        return;
    }
    busy_ = true;
    VPSMonitor* server = &services_.monitor;
    services_.jobs.run<std::optional<QString>>(
        [server, site] { return server->get_nginx_config(site); },
        [this](std::optional<QString> text) {
            busy_ = false;
            if (text && !text->isEmpty())
                viewer_->setPlainText(*text);
            else
                viewer_->setPlainText(QStringLiteral("Failed to load config."));
            if (!pending_.isEmpty())
                load_config(std::exchange(pending_, QString()));
        });
}

void NginxPage::end_session() {
    busy_ = false;
    pending_.clear();
}
