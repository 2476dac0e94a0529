#include "card.h"
#include "dialog_seam.h"
#include "mock_monitor.h"
#include "offline_window.h"
#include "storage_access.h"
#include "vps_monitor_app.h"
#include "when_shown.h"
#include "window_parts.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

namespace {

// The offline window, shown after its failed attempt, with rows in its tables.
struct Fixture : OfflineWindow {
    Fixture() {
        window.show();
        // The attempt fails at once: RECONNECT is then the header's enabled button.
        QTRY_VERIFY_WITH_TIMEOUT(part<QPushButton>(window, "reconnect_btn")->isEnabled(), 10000);
        // Tables with rows, as a server fills them: Tab must leave those too.
        window.update_ui(MockMonitor().get_stats());
    }
};

// What assistive tools can tell about each node of the window's tree.
struct Node {
    QAccessible::Role role;
    QString name;
    QString object_name;
};

void walk(QAccessibleInterface* node, QList<Node>& into, int depth = 0) {
    if (!node || depth > 40)
        return;
    QObject* object = node->object();
    into.append(
        {node->role(), node->text(QAccessible::Name), object ? object->objectName() : QString()});
    for (int i = 0; i < node->childCount(); ++i)
        walk(node->child(i), into, depth + 1);
}

// The focus chain from RECONNECT on, as Tab walks it, up to where it comes back.
QStringList tab_order(VPSMonitorApp& window) {
    part<QPushButton>(window, "reconnect_btn")->setFocus(Qt::TabFocusReason);
    QStringList names;
    for (int i = 0; i < 40; ++i) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus || (i > 0 && focus == part<QPushButton>(window, "reconnect_btn")))
            break;
        names << focus->objectName();
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    return names;
}

// The listing a folder holding "docs" and "notes.txt" gives, with exact names kept in the name
// cells as the storage tab keeps them.
void list_folder(VPSMonitorApp& window) {
    const TableRows rows{{QStringLiteral("docs"), QStringLiteral("DIR"), QStringLiteral("4.0 KB"),
                          QStringLiteral("2026-12-15 10:00")},
                         {QStringLiteral("notes.txt"), QStringLiteral("FILE"),
                          QStringLiteral("1.0 KB"), QStringLiteral("2026-12-15 10:00")}};
    update_table(storage_of(window)->table(), rows);
    for (int row = 0; row < rows.size(); ++row)
        storage_of(window)->table()->item(row, 0)->setData(Qt::UserRole, rows[row][0]);
}

QWidget* row_menu() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return menu && menu->objectName() == QLatin1String("file_menu") ? menu : nullptr;
}

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void every_control_is_named();
    void cards_read_title_and_value();
    void shown_page_takes_the_keyboard_data();
    void shown_page_takes_the_keyboard();
    void return_presses_a_focused_button();
    void tab_reaches_every_control_data();
    void tab_reaches_every_control();
    void file_table_keys_data();
    void file_table_keys();
};

