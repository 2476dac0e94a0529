/*
 * Drives the connected server window with synthesized clicks, keys, menus and drags, then compares
 * the bytes on disk, the questions asked and the status line with what is expected. One window and
 * one server serve the whole run, while init() empties the server's home and renews the local
 * folder and the dialog script before each test and each data row. A test puts its files on the
 * server, lists their folder, queues the dialog answers, triggers the action, waits for it and
 * then checks. The answers have to be queued before the action, since the dialogs open while it
 * runs. The server's home lies on this machine's disk, so results are read there directly and not
 * through the window under test.
 */
#include "dialog_seam.h"
#include "file_bytes.h"
#include "server_window.h"
#include "storage_access.h"
#include "test_ssh_server.h"
#include "transfer_queue.h"
#include "utf8_text.h"
#include "vps_monitor_app.h"
#include "when_shown.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QUrl>
#include <memory>

// The storage page with several entries at once against the real test server: rows chosen
// together, files and folders dropped on the table, and the transfer queue that copies them,
// checked on the server's and the local disk.

namespace {

// Makes missing parent folders and replaces a file already there. False means that the folder, the
// open or the write failed; empty content writes 0 bytes and still counts as success, as an error
// is -1.
bool write_file(const QString& path, const QByteArray& content) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) >= 0;
}

} // namespace

// The answers column of conflicts_answered_data() hands this list type through Qt's metatype
// system. The macro has to stand at global scope, outside the namespace above.
Q_DECLARE_METATYPE(QList<QMessageBox::StandardButton>)

class TestStorageManyServer : public QObject, private ServerWindowFixture {
    Q_OBJECT
  private Q_SLOTS:
    // Qt Test calls initTestCase() once at the start, init() before every test function and every
    // data row, and cleanupTestCase() at the end. The tests between run in the order declared
    // here, and a slot ending in _data supplies the rows for the one it is named after.
    void initTestCase();
    void init();
    void cleanupTestCase();
    void drop_uploads_files_and_folders();
    void conflicts_answered_data();
    void conflicts_answered();
    void selection_downloads_into_one_folder();
    void delete_several_asks_once();
    void session_end_cancels_the_queue();

  private:
    // Found through window_ at each call, so these helpers work only between initTestCase() and
    // cleanupTestCase().
    QTableWidget* table() const { return storage_of(*window_)->table(); }
    TransferQueue* queue() const { return part<TransferQueue>(*window_, "transfer_queue"); }
    QString status() const { return storage_status(*window_); }
    // Lists the folder below the home.
    void open_folder(const QString& relative);
    // The wait runs the event loop, which lets the page's jobs finish. It passes at once when
    // nothing has been started, so the action comes first. A timeout marks the test failed but
    // returns from this helper alone; the caller goes on.
    void wait_idle() {
        QVERIFY(QTest::qWaitFor([this] { return !storage_of(*window_)->busy(); }, 20000));
    }
    // Waits until the queue's run has ended and what it led to (a listing) is done.
    void wait_queue() {
        // The queue first, the page second: the listing follows from the run's end, so a page
        // found idle while files are still being copied would prove nothing.
        QVERIFY(QTest::qWaitFor([this] { return !queue()->running(); }, 30000));
        wait_idle();
    }
    QRect row_rect(const QString& name) const;
    void choose(const QString& name, const QString& choice);
    // Sends a drag of the URLs over the point and, when `release`, drops them there; whether the
    // table took it.
    bool drag(const QList<QUrl>& urls, QPoint pos, bool release);
};

void TestStorageManyServer::initTestCase() {
    home_ = std::make_unique<ScopedTestHome>();
    local_ = std::make_unique<QTemporaryDir>();
    start_server();
    // A failure here makes Qt Test skip the tests, which all need this connection.
    QVERIFY(open_connected(window_, server_));
    show_storage(*window_);
    // The first listing has to be over before a test acts on the page.
    wait_idle();
}

