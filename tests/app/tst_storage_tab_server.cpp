#include "dialog_seam.h"
#include "file_bytes.h"
#include "file_preview_dialog.h"
#include "server_window.h"
#include "shell_quote.h"
#include "storage_access.h"
#include "test_ssh_server.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"
#include "when_shown.h"
#include "window_parts.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <functional>
#include <memory>
#include <sys/stat.h>

namespace {

QWidget* active_menu() {
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}
QWidget* active_preview() {
    return qobject_cast<FilePreviewDialog*>(QApplication::activeModalWidget());
}

// Whether an entry exists at the path given as bytes, which need not be UTF-8.
bool exists(const QByteArray& path) {
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0;
}

QStringList entries(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                               QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

} // namespace

// The storage tab of the real window against a real OpenSSH server on the loopback interface,
// checked on the server's disk.
class TestStorageTabServer : public QObject, private ServerWindowFixture {
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void browse_and_preview();
    void hostile_names_data();
    void hostile_names();
    void names_shown_escaped_data();
    void names_shown_escaped();
    void upload_asks_before_replacing();
    void upload_writes_in_place_only_when_asked();
    void actions_say_what_they_did();
    void names_that_are_not_utf8();
    void names_that_look_like_markup();
    void click_during_a_listing_is_refused();
    void large_folder_lists_whole();
    void link_to_folder_opened_by_return();
    void unreadable_folder_is_reported();
    void failed_actions_say_why_data();
    void failed_actions_say_why();
    void new_listing_starts_at_top();
    void keys_go_up_data();
    void keys_go_up();

  private:
    QTableWidget* table() const { return storage_of(*window_)->table(); }
    QString path_label() const {
        return window_->findChild<QLabel*>(QStringLiteral("path_edit"))->text();
    }
    QString status() const { return storage_status(*window_); }
    // Runs a command in the home as the login account, so that what it makes is the account's.
    bool as_login(const QString& command) const {
        return window_->monitor->execute(QStringLiteral("cd ") + shell_quote(server_.home_dir()) +
                                         QStringLiteral(" && ") + command +
                                         QStringLiteral(" && echo ok")) == QStringLiteral("ok\n");
    }
    void click(const char* button);
    // Waits until the tab's operation, and any it led to, is done.
    void wait_idle();
    // The names of the rows, in order.
    QStringList names() const;
    QStringList types() const;
    QRect row_rect(const QString& name) const;
    void double_click(const QString& name);
    // Clicks the row, then presses the key in the table.
    void press_on(const QString& name, Qt::Key key);
    // Opens the row menu over the point and chooses the action with this text; an empty text
    // dismisses the menu. The menu's action texts, or none when no menu came.
    QStringList menu_at(QPoint pos, const QString& choice);
    QStringList choose(const QString& name, const QString& choice) {
        return menu_at(row_rect(name).center(), choice);
    }
    // Runs the action with a catcher for the preview dialog; the text that it showed, or no value
    // when no dialog opened.
    std::optional<QString> preview_of(const std::function<void()>& action);
};

void TestStorageTabServer::initTestCase() {
    // One window and local folder for every test; init() empties the server's home.
    home_ = std::make_unique<ScopedTestHome>();
    local_ = std::make_unique<QTemporaryDir>();
    start_server();
    QVERIFY(open_connected(window_, server_));
    show_storage(*window_);
    wait_idle();
}

void TestStorageTabServer::init() {
    dialogs_.reset(); // only one script may exist at a time
    dialogs_ = std::make_unique<ScriptedDialogs>();
    // Folders that a test made unreadable or unwritable open again, for a run that is not root.
    QProcess::execute(QStringLiteral("chmod"),
                      {QStringLiteral("-R"), QStringLiteral("u+rwX"), server_.home_dir()});
    // By find rather than QDir, which cannot name entries whose names are not UTF-8.
    QCOMPARE(
        QProcess::execute(QStringLiteral("find"), {server_.home_dir(), QStringLiteral("-mindepth"),
                                                   QStringLiteral("1"), QStringLiteral("-delete")}),
        0);
}

void TestStorageTabServer::cleanupTestCase() {
    dialogs_.reset();
    window_.reset();
}

void TestStorageTabServer::click(const char* button) {
    auto* widget = storage_of(*window_)->findChild<QPushButton*>(QLatin1String(button));
    QVERIFY2(widget, button);
    QTest::mouseClick(widget, Qt::LeftButton);
    wait_idle();
}

void TestStorageTabServer::wait_idle() {
    // Each action of the tab runs as a job; what it leads to (a new listing) starts before the
    // tab is idle again.
    QVERIFY(QTest::qWaitFor([this] { return !storage_of(*window_)->busy(); }, 20000));
}

QStringList TestStorageTabServer::names() const {
    QStringList list;
    for (int r = 0; r < table()->rowCount(); ++r)
        list.append(table()->item(r, 0)->text());
    return list;
}

QStringList TestStorageTabServer::types() const {
    QStringList list;
    for (int r = 0; r < table()->rowCount(); ++r)
        list.append(table()->item(r, 1)->text());
    return list;
}

QRect TestStorageTabServer::row_rect(const QString& name) const {
    const int row = int(names().indexOf(name));
    if (row < 0)
        return {};
    table()->scrollToItem(table()->item(row, 0));
    return table()->visualItemRect(table()->item(row, 0));
}

void TestStorageTabServer::double_click(const QString& name) {
    const QRect rect = row_rect(name);
    QVERIFY2(rect.isValid(), qPrintable(name));
    // As a mouse sends it: a click, then the second press that makes it double, and its release.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(table()->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseRelease(table()->viewport(), Qt::LeftButton, {}, rect.center());
    wait_idle();
}

void TestStorageTabServer::press_on(const QString& name, Qt::Key key) {
    const QRect rect = row_rect(name);
    QVERIFY2(rect.isValid(), qPrintable(name));
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::keyClick(table(), key);
    wait_idle();
}

QStringList TestStorageTabServer::menu_at(QPoint pos, const QString& choice) {
    QStringList offered;
    WhenShown catcher(active_menu, [&](QWidget* widget) {
        auto* menu = static_cast<QMenu*>(widget);
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            offered.append(action->text());
            if (action->text() == choice)
                chosen = action;
        }
        if (chosen) {
            menu->setActiveAction(chosen);
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            QTest::keyClick(menu, Qt::Key_Escape);
        }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, table()->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(table()->viewport(), &event);
    wait_idle();
    return offered;
}

std::optional<QString> TestStorageTabServer::preview_of(const std::function<void()>& action) {
    std::optional<QString> text;
    WhenShown catcher(active_preview, [&](QWidget* dialog) {
        auto* view = dialog->findChild<QTextEdit*>(QStringLiteral("preview_text"));
        text = dialog->windowTitle() + QLatin1Char('|') +
               (view ? view->toPlainText() : QStringLiteral("<no text>"));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("close_btn")),
                          Qt::LeftButton);
    });
    action();
    return text;
}