// Walks the whole window as a screen reader does: every control, table, list, text view, bar
// and card has a name, and the ones that cannot take it from a text of their own have the one
// given to them.
void TestAccessibility::every_control_is_named() {
    Fixture f;
    QList<Node> nodes;
    walk(QAccessible::queryAccessibleInterface(&f.window), nodes);

    const QList<QAccessible::Role> must_be_named{
        QAccessible::PushButton, QAccessible::ComboBox, QAccessible::EditableText,
        QAccessible::Table,      QAccessible::List,     QAccessible::ProgressBar,
        QAccessible::Grouping,   QAccessible::Chart,    QAccessible::PageTab};
    QStringList anonymous;
    for (const Node& node : nodes)
        if (must_be_named.contains(node.role) && node.name.trimmed().isEmpty())
            anonymous << QStringLiteral("%1 (role %2)").arg(node.object_name).arg(node.role);
    QVERIFY2(anonymous.isEmpty(), qPrintable(anonymous.join(QStringLiteral(", "))));

    const QList<std::pair<const char*, const char*>> given{
        {"docker_t", "Containers"},       {"proc_t", "Busiest processes"},
        {"serv_t", "Services"},           {"net_t", "Sockets"},
        {"nginx_list", "nginx sites"},    {"nginx_cfg", "Site configuration"},
        {"logs_view", "Log tail"},        {"file_t", "Files"},
        {"terminal_out", "Shell output"}, {"terminal_in", "Shell input"}};
    for (const auto& [object_name, name] : given) {
        auto* widget = f.window.findChild<QWidget*>(QLatin1String(object_name));
        QVERIFY2(widget, object_name);
        QCOMPARE(QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name),
                 QLatin1String(name));
    }
    // A combo box reads its current entry as its name on Linux; its label comes as a relation.
    for (const auto& [object_name, label] : {std::pair{"interval_combo", "STREAM REFRESH RATE:"},
                                             std::pair{"theme_combo", "VISUAL IDENTITY:"}}) {
        auto* combo = f.window.findChild<QWidget*>(QLatin1String(object_name));
        QStringList labels;
        for (const auto& [other, relation] :
             QAccessible::queryAccessibleInterface(combo)->relations(QAccessible::Label))
            labels << other->text(QAccessible::Name);
        QCOMPARE(labels, QStringList{QLatin1String(label)});
    }
    // The backdrops behind the cards are drawing only: assistive tools skip them.
    for (QWidget* backdrop : f.window.findChildren<QWidget*>(QStringLiteral("card_shadow")))
        QVERIFY(QAccessible::queryAccessibleInterface(backdrop)->state().invisible);
    QCOMPARE(f.window.findChildren<QWidget*>(QStringLiteral("card_shadow")).size(), 6);

    QCOMPARE(QAccessible::queryAccessibleInterface(part<QTabWidget>(f.window, "tabs"))
                 ->text(QAccessible::Name),
             QStringLiteral("Server pages"));
    QCOMPARE(QAccessible::queryAccessibleInterface(
                 f.window.findChild<QProgressBar*>(QStringLiteral("transfer_bar")))
                 ->text(QAccessible::Name),
             QStringLiteral("Transfer progress"));
}

void TestAccessibility::cards_read_title_and_value() {
    Fixture f;
    f.window.update_ui(MockMonitor().get_stats());
    const QList<std::pair<Card*, QString>> cards{
        {part<Card>(f.window, "c_cpu"), QStringLiteral("CORE LOAD")},
        {part<Card>(f.window, "c_mem"), QStringLiteral("MEM RESERVES")},
        {part<Card>(f.window, "c_disk"), QStringLiteral("STORAGE CLUSTER")},
        {part<Card>(f.window, "c_in"), QStringLiteral("UPLINK")},
        {part<Card>(f.window, "c_out"), QStringLiteral("DOWNLINK")},
        {part<Card>(f.window, "c_up"), QStringLiteral("SYSTEM UPTIME")}};
    for (const auto& [card, title] : cards) {
        QAccessibleInterface* group = QAccessible::queryAccessibleInterface(card);
        QCOMPARE(group->role(), QAccessible::Grouping);
        QCOMPARE(group->text(QAccessible::Name), title);
        QCOMPARE(group->text(QAccessible::Description),
                 card->value_label->text() + QStringLiteral(", ") + card->sub_label->text());
        QCOMPARE(QAccessible::queryAccessibleInterface(card->progress)->text(QAccessible::Name),
                 title);
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(part<Card>(f.window, "c_up"))
                 ->text(QAccessible::Description),
             QStringLiteral("1 week, SYSTEM IS UP"));
}

void TestAccessibility::shown_page_takes_the_keyboard_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("control");
    const char* const controls[] = {"docker_t",  "proc_t", "nginx_list",  "serv_t",        "net_t",
                                    "logs_view", "file_t", "terminal_in", "interval_combo"};
    for (int page = 0; page < 9; ++page)
        QTest::newRow(controls[page]) << page << QString::fromLatin1(controls[page]);
}

// A click on a tab gives the keyboard to the page's main control, wherever it was: keys typed next
// never reach a header button (a space on DISCONNECT would end the session). Tab then leaves the
// control, also a table full of rows, and Shift+Tab comes back to it.
void TestAccessibility::shown_page_takes_the_keyboard() {
    QFETCH(int, page);
    QFETCH(QString, control);
    Fixture f;
    QVERIFY(QTest::qWaitForWindowActive(&f.window));
    QCOMPARE(QApplication::focusWidget(),
             part<QTableWidget>(f.window, "docker_t")); // the first page's, at start
    part<QPushButton>(f.window, "compact_btn")
        ->setFocus(Qt::TabFocusReason); // a keyboard user on the header
    QTabBar* bar = part<QTabWidget>(f.window, "tabs")->tabBar();
    if (page != 0) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(page).center());
    } else { // the first page is shown: another one first
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
        part<QPushButton>(f.window, "compact_btn")->setFocus(Qt::TabFocusReason);
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(0).center());
    }
    QCOMPARE(part<QTabWidget>(f.window, "tabs")->currentIndex(), page);
    QTRY_VERIFY(!storage_of(f.window)->busy());
    list_folder(f.window);
    QWidget* focus = QApplication::focusWidget();
    QVERIFY(focus);
    QCOMPARE(focus->objectName(), control);

    QTest::keyClick(focus, Qt::Key_Tab);
    QVERIFY(QApplication::focusWidget() != focus);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), focus);
}

