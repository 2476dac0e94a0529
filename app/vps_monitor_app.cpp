#include "vps_monitor_app.h"

#include "background_jobs.h"
#include "dashboard.h"
#include "elided_label.h"
#include "log_page.h"
#include "nginx_page.h"
#include "settings_page.h"
#include "shell_page.h"
#include "storage_page.h"
#include "table_page.h"
#include "themes.h"
#include "vps_monitor.h"
#include "worker.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

const QString STYLE_OK = QStringLiteral("color: #0F0;");
const QString STYLE_FAILED = QStringLiteral("color: #F55;");
const QString STYLE_OFFLINE = QStringLiteral("color: #888;");
const QString STYLE_RECONNECTING = QStringLiteral("color: #FFD700;");
const QString STYLE_WARNING = QStringLiteral("color: #FFD700;");

} // namespace

VPSMonitorApp::VPSMonitorApp(const ConnectionConfig& config_) : QMainWindow(nullptr) {
    setWindowTitle(QStringLiteral("VPS HALBRIX VANTOR V4"));
    // 1200 x 900 where the screen has room; on a laptop's 768 or 720 pixels, the room there is.
    resize(fit_to_screen(FULL_SIZE));
    short_look = is_short(height());
    config = config_;
    current_theme = DEFAULT_THEME;
    setStyleSheet(get_stylesheet(current_theme));
    monitor = std::make_unique<VPSMonitor>(config.host, config.user, config.key_path, config.port);
    compact_mode = false;

    jobs = new BackgroundJobs(this);
    init_ui();
    // Return presses the focused button, as Space does; outside a dialog that is what auto-default
    // means, and there is no default button for it to take the place of.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(true);
    if (short_look)
        apply_look();
    // The first page's table holds the keyboard, not the first button of the header.
    focus_page(tabs->currentIndex());
    setup_tray();

    worker = std::make_unique<Worker>(*monitor);
    QObject::connect(worker.get(), &Worker::stats_updated, this, &VPSMonitorApp::update_ui,
                     Qt::QueuedConnection);
    QObject::connect(worker.get(), &Worker::status_updated, this, &VPSMonitorApp::on_connected,
                     Qt::QueuedConnection);
    QObject::connect(worker.get(), &Worker::connection_lost, this,
                     &VPSMonitorApp::on_connection_lost, Qt::QueuedConnection);
    start_worker();
}

VPSMonitorApp::~VPSMonitorApp() {
    cleanup();
    // The menu goes before the tray icon, a child that the base class deletes later.
    if (tray)
        tray->setContextMenu(nullptr);
}

void VPSMonitorApp::init_ui() {
    central = new QWidget;
    central->setObjectName(QStringLiteral("central"));
    setCentralWidget(central);
    main_layout = new QVBoxLayout(central);
    main_layout->setObjectName(QStringLiteral("main_layout"));
    main_layout->setContentsMargins(20, 20, 20, 20);
    main_layout->setSpacing(15);

    init_header();
    dashboard = new Dashboard;
    main_layout->addWidget(dashboard);

    tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("tabs"));
    main_layout->addWidget(tabs);
    setup_tabs();

    info_bar = new InfoBar;
    main_layout->addWidget(info_bar);
}

void VPSMonitorApp::setup_tabs() {
    const PageServices services{*monitor, *jobs};
    containers_page = TablePage::containers();
    processes_page = TablePage::processes();
    nginx_page = new NginxPage(services);
    services_page = TablePage::services();
    sockets_page = TablePage::sockets();
    log_page = new LogPage;
    tab_files = new QWidget;
    tab_files->setObjectName(QStringLiteral("tab_files"));
    new QVBoxLayout(tab_files);
    setup_files_tab();
    shell_page = new ShellPage(services);
    settings_page = new SettingsPage(services);
    const std::pair<QWidget*, const char*> pages[] = {
        {containers_page, "CONTAINERS"}, {processes_page, "PROCESSES"}, {nginx_page, "NGINX"},
        {services_page, "SERVICES"},     {sockets_page, "NETWORK"},     {log_page, "FIREWALL"},
        {tab_files, "STORAGE"},          {shell_page, "SHELL"},         {settings_page, "SETTINGS"},
    };
    for (const auto& [page, title] : pages)
        tabs->addTab(page, QLatin1String(title));
    tabs->setAccessibleName(QStringLiteral("Server pages"));
    QObject::connect(settings_page, &SettingsPage::settings_changed, this,
                     &VPSMonitorApp::apply_settings);
    // Connected last: adding the first page makes it current, and that is no user's choice.
    QObject::connect(tabs, &QTabWidget::currentChanged, this, &VPSMonitorApp::focus_page);
    QObject::connect(tabs, &QTabWidget::currentChanged, this, &VPSMonitorApp::on_tab_changed);
}