void TestStorageTabServer::browse_and_preview() {
    // Choosing the tab again lists the current folder: the server's root.
    storage_of(*window_)->set_current_path(QStringLiteral("/"));
    part<QTabWidget>(*window_, "tabs")->setCurrentIndex(0);
    show_storage(*window_);
    wait_idle();
    QVERIFY2(names().contains(QStringLiteral("etc")),
             qPrintable(names().join(u',') + QStringLiteral(" / ") + status()));

    QVERIFY(server_.put_home_file(QStringLiteral("browse/etc/nginx/site.conf"), "server {}\n"));
    QVERIFY(server_.put_home_file(QStringLiteral("browse/notes.txt"), "hello\n"));
    QVERIFY(server_.put_home_file(QStringLiteral("browse/empty.txt"), ""));
    QVERIFY(QDir().mkpath(on_server(QStringLiteral("browse/void"))));
    const QString top = on_server(QStringLiteral("browse"));
    storage_of(*window_)->set_current_path(top);
    click("refresh_btn");
    QCOMPARE(path_label(), top);
    QCOMPARE(names(), (QStringList{QStringLiteral("etc"), QStringLiteral("void"),
                                   QStringLiteral("empty.txt"), QStringLiteral("notes.txt")}));
    QCOMPARE(types(), (QStringList{QStringLiteral("DIR"), QStringLiteral("DIR"),
                                   QStringLiteral("FILE"), QStringLiteral("FILE")}));

    double_click(QStringLiteral("etc"));
    QCOMPARE(path_label(), top + QStringLiteral("/etc"));
    double_click(QStringLiteral("nginx"));
    QCOMPARE(storage_of(*window_)->current_path(), top + QStringLiteral("/etc/nginx"));
    QCOMPARE(names(), QStringList{QStringLiteral("site.conf")});
    // The first row is the keyboard's, not the row number clicked in the folder before.
    QCOMPARE(table()->currentRow(), 0);
    QCOMPARE(table()->selectionModel()->selectedRows().size(), 1);
    click("up_btn");
    click("up_btn");
    QCOMPARE(storage_of(*window_)->current_path(), top);
    QCOMPARE(names().size(), 4);

    // An empty folder shows an empty table, not the rows of the one before.
    double_click(QStringLiteral("void"));
    QCOMPARE(storage_of(*window_)->current_path(), top + QStringLiteral("/void"));
    QCOMPARE(table()->rowCount(), 0);
    QCOMPARE(status(), QStringLiteral("Empty folder"));
    QCOMPARE(menu_at(QPoint(10, 10), QStringLiteral("Delete")), QStringList());
    click("up_btn");

    // Below the last row there is no menu; on a row there is, for folders too.
    const QRect last = row_rect(QStringLiteral("notes.txt"));
    // Laid out again without the progress strip, which the listing showed.
    QTRY_VERIFY(table()->viewport()->height() >
                row_rect(QStringLiteral("notes.txt")).bottom() + 10);
    QCOMPARE(menu_at(QPoint(last.center().x(), last.bottom() + 10), QStringLiteral("Preview")),
             QStringList());
    QCOMPARE(choose(QStringLiteral("etc"), QString()),
             (QStringList{QStringLiteral("Preview"), QStringLiteral("Download"),
                          QStringLiteral("Delete")}));
    // A delete that is not answered Yes removes nothing.
    QCOMPARE(choose(QStringLiteral("notes.txt"), QStringLiteral("Delete")).size(), 3);
    QCOMPARE(dialogs_->take_requests().size(), 1);
    QVERIFY(QFile::exists(on_server(QStringLiteral("browse/notes.txt"))));

    // A file opens in the preview by double click and from the menu; an empty one opens nothing.
    const QString notes = QStringLiteral("PREVIEW: notes.txt|hello\n");
    QCOMPARE(preview_of([this] { double_click(QStringLiteral("notes.txt")); }), notes);
    QCOMPARE(preview_of([this] { choose(QStringLiteral("notes.txt"), QStringLiteral("Preview")); }),
             notes);
    QCOMPARE(preview_of([this] { double_click(QStringLiteral("empty.txt")); }), std::nullopt);
    QCOMPARE(status(), QStringLiteral("empty.txt is empty"));
    // A file past the preview limit opens nothing and says why.
    QVERIFY(server_.put_home_file(QStringLiteral("browse/huge.log"),
                                  QByteArray(VPSMonitor::PREVIEW_LIMIT + 1, 'h')));
    click("refresh_btn");
    dialogs_->take_requests();
    QCOMPARE(preview_of([this] { double_click(QStringLiteral("huge.log")); }), std::nullopt);
    const QList<DialogRequest> told = dialogs_->take_requests();
    QCOMPARE(told.size(), 1);
    QCOMPARE(told[0].kind, DialogRequest::Kind::Information);
    QVERIFY2(told[0].text.contains(QStringLiteral("too large")), qPrintable(told[0].text));
    QVERIFY(QFile::remove(on_server(QStringLiteral("browse/huge.log"))));
    click("refresh_btn");

    // Up at the root stays there and still lists it, so the browser can always go on.
    storage_of(*window_)->set_current_path(QStringLiteral("/"));
    click("refresh_btn");
    const QStringList root = names();
    click("up_btn");
    QCOMPARE(storage_of(*window_)->current_path(), QStringLiteral("/"));
    QCOMPARE(path_label(), QStringLiteral("/"));
    QCOMPARE(names(), root);
    double_click(QStringLiteral("etc"));
    QCOMPARE(storage_of(*window_)->current_path(), QStringLiteral("/etc"));
    QVERIFY(!names().isEmpty());
    click("up_btn");
    QCOMPARE(storage_of(*window_)->current_path(), QStringLiteral("/"));
    QCOMPARE(names(), root);
}

