// The tab widget and its information pages: containers, processes, nginx sites (with the
// viewer of a site's configuration), services, sockets and the log tail; and the tables half of
// update_ui.

#include "background_jobs.h"
#include "log_lines.h"
#include "utf8_text.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <array>

namespace {

// The columns of a process row (ps aux, eleven cells) that the table shows: user, PID, %CPU,
// %MEM, start time and command line.
constexpr std::array<qsizetype, 6> PROCESS_COLUMNS{0, 1, 2, 3, 8, 10};

// A row short of cells keeps its columns in place: the reduction stops at the first missing one.
TableRows process_rows(const TableRows& rows) {
    TableRows reduced;
    reduced.reserve(rows.size());
    for (const TableRow& row : rows) {
        TableRow cells;
        for (const qsizetype column : PROCESS_COLUMNS) {
            if (column >= row.size())
                break;
            cells.append(row[column]);
        }
        reduced.append(cells);
    }
    return reduced;
}

// Keeps a log view on its last lines also when its text came while its page was hidden: a hidden
// view has no size to scroll in, so moving its cursor to the end does not scroll it, and it would
// open at its oldest lines. The view is scrolled to its end when it is shown, unless its text is
// unchanged since the user last saw it (the user's own scrolling then stays).
class FollowsTail : public QObject {
  public:
    explicit FollowsTail(QPlainTextEdit* view) : QObject(view), view_(view) {
        view->installEventFilter(this);
        QObject::connect(view, &QPlainTextEdit::textChanged, this, [this] {
            if (!view_->isVisible())
                pending_ = true;
        });
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_ && event->type() == QEvent::Show && pending_) {
            pending_ = false;
            // After the show, once the view has its size.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    view_->moveCursor(QTextCursor::End);
                    view_->ensureCursorVisible();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

  private:
    QPlainTextEdit* view_;
    bool pending_ = false;
};

QWidget* make_page(const char* name) {
    auto* page = new QWidget;
    page->setObjectName(QLatin1String(name));
    new QVBoxLayout(page);
    return page;
}

QTableWidget* add_table(QWidget* page, const char* name, const char* accessible_name,
                        const QStringList& headers) {
    QTableWidget* table = VPSMonitorApp::create_table(headers);
    table->setObjectName(QLatin1String(name));
    table->setAccessibleName(QLatin1String(accessible_name));
    page->layout()->addWidget(table);
    return table;
}

} // namespace

void VPSMonitorApp::setup_tabs() {
    const struct {
        QWidget* VPSMonitorApp::*page;
        const char* name;
        const char* title;
        void (VPSMonitorApp::*build)();
    } pages[] = {
        {&VPSMonitorApp::tab_docker, "tab_docker", "CONTAINERS", &VPSMonitorApp::setup_docker_tab},
        {&VPSMonitorApp::tab_proc, "tab_proc", "PROCESSES", &VPSMonitorApp::setup_proc_tab},
        {&VPSMonitorApp::tab_nginx, "tab_nginx", "NGINX", &VPSMonitorApp::setup_nginx_tab},
        {&VPSMonitorApp::tab_serv, "tab_serv", "SERVICES", &VPSMonitorApp::setup_serv_tab},
        {&VPSMonitorApp::tab_net, "tab_net", "NETWORK", &VPSMonitorApp::setup_net_tab},
        {&VPSMonitorApp::tab_logs, "tab_logs", "FIREWALL", &VPSMonitorApp::setup_logs_tab},
        {&VPSMonitorApp::tab_files, "tab_files", "STORAGE", &VPSMonitorApp::setup_files_tab},
        {&VPSMonitorApp::tab_term, "tab_term", "SHELL", &VPSMonitorApp::setup_terminal_tab},
        {&VPSMonitorApp::tab_settings, "tab_settings", "SETTINGS",
         &VPSMonitorApp::setup_settings_tab},
    };
    for (const auto& page : pages) {
        this->*page.page = make_page(page.name);
        (this->*page.build)();
        tabs->addTab(this->*page.page, QLatin1String(page.title));
    }
    tabs->setAccessibleName(QStringLiteral("Server pages"));
    // Connected last: adding the first page makes it current, and that is no user's choice.
    QObject::connect(tabs, &QTabWidget::currentChanged, this, &VPSMonitorApp::focus_page);
    QObject::connect(tabs, &QTabWidget::currentChanged, this, &VPSMonitorApp::on_tab_changed);
}

void VPSMonitorApp::setup_docker_tab() {
    docker_t = add_table(tab_docker, "docker_t", "Containers",
                         {QStringLiteral("Name"), QStringLiteral("CPU %"), QStringLiteral("Memory"),
                          QStringLiteral("Net I/O"), QStringLiteral("Block I/O")});
}

void VPSMonitorApp::setup_proc_tab() {
    proc_t =
        add_table(tab_proc, "proc_t", "Busiest processes",
                  {QStringLiteral("USER"), QStringLiteral("PID"), QStringLiteral("%CPU"),
                   QStringLiteral("%MEM"), QStringLiteral("START"), QStringLiteral("COMMAND")});
}

void VPSMonitorApp::setup_nginx_tab() {
    auto* row = new QHBoxLayout;
    nginx_list = new QListWidget;
    nginx_list->setObjectName(QStringLiteral("nginx_list"));
    nginx_list->setAccessibleName(QStringLiteral("nginx sites"));
    nginx_list->setFixedWidth(250);
    nginx_cfg = new QPlainTextEdit;
    nginx_cfg->setObjectName(QStringLiteral("nginx_cfg"));
    nginx_cfg->setAccessibleName(QStringLiteral("Site configuration"));
    nginx_cfg->setReadOnly(true);
    nginx_cfg->setTabChangesFocus(true);
    row->addWidget(nginx_list);
    row->addWidget(nginx_cfg);
    static_cast<QVBoxLayout*>(tab_nginx->layout())->addLayout(row);
    // Each site shows readably and keeps its exact name for the read.
    QObject::connect(nginx_list, &QListWidget::currentItemChanged, this,
                     [this](const QListWidgetItem* site) {
                         if (site)
                             load_nginx_cfg(site->data(Qt::UserRole).toString());
                     });
}

void VPSMonitorApp::setup_serv_tab() {
    serv_t = add_table(tab_serv, "serv_t", "Services",
                       {QStringLiteral("Unit"), QStringLiteral("Load"), QStringLiteral("Active"),
                        QStringLiteral("Sub"), QStringLiteral("Description")});
}

void VPSMonitorApp::setup_net_tab() {
    net_t = add_table(tab_net, "net_t", "Listening sockets",
                      {QStringLiteral("Proto"), QStringLiteral("State"),
                       QStringLiteral("Local Address"), QStringLiteral("Foreign Address")});
}

void VPSMonitorApp::setup_logs_tab() {
    logs_view = new QPlainTextEdit;
    logs_view->setObjectName(QStringLiteral("logs_view"));
    logs_view->setAccessibleName(QStringLiteral("Log tail"));
    logs_view->setReadOnly(true);
    logs_view->setTabChangesFocus(true);
    new FollowsTail(logs_view);
    tab_logs->layout()->addWidget(logs_view);
}

// The read runs as a job, so the window never waits for the server. A site chosen while another one
// loads is read next; of several chosen meanwhile only the last, so the viewer ends on the site the
// user chose last.
void VPSMonitorApp::load_nginx_cfg(const QString& site) {
    if (site.isEmpty())
        return;
    if (nginx_busy) {
        nginx_pending = site;
        return;
    }
    nginx_busy = true;
    VPSMonitor* server = monitor.get();
    jobs->run<std::optional<QString>>(
        [server, site] { return server->get_nginx_config(site); },
        [this](std::optional<QString> text) {
            nginx_busy = false;
            if (text && !text->isEmpty())
                nginx_cfg->setPlainText(*text);
            else
                nginx_cfg->setPlainText(QStringLiteral("Failed to load config."));
            if (!nginx_pending.isEmpty())
                load_nginx_cfg(std::exchange(nginx_pending, QString()));
        });
}

// The tables half of update_ui, outside mini mode only.
void VPSMonitorApp::update_tables(const StatsSnapshot& stats) {
    update_table(docker_t, stats.docker.value_or(TableRows()));
    update_table(proc_t, process_rows(stats.processes.value_or(TableRows())));
    update_table(serv_t, stats.services.value_or(TableRows()));
    update_table(net_t, stats.netstat.value_or(TableRows()));

    // An unchanged log leaves the view alone, so the user's scroll position stays.
    if (stats.logs_raw && *stats.logs_raw != shown_logs) {
        shown_logs = *stats.logs_raw;
        logs_view->setPlainText(log_view_text(shown_logs));
        logs_view->moveCursor(QTextCursor::End);
    }

    // Filled once: sites that come or go later show after a restart of the program.
    if (stats.nginx_sites && nginx_list->count() == 0) {
        for (const QString& site : std::as_const(*stats.nginx_sites)) {
            auto* item = new QListWidgetItem(readable_text(site), nginx_list);
            item->setData(Qt::UserRole, site);
        }
    }
}
