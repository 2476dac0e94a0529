#pragma once

#include "config_file.h"
#include "stats_snapshot.h"
#include "terminal_size.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class BackgroundJobs;
class Card;
class QAction;
class QCloseEvent;
class QComboBox;
class QFrame;
class QGridLayout;
class QIcon;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPoint;
class QPushButton;
class QResizeEvent;
class QSystemTrayIcon;
class QTableWidget;
class QTableWidgetItem;
class QTabWidget;
class QVBoxLayout;
class ShellWorker;
class SshChannel;
class StoragePage;
class TerminalSizer;
class VPSMonitor;
class Worker;
enum class WindowLook;

// The program's main window: owns the monitor and the poll worker for the process's life and
// shows the session in its header. Its implementation is split by area: this window's frame and
// session control in vps_monitor_app.cpp, the cards in dashboard.cpp, and so on.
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
    std::shared_ptr<SshChannel> shell_channel;
    // The reader of the latest shell; replaced at each connection that yields a shell.
    std::unique_ptr<ShellWorker> shell_worker;
    bool compact_mode = false;

    QWidget* central = nullptr;
    QVBoxLayout* main_layout = nullptr;
    QLabel* host_l = nullptr;
    QLabel* status_l = nullptr;
    QPushButton* reconnect_btn = nullptr;
    QPushButton* disconnect_btn = nullptr;
    QPushButton* compact_btn = nullptr;
    QTabWidget* tabs = nullptr;

    // Dashboard bands (dashboard.cpp).
    QWidget* stats_grid_widget = nullptr;
    QGridLayout* stats_grid = nullptr;
    Card* c_cpu = nullptr;
    Card* c_mem = nullptr;
    Card* c_disk = nullptr;
    Card* c_in = nullptr;
    Card* c_out = nullptr;
    Card* c_up = nullptr;
    QFrame* bottom_info = nullptr;
    QLabel* sys_info_l = nullptr;

    // Tab pages and their content (info_tabs.cpp).
    QWidget* tab_docker = nullptr;
    QWidget* tab_proc = nullptr;
    QWidget* tab_nginx = nullptr;
    QWidget* tab_serv = nullptr;
    QWidget* tab_net = nullptr;
    QWidget* tab_logs = nullptr;
    QWidget* tab_files = nullptr;
    QWidget* tab_term = nullptr;
    QWidget* tab_settings = nullptr;
    QTableWidget* docker_t = nullptr;
    QTableWidget* proc_t = nullptr;
    QTableWidget* serv_t = nullptr;
    QTableWidget* net_t = nullptr;
    QListWidget* nginx_list = nullptr;
    QPlainTextEdit* nginx_cfg = nullptr;
    QPlainTextEdit* logs_view = nullptr;
    // The storage page, inside tab_files.
    StoragePage* storage_page = nullptr;

    // Shell console (shell_tab.cpp).
    QPlainTextEdit* terminal_out = nullptr;
    QLineEdit* terminal_in = nullptr;
    // Keeps the shell's terminal as wide and high as terminal_out.
    TerminalSizer* terminal_sizer = nullptr;

    // Settings page (settings_tab.cpp).
    QComboBox* interval_combo = nullptr;
    QComboBox* theme_combo = nullptr;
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
    // A rate in bytes per second as text: "1.00 MB/s" above 1048576, "0.00 KB/s" up to it.
    static QString format_speed(double b_s);
    // The program's icon in the accent of the theme in force (app_icon.cpp).
    QIcon create_icon(int size = 64) const;

    // Table helpers (table_helpers.cpp).
    // A read-only table with these column headers sharing the width, whole-row selection and no
    // row numbers; the caller places it.
    static QTableWidget* create_table(const QStringList& headers);
    // Shows rows of text cells; an empty list leaves the table as it is. Cells that read like a
    // live state ("running", "ESTAB", "0.0%", ...) are drawn in green.
    static void update_table(QTableWidget* table, const TableRows& rows);
    // Puts rows[from, to) into the table's rows of the same numbers, as update_table does.
    static void fill_table(QTableWidget* table, const TableRows& rows, qsizetype from,
                           qsizetype to);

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

    // Information tabs (info_tabs.cpp).
    void load_nginx_cfg(const QString& site);

    // The storage page lists its folder when it is shown.
    void on_tab_changed(int index);

    // Shell console (shell_tab.cpp).
    void append_terminal(const QString& text);
    void send_term_cmd();

    // Settings page (settings_tab.cpp).
    void apply_settings();
    // Runs "reboot" on the server only when the user answers Yes.
    void confirm_reboot();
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
    QWidget* init_dashboard();
    QFrame* init_info_bar();
    void update_dashboard(const StatsSnapshot& stats);
    void setup_tabs();
    void setup_docker_tab();
    void setup_proc_tab();
    void setup_nginx_tab();
    void setup_serv_tab();
    void setup_net_tab();
    void setup_logs_tab();
    void setup_files_tab();
    void setup_terminal_tab();
    void setup_settings_tab();
    void update_tables(const StatsSnapshot& stats);
    // The session ended: late results of its jobs are dropped, and the tabs are free again.
    void end_session_jobs();
    // Opens the shell of a new connection and puts a new reader on it.
    void start_shell();
    void adopt_shell(const std::shared_ptr<SshChannel>& channel, TerminalSize opened_with);
    void show_failure(const QString& message);
    // Enables or disables the widget; one that had the keyboard gives it to `instead` first.
    void set_enabled_keeping_focus(QWidget* widget, bool enabled, QWidget* instead);
    void start_worker();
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
    // The log text last put in logs_view. Compared instead of the view's own text, which turns
    // some characters (no-break spaces) into others and would then differ at every poll.
    QString shown_logs;
    // What the info line shows for the values that only full polls carry.
    QString shown_os = QStringLiteral("Linux");
    QString shown_kernel = QStringLiteral("...");
    QString shown_cores = QStringLiteral("...");
    // The nginx read under way, and the site asked for meanwhile (only the last one counts).
    bool nginx_busy = false;
    QString nginx_pending;
};
