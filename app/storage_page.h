#pragma once

#include "upload_mode.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class BackgroundJobs;
struct FileFailure;
class QLabel;
class QPoint;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;
class QTimer;
class TransferProgress;
class TransferQueue;
struct TransferControl;
struct TransferItem;
class VPSMonitor;

// The storage page: a browser of the server's files over the monitor's SFTP channel. It owns its
// widgets, its state and its jobs; the window builds it, tells it when to list and when the
// session ended or came back, and reaches nothing else of it. Each action runs one monitor
// operation as a background job, one at a time; the page goes on answering meanwhile, and the
// progress of the job shows in a strip at its foot. Names are joined to current_path().
// A finished action says in the status line what it did or why it failed, until the next action
// replaces it. Interface thread only.
class StoragePage : public QWidget {
    Q_OBJECT
  public:
    // The sheet is the one a preview dialog takes, asked for when it opens.
    StoragePage(VPSMonitor& files, BackgroundJobs& jobs, std::function<QString()> preview_sheet,
                QWidget* parent = nullptr);

    const QString& current_path() const { return current_path_; }
    // Whether an operation runs, or a listing is still going into the table.
    bool busy() const { return busy_; }
    // The folder the next listing shows; nothing is listed now.
    void set_current_path(const QString& path);
    // The control that takes the keyboard when the page is shown.
    QTableWidget* table() const { return file_t; }

    // Lists current_path() again.
    void refresh_files();
    // The session ended: its jobs' results are dropped (BackgroundJobs), so the page is free
    // again, unless a listing already received is still going into the table.
    void session_ended();
    // A new session is up: words about the lost connection no longer hold.
    void connection_back();

    void on_file_double_click(QTableWidgetItem* item);
    void file_context_menu(const QPoint& pos);
    void path_up();
    void preview_selected(const QString& name);
    void download_selected(const QString& name);
    void delete_item(const QString& name, bool is_dir);
    void new_folder();
    void upload_file();
    // Several rows, or one folder (storage_many.cpp): downloads go into a local folder chosen
    // once, each entry an item of the queue; deletes are asked once and made as one job.
    void download_selection();
    void delete_selection();
    void upload_folder();
    // Local files and folders copied into the remote folder, each an item of the queue.
    void upload_paths(const QStringList& locals, const QString& folder);
    // The rows selected, in order: exact name and whether it is a folder.
    QList<std::pair<QString, bool>> selected_entries() const;
    // The program ends: the queue cancels and its run is waited for, at most
    // TransferQueue::STOP_BOUND after the connection was closed.
    void stop_transfers();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void build();
    // One job at a time: idle() refuses with a word while one runs.
    bool idle();
    bool begin_job(const QString& doing);
    void end_job(const QString& outcome = QString(), bool about_connection = false);
    void end_job(const QString& action, const FileFailure& why);
    std::shared_ptr<TransferControl> show_transfer(const QString& doing);
    // begin_job and show_transfer with one text: the job's control, or null when it is refused.
    std::shared_ptr<TransferControl> begin_transfer(const QString& doing);
    // The status line's words for an action that failed: "Cannot delete notes.txt: permission
    // denied", where the action is "delete notes.txt".
    static QString cannot(const QString& action, const FileFailure& why);
    // Lists the folder; `done` is what the status line says when the listing worked (the action
    // that led to it), or, when `judge` is given, what it makes of the rows listed.
    void list(const QString& done,
              std::function<QString(const QList<QStringList>&)> judge = nullptr);
    // A change cancelled or left unanswered after its request went out may still have been made:
    // the folder is listed again, and the status line says whether `name` is there.
    void list_to_learn(const QString& name, const QString& if_there, const QString& if_gone);
    void show_listing(const QString& path, const QList<QStringList>& rows, bool truncated,
                      const QString& outcome, bool about_connection);
    void fill_file_rows();
    void mark_first_row();
    // Whether the listing shown holds an entry of exactly this name (no value when it does not),
    // and whether that entry is a folder.
    std::optional<bool> listed_folder(const QString& name) const;
    void upload_checked(const QString& local, bool exists);
    void start_upload(const QString& local, const QString& remote, UploadMode mode);
    void say(const QString& text);
    // A drag of local files over the table: where they would go, said before the drop.
    bool drag_event(QEvent* event);
    QString drop_folder(const QPoint& pos) const;
    void transfer_landed(const QString& folder, const QString& words);
    void start_delete_several(const QList<std::pair<QString, bool>>& entries);
    // The folder a file dialog opens in, and the one to remember after the user chose a file.
    QString local_folder(const QString& file) const;
    void remember_local(const QString& chosen);

    VPSMonitor& files_;
    BackgroundJobs& jobs_;
    std::function<QString()> preview_sheet_;

    QLabel* path_edit = nullptr;
    QTableWidget* file_t = nullptr;
    // What the page is doing, or what it did, or why it refused a click.
    QLabel* files_status = nullptr;
    QList<QPushButton*> buttons_;
    TransferProgress* progress_ = nullptr;
    TransferQueue* queue_ = nullptr;
    // What files_status said before a drag came over the table, said again when it leaves.
    std::optional<QString> before_drag_;

    QString current_path_ = QStringLiteral("/");
    bool busy_ = false;
    QString doing_;
    // Set while files_status says the connection was lost or is missing.
    bool status_about_connection_ = false;
    // A listing being put into file_t slice by slice, and where it stands.
    QList<QStringList> fill_rows_;
    qsizetype fill_next_ = 0;
    // What files_status says once the listing is in.
    QString fill_outcome_;
    bool fill_about_connection_ = false;
    QTimer* fill_timer_ = nullptr;
    // The entry whose row becomes current after the listing (the folder UP came from).
    QString mark_after_listing_;
    // The local folder of the last file chosen in a file dialog since the program started.
    QString last_local_folder_;
};
