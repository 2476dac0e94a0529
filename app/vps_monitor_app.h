#pragma once

#include "config_file.h"
#include "stats_snapshot.h"
#include "table_helpers.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class BackgroundJobs;
class Dashboard;
class InfoBar;
class LogPage;
class NginxPage;
class SettingsPage;
class ShellPage;
class TablePage;
struct FileFailure;
class QAction;
class QCloseEvent;
class QIcon;
class QLabel;
class QMenu;
class QPoint;
class QPushButton;
class QResizeEvent;
class QSystemTrayIcon;
class QTableWidget;
class QTableWidgetItem;
class QTabWidget;
class QVBoxLayout;
class StoragePage;
class VPSMonitor;
class Worker;
enum class WindowLook;

// The program's main window: owns the monitor and the poll worker for the process's life and
// shows the session in its header. It is composed of pages, each a widget of its own that owns
// its controls, state and jobs (table_page, nginx_page, log_page, shell_page, settings_page, the
// dashboard); the window hands them each poll's snapshot and the session's start and end. The
// window's own parts: the session control here, the tray (tray.cpp), mini mode (mini_mode.cpp)
// and its place on the screen (window_fit.cpp).
class VPSMonitorApp : public QMainWindow {
    Q_OBJECT
  public:
    explicit VPSMonitorApp(const ConnectionConfig& config);
    ~VPSMonitorApp() override;

    // The window's size at start and after mini mode, where the screen has room for it.
    static constexpr QSize FULL_SIZE{1200, 900};

    ConnectionConfig config;
    QString current_theme;
    std::unique_ptr<VPSMonitor> monitor;
    bool compact_mode = false;

    QWidget* central = nullptr;
    QVBoxLayout* main_layout = nullptr;
    QLabel* host_l = nullptr;
    QLabel* status_l = nullptr;
    QPushButton* reconnect_btn = nullptr;
    QPushButton* disconnect_btn = nullptr;
    QPushButton* compact_btn = nullptr;
    QTabWidget* tabs = nullptr;

    // The storage page, inside tab_files.
    QWidget* tab_files = nullptr;
    StoragePage* storage_page = nullptr;

    // Tray icon and its menu (tray.cpp).
    // Built by setup_tray; until then there is no tray and closing the window ends the program.
    QSystemTrayIcon* tray = nullptr;
    // Without a parent: a window of its own, which takes the theme's sheet for itself.
    std::unique_ptr<QMenu> tray_menu;
    QAction* stat_cpu_act = nullptr;
    QAction* stat_ram_act = nullptr;

    std::unique_ptr<Worker> worker;
    // The work the user starts: file operations, the nginx read, the reboot.
    BackgroundJobs* jobs = nullptr;

    void init_ui();
    // The program's icon in the accent of the theme in force (app_icon.cpp).
    QIcon create_icon(int size = 64) const;

  public Q_SLOTS:
    void on_connected(const QString& message, bool success);
    // The monitor found the established session broken.
    void on_connection_lost(const QString& reason);
    void disconnect_session();
    void reconnect_session();
    void cleanup();
    // Ends the program with status 0 whatever the tray shows.
    void force_quit();
    void update_ui(const StatsSnapshot& stats);

    // The storage page lists its folder when it is shown.
    void on_tab_changed(int index);

    // Applies the poll rate and the theme chosen on the settings page.
    void apply_settings();
    // Tray icon and its menu (tray.cpp).
    void setup_tray();
    // The tray menu's Restore: shows the window in the size and mode it had.
    void restore_window();
    // Mini mode (mini_mode.cpp).
    void toggle_compact();

    // The window on its screen (window_fit.cpp).
    // The most of wanted that fits, with the window's frame, in its screen's free area.
    QSize fit_to_screen(QSize wanted) const;
    // Moves the window so that it lies within its screen's free area, as far as it fits.
    void keep_on_screen();
    WindowLook current_look() const;
    // Whether a window of this height gets the short look.
    static bool is_short(int height);
    // The control that takes the keyboard when the page at that index is shown, or null.
    QWidget* page_control(int index) const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void init_header();
    void setup_tabs();
    void setup_files_tab();
    // The session ended: late results of its jobs are dropped, and the tabs are free again.
    void end_session_jobs();
    void show_failure(const QString& message);
    // Enables or disables the widget; one that had the keyboard gives it to `instead` first.
    void set_enabled_keeping_focus(QWidget* widget, bool enabled, QWidget* instead);
    void start_worker();
    // The tray menu's CPU and RAM lines (tray.cpp).
    void show_tray_stats(const StatsSnapshot& stats);
    // Applies the sheet, margins and card sizes of current_look().
    void apply_look();
    void fit_look_to_height(int height);
    // Gives the keyboard to the shown page's main control, unless it is on the tab bar.
    void focus_page(int index);

    // Set while the window is too short for the full look (window_fit.cpp).
    bool short_look = false;
    // Whether the window was maximized when mini mode began.
    bool maximized_before_mini = false;

    // Set while a run's connection result is still to come; a result arriving when it is clear
    // belongs to a run that DISCONNECT ended, and is dropped.
    bool awaiting_result = false;
    // Set from the start of a run until DISCONNECT; a lost connection reported outside it is
    // stale.
    bool session_active = false;

    // The window's bands and pages; each is found by its object name too.
    Dashboard* dashboard = nullptr;
    InfoBar* info_bar = nullptr;
    TablePage* containers_page = nullptr;
    TablePage* processes_page = nullptr;
    NginxPage* nginx_page = nullptr;
    TablePage* services_page = nullptr;
    TablePage* sockets_page = nullptr;
    LogPage* log_page = nullptr;
    ShellPage* shell_page = nullptr;
    SettingsPage* settings_page = nullptr;
};