void TestStorageManyServer::init() {
    // Assigning the new script alone would construct it before the old one is destroyed, and two
    // would exist for a moment.
    dialogs_.reset(); // only one script may exist at a time
    dialogs_ = std::make_unique<ScriptedDialogs>();
    // With -mindepth 1 the home itself stays and everything below it goes, hidden entries too. A
    // leftover would change the next test: each row of conflicts_answered() expects its own "old"
    // files.
    QCOMPARE(
        QProcess::execute(QStringLiteral("find"), {server_.home_dir(), QStringLiteral("-mindepth"),
                                                   QStringLiteral("1"), QStringLiteral("-delete")}),
        0);
    // Here the overlap does no harm: the new folder gets a name of its own, and the old one is
    // removed with its files when its object goes.
    local_ = std::make_unique<QTemporaryDir>();
}

void TestStorageManyServer::cleanupTestCase() {
    dialogs_.reset();
    window_.reset();
}

// The folder must already hold what the test needs, as the rows show its state at this listing.
// They can be looked up by row_rect() once the wait is over.
void TestStorageManyServer::open_folder(const QString& relative) {
    storage_of(*window_)->set_current_path(on_server(relative));
    storage_of(*window_)->refresh_files();
    wait_idle();
}

// Finds the row by the name shown in the first column. The rectangle is in viewport coordinates,
// which is why the mouse and drag events go to the viewport and not to the table. It does not
// scroll, so the row has to be in view. A name without a row gives an invalid rectangle, which can
// serve as a test for presence.
QRect TestStorageManyServer::row_rect(const QString& name) const {
    for (int row = 0; row < table()->rowCount(); ++row) {
        if (table()->item(row, 0)->text() == name)
            return table()->visualItemRect(table()->item(row, 0));
    }
    return {};
}