// A Latin-1 folder and file, as older servers name them, beside a folder named with the
// character that a lossy decoding would give: shown readably, and every action reaches exactly
// the entry of its row.
void TestStorageTabServer::names_that_are_not_utf8() {
    const QByteArray work_bytes = server_.home_dir().toUtf8() + "/work";
    const QByteArray latin = work_bytes + "/caf\xe9";
    const QByteArray look_alike = work_bytes + "/caf\xef\xbf\xbd";
    QVERIFY(server_.put_home_file(QStringLiteral("work/keep.txt"), "keep"));
    // Made by the login account, so that it may delete them.
    QVERIFY(window_->monitor->execute(QStringLiteral(
        R"sh(cd work && mkdir "$(printf 'caf\351')" "$(printf 'caf\357\277\275')" && )sh"
        R"sh(printf latin > "$(printf 'caf\351')/$(printf 'caf\351.txt')" && )sh"
        R"sh(printf keep > "$(printf 'caf\357\277\275')/keep")sh")));
    QVERIFY(exists(latin + "/caf\xe9.txt"));

    const QString work = on_server(QStringLiteral("work"));
    storage_of(*window_)->set_current_path(work);
    click("refresh_btn");
    QCOMPARE(names(), (QStringList{QStringLiteral(u"café"), QStringLiteral(u"caf\uFFFD"),
                                   QStringLiteral("keep.txt")}));

    double_click(QStringLiteral(u"café"));
    QCOMPARE(path_label(), work + QStringLiteral(u"/café"));
    QCOMPARE(names(), QStringList{QStringLiteral(u"café.txt")});
    const QString file = QStringLiteral(u"café.txt");
    QCOMPARE(preview_of([&] { choose(file, QStringLiteral("Preview")); }),
             QStringLiteral(u"PREVIEW: café.txt|latin"));
    const QString downloaded = local_->filePath(QStringLiteral("downloaded"));
    dialogs_->answer_save_file(downloaded);
    choose(file, QStringLiteral("Download"));
    QCOMPARE(read_bytes(downloaded), QByteArray("latin"));
    dialogs_->answer_message(QMessageBox::Yes);
    choose(file, QStringLiteral("Delete"));
    QVERIFY(!exists(latin + "/caf\xe9.txt"));
    QCOMPARE(table()->rowCount(), 0);

    click("up_btn");
    QCOMPARE(storage_of(*window_)->current_path(), work);
    dialogs_->answer_message(QMessageBox::Yes);
    choose(QStringLiteral(u"café"), QStringLiteral("Delete"));
    QVERIFY(!exists(latin));
    QVERIFY(exists(look_alike + "/keep"));
    QCOMPARE(names(), (QStringList{QStringLiteral(u"caf\uFFFD"), QStringLiteral("keep.txt")}));

    const QList<DialogRequest> asked = dialogs_->take_requests();
    QCOMPARE(asked.size(), 3);
    // The save dialog proposes the name as shown.
    QCOMPARE(QFileInfo(asked[0].value).fileName(), file);
    QCOMPARE(asked[2].text, QStringLiteral(u"Destroy 'café'?"));
}