void VPSMonitorApp::update_ui(const StatsSnapshot& stats) {
    dashboard->show_stats(stats);
    info_bar->show_stats(stats);
    show_tray_stats(stats);
    // The tab widget is hidden in mini mode; its pages wait for the next snapshot after it.
    if (compact_mode)
        return;
    for (TablePage* page : {containers_page, processes_page, services_page, sockets_page})
        page->show_stats(stats);
    log_page->show_stats(stats);
    nginx_page->show_stats(stats);
}

void VPSMonitorApp::apply_settings() {
    const int pause_ms = settings_page->interval_ms();
    if (pause_ms > 0)
        worker->interval = pause_ms;
    current_theme = settings_page->theme();
    setStyleSheet(get_stylesheet(current_theme, current_look()));
    if (tray_menu)
        tray_menu->setStyleSheet(get_stylesheet(current_theme));
    setWindowIcon(create_icon(32));
}

void VPSMonitorApp::init_header() {
    auto* header = new QHBoxLayout;

    auto* labels = new QVBoxLayout;
    // Its font is the theme's (#host_l); a long host name elides instead of widening the window.
    host_l = new ElidedLabel(QStringLiteral("TERMINAL: ") + config.host.value_or(QString()));
    host_l->setObjectName(QStringLiteral("host_l"));
    host_l->setAccessibleDescription(QStringLiteral("Server"));
    // Failures can quote the server, whose text must not be taken as markup (ElidedLabel takes
    // plain text only).
    auto* status = new ElidedLabel(QStringLiteral("STATUS: INITIALIZING CONNECTION..."));
    status_l = status;
    status_l->setObjectName(QStringLiteral("status_l"));
    status_l->setAccessibleDescription(QStringLiteral("Connection status"));
    status_l->setStyleSheet(QStringLiteral("color: #888; font-weight: bold; font-size: 11px;"));
    // A long failure (a changed host key names the known-hosts file) wraps inside the free width
    // instead of widening the window; mini mode has room for one line, and elides it there.
    status->set_eliding(false);
    status_l->setWordWrap(true);
    status_l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    labels->addWidget(host_l);
    labels->addWidget(status_l);
    header->addLayout(labels, 1);

    reconnect_btn = new QPushButton(QStringLiteral("RECONNECT"));
    reconnect_btn->setObjectName(QStringLiteral("reconnect_btn"));
    reconnect_btn->setEnabled(false);
    disconnect_btn = new QPushButton(QStringLiteral("DISCONNECT"));
    disconnect_btn->setObjectName(QStringLiteral("disconnect_btn"));
    disconnect_btn->setEnabled(true);
    compact_btn = new QPushButton(QStringLiteral("MINI-MODE"));
    compact_btn->setObjectName(QStringLiteral("compact_btn"));
    // Reached with Tab, never kept by a click: a key meant for a page must not end the session.
    for (QPushButton* button : {reconnect_btn, disconnect_btn, compact_btn}) {
        button->setFocusPolicy(Qt::TabFocus);
        header->addWidget(button);
    }

    QObject::connect(reconnect_btn, &QPushButton::clicked, this, &VPSMonitorApp::reconnect_session);
    QObject::connect(disconnect_btn, &QPushButton::clicked, this,
                     &VPSMonitorApp::disconnect_session);
    QObject::connect(compact_btn, &QPushButton::clicked, this, &VPSMonitorApp::toggle_compact);

    main_layout->addLayout(header);
}

// A focused widget that is disabled hands the keyboard to the next one in the Tab order, which
// may be any button (DISCONNECT after REFRESH, MINI-MODE after DISCONNECT); a key meant for the
// disabled one would then press that one. The keyboard goes to a chosen widget instead.
void VPSMonitorApp::set_enabled_keeping_focus(QWidget* widget, bool enabled, QWidget* instead) {
    const bool had_focus = widget->hasFocus();
    if (had_focus && !enabled && instead != nullptr)
        instead->setFocus(Qt::OtherFocusReason);
    widget->setEnabled(enabled);
}

void VPSMonitorApp::start_worker() {
    awaiting_result = true;
    session_active = true;
    worker->begin();
}