// Opens the row's menu and picks the action with this text. The catcher has to exist before the
// event is sent, because the menu is shown and answered while sendEvent() is still running; seen()
// is checked right after it.
void TestStorageManyServer::choose(const QString& name, const QString& choice) {
    WhenShown catcher([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
                      [&](QWidget* widget) {
                          auto* menu = static_cast<QMenu*>(widget);
                          for (QAction* action : menu->actions()) {
                              // Making the action active and then pressing Return triggers it
                              // through the menu, as a user at the keyboard would.
                              if (action->text() == choice)
                                  menu->setActiveAction(action);
                          }
                          QTest::keyClick(menu, Qt::Key_Return);
                      });
    const QPoint pos = row_rect(name).center();
    // The event carries the point twice: in the viewport, to find the row, and on the screen,
    // where a menu can be placed.
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, table()->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(table()->viewport(), &event);
    QVERIFY(catcher.seen());
}

bool TestStorageManyServer::drag(const QList<QUrl>& urls, QPoint pos, bool release) {
    // The events hold just a pointer to this data, so it has to live until the last of them is
    // delivered.
    QMimeData data;
    data.setUrls(urls);
    // Enter, move and drop are sent in the order in which Qt delivers a real drag, without
    // involving the platform's drag and drop.
    QDragEnterEvent enter(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table()->viewport(), &enter);
    QDragMoveEvent move(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table()->viewport(), &move);
    // Without a release the drag is left hovering: no leave event is sent here, so the caller has
    // to end it.
    if (!release)
        return move.isAccepted();
    QDropEvent drop(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table()->viewport(), &drop);
    return drop.isAccepted();
}

// A file and a folder dropped on a folder's row go into that folder, whole; dropped below the
// rows, into the folder shown, which is listed again. The status line says where before the drop.
// Only local files are taken.
void TestStorageManyServer::drop_uploads_files_and_folders() {
    // Made as the login account, which writes into it.
    QVERIFY(server_.put_home_file(QStringLiteral("drop/target/old.txt"), "old"));
    const QString file = local_->filePath(QStringLiteral("notes.txt"));
    const QString folder = local_->filePath(QStringLiteral("site"));
    QVERIFY(write_file(file, "notes"));
    QVERIFY(write_file(folder + QStringLiteral("/index.html"), "<p>"));
    QVERIFY(write_file(folder + QStringLiteral("/css/a.css"), "a{}"));
    // No file inside, so this folder arrives only if folders are created for their own sake and
    // not just as parents of files.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/empty")));
    open_folder(QStringLiteral("drop"));
    const QList<QUrl> urls{QUrl::fromLocalFile(file), QUrl::fromLocalFile(folder)};
    // Kept to show that a drag leaving without a drop gives back the earlier words.
    const QString before = status();

    const QPoint on_target = row_rect(QStringLiteral("target")).center();
    QVERIFY(drag(urls, on_target, false));
    // The expected path is elided here as well, so the comparison holds however long the home's
    // path is.
    QCOMPARE(status(), QStringLiteral("Drop to upload into ") +
                           readable_text_elided(on_server(QStringLiteral("drop/target"))));
    QDragLeaveEvent leave;
    QApplication::sendEvent(table()->viewport(), &leave);
    QCOMPARE(status(), before);

    QVERIFY(drag(urls, on_target, true));
    QVERIFY(queue()->isVisible());
    wait_queue();
    QCOMPARE(read_bytes(on_server(QStringLiteral("drop/target/notes.txt"))), QByteArray("notes"));
    QCOMPARE(read_bytes(on_server(QStringLiteral("drop/target/site/css/a.css"))),
             QByteArray("a{}"));
    QCOMPARE(read_bytes(on_server(QStringLiteral("drop/target/site/index.html"))),
             QByteArray("<p>"));
    QVERIFY(QFileInfo(on_server(QStringLiteral("drop/target/site/empty"))).isDir());
    // Three files: notes.txt, site/index.html and site/css/a.css; the empty folder is not counted.
    // The size and time after the bracket are left out of the comparison.
    QVERIFY2(status().startsWith(QStringLiteral("Uploaded 3 files (")), qPrintable(status()));

    // Below the last row: into the folder shown, which then lists the new entries.
    const QPoint below(4, table()->viewport()->height() - 4);
    // Makes sure that the point is free of rows. If they reached the foot of the viewport, the
    // drop would hit one of them and test the wrong case; the height in the message helps to tell.
    QVERIFY2(!table()->itemAt(below),
             qPrintable(QStringLiteral("viewport %1 high").arg(table()->viewport()->height())));
    QVERIFY(drag({QUrl::fromLocalFile(file)}, below, true));
    wait_queue();
    QVERIFY2(QFileInfo::exists(on_server(QStringLiteral("drop/notes.txt"))), qPrintable(status()));
    QCOMPARE(read_bytes(on_server(QStringLiteral("drop/notes.txt"))), QByteArray("notes"));
    // The test itself asked for no new listing, so this row proves that the upload led to one.
    QVERIFY(row_rect(QStringLiteral("notes.txt")).isValid());

    // A web address is refused at the drop, the status line says why, and the queue does not
    // start.
    QVERIFY(!drag({QUrl(QStringLiteral("https://example.com/x.txt"))}, below, true));
    QCOMPARE(status(), QStringLiteral("Only local files and folders can be dropped here"));
    QVERIFY(!queue()->running());
}

void TestStorageManyServer::conflicts_answered_data() {
    // In the order in which the questions come. An "all" button needs no second answer, so such a
    // row has one answer for two conflicts.
    QTest::addColumn<QList<QMessageBox::StandardButton>>("answers");
    // Counts the replace questions alone, without the file dialog before them. The columns a and b
    // are the contents on the server afterwards.
    QTest::addColumn<int>("asked");
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    // The run's summary: its start, and its end after the time taken.
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("said_end");
    // The answer given for a.txt also covers b.txt: one question, both files kept, 2 skipped.
    QTest::newRow("skip all") << QList{QMessageBox::NoToAll} << 1 << QByteArray("old")
                              << QByteArray("old") << QStringLiteral("Uploaded 0 files (0.0 MiB)")
                              << QStringLiteral(" s; 2 skipped: already there");
    // Each file gets its own answer: a.txt is replaced, b.txt is kept, so there are two questions,
    // 1 file uploaded and 1 skipped. The 3 bytes sent round to 0.0 MiB.
    QTest::newRow("replace, then skip")
        << QList{QMessageBox::Yes, QMessageBox::No} << 2 << QByteArray("new") << QByteArray("old")
        << QStringLiteral("Uploaded 1 file (0.0 MiB)")
        << QStringLiteral(" s; 1 skipped: already there");
    // With nothing skipped, the summary ends at the seconds, without the part after the semicolon.
    QTest::newRow("replace all") << QList{QMessageBox::YesToAll} << 1 << QByteArray("new")
                                 << QByteArray("new")
                                 << QStringLiteral("Uploaded 2 files (0.0 MiB)")
                                 << QStringLiteral(" s");
}

// Several files from the open dialog, each of a name the server has: asked through the seam,
// Skip the default, an "all" answer not asked again.
void TestStorageManyServer::conflicts_answered() {
    QFETCH(QList<QMessageBox::StandardButton>, answers);
    QFETCH(int, asked);
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QString, said);
    QFETCH(QString, said_end);
    QVERIFY(server_.put_home_file(QStringLiteral("up/a.txt"), "old"));
    QVERIFY(server_.put_home_file(QStringLiteral("up/b.txt"), "old"));
    const QStringList locals{local_->filePath(QStringLiteral("a.txt")),
                             local_->filePath(QStringLiteral("b.txt"))};
    for (const QString& path : locals)
        QVERIFY(write_file(path, "new"));
    open_folder(QStringLiteral("up"));
    // Drops what was recorded so far, so that the count below covers this upload alone.
    dialogs_->take_requests();

    dialogs_->answer_open_files(locals);
    for (const QMessageBox::StandardButton answer : answers)
        dialogs_->answer_message(answer);
    QTest::mouseClick(part<QPushButton>(*window_, "upload_btn"), Qt::LeftButton);
    wait_queue();
    QCOMPARE(read_bytes(on_server(QStringLiteral("up/a.txt"))), a);
    QCOMPARE(read_bytes(on_server(QStringLiteral("up/b.txt"))), b);
    const QList<DialogRequest> requests = dialogs_->take_requests();
    // The file dialog comes first, then the questions: 1 + 2 = 3 for "replace, then skip". The
    // size is checked before requests[1] is read, since a failed comparison leaves the test.
    QCOMPARE(requests.size(), 1 + asked);
    QCOMPARE(requests[1].text,
             on_server(QStringLiteral("up/a.txt")) + QStringLiteral(" exists. Replace it?"));
    QCOMPARE(requests[1].default_button, QMessageBox::No);
    // Said after the listing that the uploads led to.
    QVERIFY2(status().startsWith(said) && status().endsWith(said_end), qPrintable(status()));
}