// Names are text, never markup, wherever the window shows them.
void TestStorageTabServer::names_that_look_like_markup() {
    const QString name = QStringLiteral("<b>bold &amp; <i>tall");
    QVERIFY(server_.put_home_file(QStringLiteral("work/") + name + QStringLiteral("/inner"), "x"));
    storage_of(*window_)->set_current_path(on_server(QStringLiteral("work")));
    click("refresh_btn");
    double_click(name);
    auto* label = window_->findChild<QLabel*>(QStringLiteral("path_edit"));
    QCOMPARE(label->text(), on_server(QStringLiteral("work/")) + name);
    QCOMPARE(label->textFormat(), Qt::PlainText);
}

// Names that a shell would take apart. Every action goes through the tab's own buttons, row
// menu and double click, and must touch exactly the named entry.
void TestStorageTabServer::hostile_names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");    // in the table and in questions
    QTest::addColumn<QString>("saved_as"); // as the save dialog proposes it
    QTest::newRow("space") << "two words"
                           << "two words"
                           << "two words";
    QTest::newRow("single quote") << "it's"
                                  << "it's"
                                  << "it's";
    QTest::newRow("double quote") << "say \"hi\""
                                  << "say \"hi\""
                                  << "say \"hi\"";
    QTest::newRow("command substitution") << "$(touch pwned)"
                                          << "$(touch pwned)"
                                          << "$(touch pwned)";
    QTest::newRow("semicolon") << "a; touch pwned"
                               << "a; touch pwned"
                               << "a; touch pwned";
    QTest::newRow("backslash") << "back\\slash"
                               << "back\\\\slash"
                               << "back\\slash";
    QTest::newRow("leading dash") << "-rf"
                                  << "-rf"
                                  << "-rf";
    QTest::newRow("line break") << "line\nbreak"
                                << "line\\nbreak"
                                << "line_break";
}

void TestStorageTabServer::hostile_names() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QFETCH(QString, saved_as);
    QVERIFY(server_.put_home_file(QStringLiteral("work/keep.txt"), "keep"));
    QVERIFY(server_.put_home_file(QStringLiteral("work/keep_dir/inner"), "keep"));
    const QString work = on_server(QStringLiteral("work"));
    const QString target = QDir(work).filePath(name);
    storage_of(*window_)->set_current_path(work);
    click("refresh_btn");
    QCOMPARE(names(), (QStringList{QStringLiteral("keep_dir"), QStringLiteral("keep.txt")}));

    // Upload of a local file of that name.
    const QString upload = QDir(local_->path()).filePath(name);
    QFile source(upload);
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.write("payload");
    source.close();
    dialogs_->answer_open_file(upload);
    click("upload_btn");
    QCOMPARE(read_bytes(target), QByteArray("payload"));
    QVERIFY(names().contains(shown));

    QCOMPARE(preview_of([&] { choose(shown, QStringLiteral("Preview")); }),
             QStringLiteral("PREVIEW: ") + shown + QStringLiteral("|payload"));

    const QString downloaded = local_->filePath(QStringLiteral("downloaded"));
    dialogs_->answer_save_file(downloaded);
    choose(shown, QStringLiteral("Download"));
    QCOMPARE(read_bytes(downloaded), QByteArray("payload"));

    dialogs_->answer_message(QMessageBox::Yes);
    choose(shown, QStringLiteral("Delete"));
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY(!names().contains(shown));

    // A folder of that name: made, entered, left and deleted.
    dialogs_->answer_text(name);
    click("new_folder_btn");
    QVERIFY(QFileInfo(target).isDir());
    QVERIFY(server_.put_home_file(QStringLiteral("work/") + name + QStringLiteral("/inside"), "x"));
    double_click(shown);
    QCOMPARE(storage_of(*window_)->current_path(), target);
    QCOMPARE(names(), QStringList{QStringLiteral("inside")});
    click("up_btn");
    QCOMPARE(storage_of(*window_)->current_path(), work);
    dialogs_->answer_message(QMessageBox::Yes);
    choose(shown, QStringLiteral("Delete"));
    QVERIFY(!QFileInfo::exists(target));

    const QList<DialogRequest> asked = dialogs_->take_requests();
    QCOMPARE(asked.size(), 5);
    // The save dialog proposes the entry's name.
    QCOMPARE(QFileInfo(asked[1].value).fileName(), saved_as);
    QCOMPARE(asked[2].text, QStringLiteral("Destroy '") + shown + QStringLiteral("'?"));

    // Nothing else changed, and no name ran a command anywhere in the home.
    QCOMPARE(names(), (QStringList{QStringLiteral("keep_dir"), QStringLiteral("keep.txt")}));
    QCOMPARE(entries(work), (QStringList{QStringLiteral("keep.txt"), QStringLiteral("keep_dir")}));
    QCOMPARE(read_bytes(QDir(work).filePath(QStringLiteral("keep_dir/inner"))), QByteArray("keep"));
    QDirIterator all(server_.home_dir(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                     QDirIterator::Subdirectories);
    while (all.hasNext())
        QVERIFY2(!all.next().contains(QStringLiteral("pwned")), qPrintable(all.filePath()));
}