void VPSMonitorApp::on_connected(const QString& message, bool success) {
    if (!awaiting_result)
        return;
    awaiting_result = false;
    if (!success) {
        show_failure(message);
        // A connection whose file service did not start goes on polling: it can still be
        // ended.
        if (monitor->has_client() && !monitor->connection_lost())
            disconnect_btn->setEnabled(true);
        return;
    }
    QString status = QStringLiteral("STATION: ") + message.toUpper();
    // A server whose key could not be pinned is connected, but the user must know that the
    // next connection will not be checked against it.
    const std::optional<QString> warning = monitor->host_key_warning();
    if (warning)
        status += QStringLiteral(" - ") + warning->toUpper();
    status_l->setText(status);
    status_l->setStyleSheet(warning ? STYLE_WARNING : STYLE_OK);
    disconnect_btn->setEnabled(true);
    set_enabled_keeping_focus(reconnect_btn, false, page_control(tabs->currentIndex()));
    storage_page->connection_back();
    shell_page->start_shell();
}

void VPSMonitorApp::on_connection_lost(const QString& reason) {
    if (!session_active)
        return;
    show_failure(reason);
}

void VPSMonitorApp::show_failure(const QString& message) {
    status_l->setText(QStringLiteral("STATION: ") + message.toUpper());
    status_l->setStyleSheet(STYLE_FAILED);
    reconnect_btn->setEnabled(true);
    set_enabled_keeping_focus(disconnect_btn, false, reconnect_btn);
}

// The connection is closed before the poll thread is waited for: a poll or a connection attempt
// blocked on the server then returns at once, so the window never waits on the network.
void VPSMonitorApp::disconnect_session() {
    status_l->setText(QStringLiteral("STATION: DISCONNECTING..."));
    status_l->setStyleSheet(STYLE_OFFLINE);
    worker->request_stop();
    awaiting_result = false;
    session_active = false;
    end_session_jobs();
    monitor->disconnect();
    worker->stop();
    reconnect_btn->setEnabled(true);
    set_enabled_keeping_focus(disconnect_btn, false, reconnect_btn);
    status_l->setText(QStringLiteral("STATION: OFFLINE (USER DISCONNECT)"));
}

void VPSMonitorApp::reconnect_session() {
    status_l->setText(QStringLiteral("STATION: RE-ESTABLISHING..."));
    status_l->setStyleSheet(STYLE_RECONNECTING);
    // DISCONNECT ends the attempt, which may hang on a server that never answers. It comes on
    // only after the keyboard has left RECONNECT (for the page, or in mini mode the next button),
    // so that a second press of the key that reconnected does not end the attempt.
    set_enabled_keeping_focus(reconnect_btn, false, page_control(tabs->currentIndex()));
    disconnect_btn->setEnabled(true);
    if (worker->isRunning()) {
        // As DISCONNECT: the old run may wait on a server that stopped answering.
        worker->request_stop();
        monitor->disconnect();
        worker->stop();
    }
    end_session_jobs();
    // Whatever the ended run still has queued for this window is delivered now, while both
    // flags are clear, so that an old result or loss cannot pass for the new run's.
    awaiting_result = false;
    session_active = false;
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    start_worker();
}

// Ends every thread of the window. The connection goes first, so that no poll, shell read or
// file job still waits on the server; a job still writing a local file is waited for.
void VPSMonitorApp::cleanup() {
    if (worker)
        worker->request_stop();
    if (shell_page)
        shell_page->request_stop();
    if (monitor)
        monitor->disconnect();
    // The queue's run fails fast on the closed connection; waited for at most its bound.
    if (storage_page)
        storage_page->stop_transfers();
    if (worker)
        worker->stop();
    if (shell_page)
        shell_page->stop();
    if (jobs) {
        end_session_jobs();
        jobs->wait_for_all();
    }
}

void VPSMonitorApp::end_session_jobs() {
    jobs->end_session();
    storage_page->session_ended();
    nginx_page->end_session();
}

void VPSMonitorApp::setup_files_tab() {
    storage_page =
        new StoragePage(*monitor, *jobs, [this] { return get_stylesheet(current_theme); });
    tab_files->layout()->setContentsMargins(0, 0, 0, 0);
    tab_files->layout()->addWidget(storage_page);
}

void VPSMonitorApp::on_tab_changed(int index) {
    // An operation under way lists the folder itself when it needs to.
    if (tabs->widget(index) == tab_files && !storage_page->busy())
        storage_page->refresh_files();
}

void VPSMonitorApp::closeEvent(QCloseEvent* event) {
    if (tray && tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        event->ignore();
        return;
    }
    cleanup();
    event->accept();
    QCoreApplication::exit(0);
}

void VPSMonitorApp::force_quit() {
    cleanup();
    QCoreApplication::exit(0);
}