// Rows chosen together, a folder among them, go into one local folder chosen once; the queue
// says what it did.
void TestStorageManyServer::selection_downloads_into_one_folder() {
    QVERIFY(server_.put_home_file(QStringLiteral("down/one.txt"), "1"));
    QVERIFY(server_.put_home_file(QStringLiteral("down/two.txt"), "22"));
    QVERIFY(server_.put_home_file(QStringLiteral("down/logs/a/b.log"), "b"));
    // Never chosen; its absence from the local folder shows that the download kept to the
    // selection.
    QVERIFY(server_.put_home_file(QStringLiteral("down/left.txt"), "left"));
    open_folder(QStringLiteral("down"));
    const QString into = local_->filePath(QStringLiteral("into"));
    QVERIFY(QDir().mkpath(into));
    dialogs_->take_requests();

    table()->setFocus();
    // A plain click starts a new selection, and the Ctrl clicks after it add one row each.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {},
                      row_rect(QStringLiteral("logs")).center());
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      row_rect(QStringLiteral("one.txt")).center());
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      row_rect(QStringLiteral("two.txt")).center());
    QCOMPARE(storage_of(*window_)->selected_entries().size(), 3);
    dialogs_->answer_folder(into);
    // The menu is opened on one of the three chosen rows. The right click has to leave the
    // selection as it is, or only two.txt would be downloaded.
    choose(QStringLiteral("two.txt"), QStringLiteral("Download"));
    wait_queue();
    const QList<DialogRequest> requests = dialogs_->take_requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].kind, DialogRequest::Kind::Folder);
    QCOMPARE(read_bytes(into + QStringLiteral("/one.txt")), QByteArray("1"));
    QCOMPARE(read_bytes(into + QStringLiteral("/two.txt")), QByteArray("22"));
    QCOMPARE(read_bytes(into + QStringLiteral("/logs/a/b.log")), QByteArray("b"));
    QVERIFY(!QFileInfo::exists(into + QStringLiteral("/left.txt")));
    // Files are counted, not rows: one.txt, two.txt and logs/a/b.log.
    QVERIFY2(status().startsWith(QStringLiteral("Downloaded 3 files (0.0 MiB) in ")),
             qPrintable(status()));
}