// Names that would break, hide or reorder what is around them show escaped, in the table and in
// the delete question; a name too long for a question shows cut there, and whole in its
// details.
void TestStorageTabServer::names_shown_escaped_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("asked"); // in the question
    QTest::addColumn<QString>("details");
    QTest::newRow("line feed") << "two\nlines"
                               << "two\\nlines"
                               << "two\\nlines" << QString();
    const QString override = QStringLiteral("evil<U+202E>txt.exe");
    QTest::newRow("right-to-left override")
        << QStringLiteral(u"evil\u202Etxt.exe") << override << override << QString();
    // 225 bytes, as a name has at most 255, and 300 characters shown.
    const QString long_shown =
        QString(75, u'a') + QStringLiteral("\\n").repeated(75) + QString(75, u'z');
    QTest::newRow("300 characters shown")
        << QString(75, u'a') + QString(75, u'\n') + QString(75, u'z') << long_shown
        << QString(32, u'a') + QStringLiteral(u"\u2026") + QString(31, u'z') << long_shown;
}

void TestStorageTabServer::names_shown_escaped() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QFETCH(QString, asked);
    QFETCH(QString, details);
    QVERIFY(server_.put_home_file(QStringLiteral("work/") + name, "x"));
    storage_of(*window_)->set_current_path(on_server(QStringLiteral("work")));
    click("refresh_btn");
    QCOMPARE(names(), QStringList{shown});

    dialogs_->answer_message(QMessageBox::Yes);
    choose(shown, QStringLiteral("Delete"));
    QCOMPARE(table()->rowCount(), 0);
    const QList<DialogRequest> questions = dialogs_->take_requests();
    QCOMPARE(questions.size(), 1);
    QCOMPARE(questions[0].text, QStringLiteral("Destroy '") + asked + QStringLiteral("'?"));
    QCOMPARE(questions[0].details, details);
}

// An upload over a listed file asks first, with No as the default; one over a listed folder, or a
// link to one, is refused without a question. The file dialog opens where the last file was
// chosen.
void TestStorageTabServer::upload_asks_before_replacing() {
    QVERIFY(server_.put_home_file(QStringLiteral("up/same.txt"), "old"));
    QVERIFY(server_.put_home_file(QStringLiteral("up/folder/inner"), "inner"));
    QVERIFY(as_login(QStringLiteral("ln -s folder up/linked")));
    const QString same = local_->filePath(QStringLiteral("same.txt"));
    const QString folder = local_->filePath(QStringLiteral("folder"));
    const QString linked = local_->filePath(QStringLiteral("linked"));
    for (const QString& path : {same, folder, linked}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("new");
    }
    storage_of(*window_)->set_current_path(on_server(QStringLiteral("up")));
    click("refresh_btn");
    dialogs_->take_requests();

    dialogs_->answer_open_file(same);
    dialogs_->answer_message(QMessageBox::No);
    click("upload_btn");
    QCOMPARE(read_bytes(on_server(QStringLiteral("up/same.txt"))), QByteArray("old"));
    QCOMPARE(status(), QStringLiteral("Upload cancelled"));
    QList<DialogRequest> asked = dialogs_->take_requests();
    QCOMPARE(asked.size(), 2);
    QCOMPARE(asked[1].kind, DialogRequest::Kind::Question);
    QCOMPARE(asked[1].text, QStringLiteral("Replace 'same.txt' on the server?"));
    QCOMPARE(asked[1].default_button, QMessageBox::No);

    dialogs_->answer_open_file(same);
    dialogs_->answer_message(QMessageBox::Yes);
    click("upload_btn");
    QCOMPARE(read_bytes(on_server(QStringLiteral("up/same.txt"))), QByteArray("new"));
    QCOMPARE(status(), QStringLiteral("Uploaded same.txt"));
    asked = dialogs_->take_requests();
    QCOMPARE(asked.size(), 2);
    QCOMPARE(asked[0].value, local_->path());

    dialogs_->answer_open_file(folder);
    click("upload_btn");
    QCOMPARE(status(), QStringLiteral("Cannot upload folder: a folder of that name exists"));
    QCOMPARE(dialogs_->take_requests().size(), 1); // only the file dialog
    QVERIFY(QFileInfo(on_server(QStringLiteral("up/folder"))).isDir());
    QCOMPARE(read_bytes(on_server(QStringLiteral("up/folder/inner"))), QByteArray("inner"));

    dialogs_->answer_open_file(linked);
    click("upload_btn");
    QCOMPARE(status(), QStringLiteral("Cannot upload linked: a folder of that name exists"));
    QCOMPARE(dialogs_->take_requests().size(), 1);
    QVERIFY(QFileInfo(on_server(QStringLiteral("up/linked"))).isSymLink());
}