// Return presses the button that has the keyboard, as Space does. A button that its own press
// disables hands the keyboard to the page, never on to the next button in the Tab order (from
// REFRESH that would be a header button, and a second Return could end the session).
void TestAccessibility::return_presses_a_focused_button() {
    Fixture f;
    QVERIFY(QTest::qWaitForWindowActive(&f.window));
    part<QPushButton>(f.window, "reconnect_btn")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(part<QPushButton>(f.window, "reconnect_btn"), Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), part<QTableWidget>(f.window, "docker_t"));
    QTRY_VERIFY_WITH_TIMEOUT(part<QPushButton>(f.window, "reconnect_btn")->isEnabled(),
                             10000); // it failed again

    show_storage(f.window);
    QTRY_VERIFY(!storage_of(f.window)->busy());
    auto* refresh = f.window.findChild<QPushButton*>(QStringLiteral("refresh_btn"));
    refresh->setFocus(Qt::TabFocusReason);
    QTest::keyClick(refresh, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), storage_of(f.window)->table());
    QTRY_VERIFY(!storage_of(f.window)->busy());
    QCOMPARE(storage_status(f.window), QStringLiteral("No connection to the server"));
}

void TestAccessibility::tab_reaches_every_control_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("controls");
    const QStringList none;
    QTest::newRow("CONTAINERS") << 0 << QStringList{QStringLiteral("docker_t")};
    QTest::newRow("PROCESSES") << 1 << QStringList{QStringLiteral("proc_t")};
    QTest::newRow("NGINX") << 2
                           << QStringList{QStringLiteral("nginx_list"),
                                          QStringLiteral("nginx_cfg")};
    QTest::newRow("SERVICES") << 3 << QStringList{QStringLiteral("serv_t")};
    QTest::newRow("NETWORK") << 4 << QStringList{QStringLiteral("net_t")};
    QTest::newRow("FIREWALL") << 5 << QStringList{QStringLiteral("logs_view")};
    QTest::newRow("STORAGE") << 6 << QStringList{QStringLiteral("up_btn"),
                                                 QStringLiteral("new_folder_btn"),
                                                 QStringLiteral("upload_btn"),
                                                 QStringLiteral("upload_folder_btn"),
                                                 QStringLiteral("refresh_btn"),
                                                 QStringLiteral("file_t")};
    QTest::newRow("SHELL") << 7
                           << QStringList{QStringLiteral("terminal_out"),
                                          QStringLiteral("terminal_in")};
    QTest::newRow("SETTINGS") << 8
                              << QStringList{QStringLiteral("interval_combo"),
                                             QStringLiteral("theme_combo"),
                                             QStringLiteral("reboot_btn")};
}

// With the keyboard alone: Tab goes through the header's buttons that can be pressed, the tab
// bar (whose arrow keys choose the page) and every control of the page shown, in the order they
// stand, and then round again.
void TestAccessibility::tab_reaches_every_control() {
    QFETCH(int, page);
    QFETCH(QStringList, controls);
    Fixture f;
    QVERIFY(QTest::qWaitForWindowActive(&f.window));
    QTabBar* bar = part<QTabWidget>(f.window, "tabs")->tabBar();
    bar->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < page; ++i)
        QTest::keyClick(bar, Qt::Key_Right);
    QCOMPARE(part<QTabWidget>(f.window, "tabs")->currentIndex(), page);
    // The storage tab lists its folder in the background; its buttons are off until then.
    QTRY_VERIFY(!storage_of(f.window)->busy());
    list_folder(f.window);

    const QStringList expected = QStringList{QStringLiteral("reconnect_btn"),
                                             QStringLiteral("compact_btn"), bar->objectName()} +
                                 controls;
    QCOMPARE(tab_order(f.window), expected);
}