// One question for several rows, No the default; No keeps them all, Yes deletes the chosen and
// nothing else.
void TestStorageManyServer::delete_several_asks_once() {
    for (const char* name : {"del/x.txt", "del/y.txt", "del/keep.txt", "del/dir/inner"})
        QVERIFY(server_.put_home_file(QLatin1String(name), "x"));
    open_folder(QStringLiteral("del"));
    dialogs_->take_requests();
    table()->setFocus();
    // Rows are listed folders first: dir, keep.txt, x.txt, y.txt.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {},
                      row_rect(QStringLiteral("x.txt")).center());
    // Shift extends from x.txt to its neighbour y.txt, so keep.txt above them stays out; the Ctrl
    // click then adds dir across the gap.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                      row_rect(QStringLiteral("y.txt")).center());
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      row_rect(QStringLiteral("dir")).center());

    // Answering No first leaves the same three rows chosen, so the second Delete key below needs
    // no new selection.
    dialogs_->answer_message(QMessageBox::No);
    QTest::keyClick(table(), Qt::Key_Delete);
    wait_idle();
    QList<DialogRequest> requests = dialogs_->take_requests();
    QCOMPARE(requests.size(), 1);
    // The names stand in table order, not in the order clicked, which was x.txt, y.txt, dir.
    QCOMPARE(requests[0].text,
             QStringLiteral("Delete 3 items from the server?\n\ndir, x.txt, y.txt"));
    QCOMPARE(requests[0].default_button, QMessageBox::No);
    QVERIFY(QFileInfo::exists(on_server(QStringLiteral("del/x.txt"))));
    QVERIFY(QFileInfo::exists(on_server(QStringLiteral("del/dir/inner"))));

    dialogs_->answer_message(QMessageBox::Yes);
    QTest::keyClick(table(), Qt::Key_Delete);
    wait_idle();
    QCOMPARE(status(), QStringLiteral("Deleted 3 items"));
    QCOMPARE(
        QDir(on_server(QStringLiteral("del"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("keep.txt")});
    // The table has to follow the disk: keep.txt is the one row left.
    QCOMPARE(table()->rowCount(), 1);
}

// DISCONNECT while the queue waits for an answer: its items are cancelled and its run ends with
// the question still open; the answer given after it replaces nothing.
void TestStorageManyServer::session_end_cancels_the_queue() {
    QVERIFY(server_.put_home_file(QStringLiteral("sess/d/a.txt"), "server"));
    open_folder(QStringLiteral("sess"));
    const QString into = local_->filePath(QStringLiteral("into"));
    // A local file at the very path that the download would write, so the queue has to stop and
    // ask.
    QVERIFY(write_file(into + QStringLiteral("/d/a.txt"), "local"));
    // Starts as false, so the test also fails if the question never comes and the callback never
    // runs. The result is checked after the callback, because QVERIFY returns without a value and
    // cannot stand in a lambda that returns a button.
    bool ended_while_open = false;
    dialogs_->answer_folder(into);
    // The callback runs while the question is open: it disconnects, waits there for the queue's
    // run to end, and only then gives the answer.
    dialogs_->answer_message_later([&] {
        QTest::mouseClick(part<QPushButton>(*window_, "disconnect_btn"), Qt::LeftButton);
        ended_while_open = QTest::qWaitFor([this] { return !queue()->running(); }, 30000);
        // The answer that would replace the file if the cancelled run still listened to it.
        return QMessageBox::YesToAll;
    });
    choose(QStringLiteral("d"), QStringLiteral("Download"));
    QVERIFY(QTest::qWaitFor([this] { return !queue()->running(); }, 30000));
    QVERIFY(ended_while_open);
    // Still the local content: neither the download nor the late answer touched it.
    QCOMPARE(read_bytes(into + QStringLiteral("/d/a.txt")), QByteArray("local"));
    auto* list = part<QTableWidget>(*window_, "transfer_list");
    QCOMPARE(list->item(list->rowCount() - 1, list->columnCount() - 1)->text(),
             QStringLiteral("Cancelled"));

    // Leaves the window connected, as initTestCase() did; the other tests rely on that and do not
    // connect by themselves.
    QTest::mouseClick(part<QPushButton>(*window_, "reconnect_btn"), Qt::LeftButton);
    QVERIFY(wait_connected(*window_));
}

// Supplies main() with a QApplication, which widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestStorageManyServer)
#include "tst_storage_many_server.moc"