// A folder that takes no new files cannot hold the new file beside the old one: the window asks
// before writing over the file in place, No keeps it, and Yes writes it.
void TestStorageTabServer::upload_writes_in_place_only_when_asked() {
    QVERIFY(
        as_login(QStringLiteral("mkdir -p closed && echo old > closed/f.txt && chmod 555 closed")));
    const QString local = local_->filePath(QStringLiteral("f.txt"));
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("new");
    file.close();
    storage_of(*window_)->set_current_path(on_server(QStringLiteral("closed")));
    click("refresh_btn");
    dialogs_->take_requests();

    for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        dialogs_->answer_open_file(local);
        dialogs_->answer_message(QMessageBox::Yes);
        dialogs_->answer_message(answer);
        click("upload_btn");
        QTRY_VERIFY(!storage_of(*window_)->busy());
        const QList<DialogRequest> asked = dialogs_->take_requests();
        QCOMPARE(asked.size(), 3);
        QCOMPARE(asked[2].text, QStringLiteral("f.txt cannot be replaced safely on the server. "
                                               "Write over it in place?"));
        QCOMPARE(asked[2].default_button, QMessageBox::No);
        if (answer == QMessageBox::No) {
            QCOMPARE(status(), QStringLiteral("Upload cancelled"));
            QCOMPARE(read_bytes(on_server(QStringLiteral("closed/f.txt"))), QByteArray("old\n"));
        } else {
            QTRY_COMPARE(status(), QStringLiteral("Uploaded f.txt"));
            QCOMPARE(read_bytes(on_server(QStringLiteral("closed/f.txt"))), QByteArray("new"));
        }
    }
    QVERIFY(as_login(QStringLiteral("chmod 755 closed")));
}