void TestAccessibility::file_table_keys_data() {
    QTest::addColumn<int>("selected");  // row, or -1 for none
    QTest::addColumn<int>("key");       // 0: the platform's keyboard context menu event, -1: both
    QTest::addColumn<QString>("path");  // the folder shown afterwards
    QTest::addColumn<QString>("asked"); // the question asked, if any

    QTest::newRow("Return on a folder enters it") << 0 << int(Qt::Key_Return) << "/docs"
                                                  << "";
    QTest::newRow("Enter on a folder enters it") << 0 << int(Qt::Key_Enter) << "/docs"
                                                 << "";
    QTest::newRow("Delete asks first") << 1 << int(Qt::Key_Delete) << "/"
                                       << "Destroy 'notes.txt'?";
    QTest::newRow("menu key as a context menu event: the selected row's menu")
        << 1 << 0 << "/"
        << "Destroy 'notes.txt'?";
    QTest::newRow("menu key as a key press: the selected row's menu")
        << 1 << int(Qt::Key_Menu) << "/"
        << "Destroy 'notes.txt'?";
    // Both, as some platforms send them for one press: one menu, one question.
    QTest::newRow("menu key as both: one menu") << 1 << -1 << "/"
                                                << "Destroy 'notes.txt'?";
    QTest::newRow("Shift+F10: the selected row's menu") << 0 << int(Qt::Key_F10) << "/"
                                                        << "Destroy 'docs'?";
    // A row the user does not see marked is never acted on.
    QTest::newRow("nothing selected, Return") << -1 << int(Qt::Key_Return) << "/"
                                              << "";
    QTest::newRow("nothing selected, Delete") << -1 << int(Qt::Key_Delete) << "/"
                                              << "";
    QTest::newRow("nothing selected, menu key") << -1 << 0 << "/"
                                                << "";
}

// The file table without a mouse. Its row menu is answered with Delete, so that the question
// tells which row it was for: the selected one, not the one under the mouse pointer, to which the
// platform points the menu key's event.
void TestAccessibility::file_table_keys() {
    QFETCH(int, selected);
    QFETCH(int, key);
    QFETCH(QString, path);
    QFETCH(QString, asked);
    ScriptedDialogs dialogs;
    Fixture f;
    QTableWidget* table = storage_of(f.window)->table();
    show_storage(f.window); // lists "/": nothing, unconnected
    QTRY_VERIFY(!storage_of(f.window)->busy());
    list_folder(f.window);
    table->setFocus();
    table->setCurrentCell(selected < 0 ? 0 : selected, 0);
    if (selected < 0)
        table->clearSelection();

    int menus_shown = 0;
    const auto answer_delete = [&menus_shown](QWidget* shown) {
        ++menus_shown;
        auto* row_menu = static_cast<QMenu*>(shown);
        for (QAction* action : row_menu->actions())
            if (action->text() == QLatin1String("Delete"))
                row_menu->setActiveAction(action);
        QTest::keyClick(row_menu, Qt::Key_Return);
    };
    WhenShown menu(row_menu, answer_delete);
    const int other_row = selected == 1 ? 0 : 1;
    const QPoint pointer = table->visualItemRect(table->item(other_row, 0)).center();
    if (key == -1 || key == Qt::Key_Menu)
        QTest::keyClick(table, Qt::Key_Menu);
    if (key == -1 || key == 0) {
        WhenShown second_menu(row_menu, answer_delete); // none is to come
        QContextMenuEvent event(QContextMenuEvent::Keyboard, pointer,
                                table->viewport()->mapToGlobal(pointer));
        QApplication::sendEvent(table, &event);
    }
    if (key > 0 && key != Qt::Key_Menu)
        QTest::keyClick(table, Qt::Key(key),
                        key == Qt::Key_F10 ? Qt::ShiftModifier : Qt::NoModifier);

    QCOMPARE(storage_of(f.window)->current_path(), path);
    const bool opens_menu = key <= 0 || key == Qt::Key_F10 || key == Qt::Key_Menu;
    QCOMPARE(menus_shown, opens_menu && selected >= 0 ? 1 : 0);
    QStringList questions;
    for (const DialogRequest& request : dialogs.take_requests()) {
        questions << request.text;
        // Delete and then Return keeps the file.
        QCOMPARE(request.default_button, QMessageBox::No);
    }
    QCOMPARE(questions, asked.isEmpty() ? QStringList() : QStringList{asked});
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