// A second double click while the first one's listing runs is refused, not queued: queued, it
// would land on the new listing's rows, which the user never saw.
void TestStorageTabServer::click_during_a_listing_is_refused() {
    QVERIFY(server_.put_home_file(QStringLiteral("pair/a/in-a"), "a"));
    QVERIFY(server_.put_home_file(QStringLiteral("pair/b/in-b"), "b"));
    const QString pair = on_server(QStringLiteral("pair"));
    storage_of(*window_)->set_current_path(pair);
    click("refresh_btn");
    QCOMPARE(names(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    const QPoint a = row_rect(QStringLiteral("a")).center();
    const QPoint b = row_rect(QStringLiteral("b")).center();

    const auto double_click_at = [this](QPoint point) {
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, point);
        QTest::mouseDClick(table()->viewport(), Qt::LeftButton, {}, point);
        QTest::mouseRelease(table()->viewport(), Qt::LeftButton, {}, point);
    };
    double_click_at(a);
    QVERIFY(storage_of(*window_)->busy());
    double_click_at(b);
    QVERIFY2(storage_status(*window_).startsWith(QStringLiteral("Busy")),
             qPrintable(storage_status(*window_)));
    wait_idle();
    QCOMPARE(storage_of(*window_)->current_path(), pair + QStringLiteral("/a"));
    QCOMPARE(names(), QStringList{QStringLiteral("in-a")});
    QCOMPARE(path_label(), pair + QStringLiteral("/a"));
}

// A folder too large to go into the table in one turn goes in by slices: every entry once, in
// order, each row with its own exact name; the smaller folder listed next leaves no row behind.
void TestStorageTabServer::large_folder_lists_whole() {
    constexpr int COUNT = 6000;
    QVERIFY(server_.put_home_file(QStringLiteral("big/sub/x"), "x"));
    const QDir big(on_server(QStringLiteral("big")));
    QStringList expected{QStringLiteral("sub")};
    for (int i = 0; i < COUNT; ++i) {
        const QString name = QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0'));
        QFile file(big.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        expected.append(name);
    }
    storage_of(*window_)->set_current_path(big.path());
    click("refresh_btn");
    QCOMPARE(names(), expected);
    for (int r = 0; r < table()->rowCount(); ++r)
        QCOMPARE(table()->item(r, 0)->data(Qt::UserRole).toString(), expected[r]);

    double_click(QStringLiteral("sub"));
    QCOMPARE(names(), QStringList{QStringLiteral("x")});
}

// A listing shows a link to a folder as a file; opened by Return, it is entered as the folder it
// leads to. A link that leads nowhere says so. Delete removes a link, never what it leads to.
void TestStorageTabServer::link_to_folder_opened_by_return() {
    QVERIFY(server_.put_home_file(QStringLiteral("links/real/inside.txt"), "inside"));
    QVERIFY(as_login(QStringLiteral("cd links && ln -s real to-real && ln -s nowhere dangling")));
    const QString links = on_server(QStringLiteral("links"));
    storage_of(*window_)->set_current_path(links);
    click("refresh_btn");
    QCOMPARE(names(), (QStringList{QStringLiteral("real"), QStringLiteral("dangling"),
                                   QStringLiteral("to-real")}));
    QCOMPARE(types(),
             (QStringList{QStringLiteral("DIR"), QStringLiteral("FILE"), QStringLiteral("FILE")}));

    press_on(QStringLiteral("to-real"), Qt::Key_Return);
    QCOMPARE(storage_of(*window_)->current_path(), links + QStringLiteral("/to-real"));
    QCOMPARE(path_label(), links + QStringLiteral("/to-real"));
    QCOMPARE(names(), QStringList{QStringLiteral("inside.txt")});
    click("up_btn");

    QCOMPARE(preview_of([this] { press_on(QStringLiteral("dangling"), Qt::Key_Return); }),
             std::nullopt);
    QCOMPARE(status(), QStringLiteral("Cannot preview dangling: the link leads nowhere"));
    QCOMPARE(storage_of(*window_)->current_path(), links);

    dialogs_->answer_message(QMessageBox::Yes);
    press_on(QStringLiteral("to-real"), Qt::Key_Delete);
    QVERIFY(!exists(QFile::encodeName(links + QStringLiteral("/to-real"))));
    QCOMPARE(read_bytes(on_server(QStringLiteral("links/real/inside.txt"))), QByteArray("inside"));
    QCOMPARE(names(), (QStringList{QStringLiteral("real"), QStringLiteral("dangling")}));
}

// A folder that cannot be listed empties the table and says why; an empty folder shows the same
// empty table and says it is empty, so the two are told apart.
void TestStorageTabServer::unreadable_folder_is_reported() {
    // The login account is never root (see TestSshServer): the bits hold for it.
    QVERIFY(as_login(QStringLiteral("mkdir -p top/locked top/empty && : > top/locked/hidden && "
                                    "chmod 000 top/locked")));
    const QString top = on_server(QStringLiteral("top"));
    storage_of(*window_)->set_current_path(top);
    click("refresh_btn");
    QCOMPARE(status(), QString());

    double_click(QStringLiteral("locked"));
    QCOMPARE(storage_of(*window_)->current_path(), top + QStringLiteral("/locked"));
    QCOMPARE(table()->rowCount(), 0);
    QCOMPARE(status(), QStringLiteral("Cannot list %1/locked: permission denied").arg(top));

    click("up_btn");
    QCOMPARE(status(), QString()); // the next action replaces the words
    double_click(QStringLiteral("empty"));
    QCOMPARE(table()->rowCount(), 0);
    QCOMPARE(status(), QStringLiteral("Empty folder"));

    storage_of(*window_)->set_current_path(top + QStringLiteral("/gone"));
    click("refresh_btn");
    QCOMPARE(status(), QStringLiteral("Cannot list %1/gone: no such file or folder").arg(top));
}

// A failed action says what failed and why, and the listing stays as it was, with the words.
void TestStorageTabServer::failed_actions_say_why_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("before"); // in the folder, before it is listed
    QTest::addColumn<QString>("after");  // in the folder, once it is listed
    QTest::addColumn<QString>("told");
    QTest::newRow("download of a file gone since the listing")
        << "Download"
        << "gone.txt"
        << ": > gone.txt"
        << "rm gone.txt"
        << "Cannot download gone.txt: no such file or folder";
    QTest::newRow("download of an unreadable file")
        << "Download"
        << "secret.txt"
        << "echo s > secret.txt && chmod 000 secret.txt"
        << ":"
        << "Cannot download secret.txt: permission denied";
    QTest::newRow("new folder of a name taken")
        << "NEW FOLDER"
        << "taken"
        << "mkdir taken"
        << ":"
        << "Cannot create folder taken: the server refused (it may already exist)";
    QTest::newRow("new folder where none may be made")
        << "NEW FOLDER"
        << "fresh"
        << ":"
        << "chmod 500 ."
        << "Cannot create folder fresh: permission denied";
    QTest::newRow("delete where nothing may be removed")
        << "Delete"
        << "notes.txt"
        << ":"
        << "chmod 500 ."
        << "Cannot delete notes.txt: permission denied";
    QTest::newRow("delete of a folder that stays")
        << "Delete"
        << "stuck"
        << "mkdir stuck && : > stuck/kept && chmod 500 stuck"
        << ":"
        << "Cannot delete stuck: it is still there";
}

void TestStorageTabServer::failed_actions_say_why() {
    QFETCH(QString, action);
    QFETCH(QString, name);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, told);
    QVERIFY(server_.put_home_file(QStringLiteral("work/notes.txt"), "notes"));
    QVERIFY(as_login(QStringLiteral("cd work && ") + before));
    storage_of(*window_)->set_current_path(on_server(QStringLiteral("work")));
    click("refresh_btn");
    const QStringList listed = names();
    QVERIFY(as_login(QStringLiteral("cd work && ") + after));

    const QString saved = local_->filePath(QStringLiteral("saved"));
    if (action == QLatin1String("NEW FOLDER")) {
        dialogs_->answer_text(name);
        click("new_folder_btn");
    } else {
        dialogs_->answer_save_file(saved);
        dialogs_->answer_message(QMessageBox::Yes);
        choose(name, action);
    }
    QCOMPARE(status(), told);
    QCOMPARE(names(), listed);
    QVERIFY(!QFile::exists(saved));
}

// A new listing shows its first rows with the first one current, and no row of the one before
// stays marked: entered from the foot of a long folder. Left from the foot of another, the
// folder left is the current row, and shown.
void TestStorageTabServer::new_listing_starts_at_top() {
    QVERIFY(as_login(QStringLiteral("mkdir -p long/sub && cd long && for i in $(seq 100 299); do "
                                    ": > f$i && : > sub/g$i; done && ln -s sub zz-link")));
    storage_of(*window_)->set_current_path(on_server(QStringLiteral("long")));
    click("refresh_btn");
    QCOMPARE(names().size(), 202);
    QScrollBar* scroll = table()->verticalScrollBar();
    // The row drawn at the top, as well as the scroll bar: the two can disagree.
    const auto view = [&] {
        return QStringLiteral("scrolled %1, row %2 on top, row %3 current, %4 selected, %5 first")
            .arg(scroll->value())
            .arg(table()->rowAt(0))
            .arg(table()->currentRow())
            .arg(table()->selectedItems().size())
            .arg(names().value(0));
    };

    press_on(QStringLiteral("zz-link"), Qt::Key_Return);
    QCOMPARE(storage_of(*window_)->current_path(), on_server(QStringLiteral("long/zz-link")));
    QCOMPARE(view(),
             QStringLiteral("scrolled 0, row 0 on top, row 0 current, 4 selected, g100 first"));

    QTRY_VERIFY(scroll->maximum() > 0); // laid out, so that the table can scroll to its foot
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {},
                      row_rect(QStringLiteral("g299")).center());
    QVERIFY(scroll->value() > 0);
    QCOMPARE(table()->currentRow(), 199);
    click("up_btn");
    const int left = int(names().indexOf(QStringLiteral("zz-link")));
    QCOMPARE(table()->currentRow(), left);
    QCOMPARE(table()->selectionModel()->selectedRows().size(), 1);
    QVERIFY(table()->viewport()->rect().contains(table()->visualItemRect(table()->item(left, 0))));
}

// Backspace and Alt+Up go up one folder, as UP does, also with a row marked; Up alone moves
// within the table.
void TestStorageTabServer::keys_go_up_data() {
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("goes_up");
    QTest::newRow("Backspace") << Qt::Key_Backspace << Qt::KeyboardModifiers() << true;
    QTest::newRow("Alt+Up") << Qt::Key_Up << Qt::KeyboardModifiers(Qt::AltModifier) << true;
    QTest::newRow("Up") << Qt::Key_Up << Qt::KeyboardModifiers() << false;
}

void TestStorageTabServer::keys_go_up() {
    QFETCH(Qt::Key, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, goes_up);
    QVERIFY(server_.put_home_file(QStringLiteral("nest/inner/b.txt"), "b"));
    QVERIFY(server_.put_home_file(QStringLiteral("nest/inner/a.txt"), "a"));
    const QString nest = on_server(QStringLiteral("nest"));
    storage_of(*window_)->set_current_path(nest + QStringLiteral("/inner"));
    click("refresh_btn");
    const QRect b = row_rect(QStringLiteral("b.txt"));
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, b.center());

    QTest::keyClick(table(), key, modifiers);
    wait_idle();
    QCOMPARE(storage_of(*window_)->current_path(),
             goes_up ? nest : nest + QStringLiteral("/inner"));
    QCOMPARE(names(), goes_up ? QStringList{QStringLiteral("inner")}
                              : (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    if (!goes_up)
        QCOMPARE(table()->currentRow(), 0);
}

// Every finished action says what it did, also after the listing that follows it; the next
// action clears the words. The save dialog opens in the folder of the
// last file chosen.
void TestStorageTabServer::actions_say_what_they_did() {
    QVERIFY(server_.put_home_file(QStringLiteral("work/notes.txt"), QByteArray(3 << 20, 'x')));
    storage_of(*window_)->set_current_path(on_server(QStringLiteral("work")));
    click("refresh_btn");

    dialogs_->answer_text(QStringLiteral("made"));
    click("new_folder_btn");
    QCOMPARE(status(), QStringLiteral("Created folder made"));
    QVERIFY(QFileInfo(on_server(QStringLiteral("work/made"))).isDir());

    QVERIFY(QDir(local_->path()).mkpath(QStringLiteral("saves")));
    const QString saved = local_->filePath(QStringLiteral("saves/notes.txt"));
    dialogs_->answer_save_file(saved);
    choose(QStringLiteral("notes.txt"), QStringLiteral("Download"));
    QCOMPARE(status(), QStringLiteral("Downloaded notes.txt (3.0 MiB)"));
    QCOMPARE(QFileInfo(saved).size(), 3 << 20);

    dialogs_->answer_message(QMessageBox::Yes);
    choose(QStringLiteral("made"), QStringLiteral("Delete"));
    QCOMPARE(status(), QStringLiteral("Deleted made"));
    QCOMPARE(names(), QStringList{QStringLiteral("notes.txt")});

    dialogs_->answer_save_file(QString()); // cancelled
    dialogs_->take_requests();
    choose(QStringLiteral("notes.txt"), QStringLiteral("Download"));
    const QList<DialogRequest> asked = dialogs_->take_requests();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].value, local_->filePath(QStringLiteral("saves/notes.txt")));

    click("refresh_btn");
    QCOMPARE(status(), QString());
}

QTEST_MAIN(TestStorageTabServer)
#include "tst_storage_tab_server.moc"
