#include "colour_contrast.h"
#include "file_table_keys.h"
#include "shell_input.h"
#include "themes.h"

#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

// The keys of the file table and of the shell's input line, on the widgets alone.
class TestKeys : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void home_and_end_data();
    void home_and_end();
    void typing_finds_names_data();
    void typing_finds_names();
    void home_and_end_on_an_empty_table();
    void control_keys_data();
    void control_keys();
    void history();
    void history_is_bounded();
    void escape_stays_in_the_line();
    void reboot_button_focus_shows_data();
    void reboot_button_focus_shows();
};

namespace {

// A file table as the storage tab builds it: name, type, size and date, whole rows selected.
// The dates hold letters that the names' search must not find.
std::unique_ptr<QTableWidget> file_table() {
    const char* rows[][4] = {{"alpha", "DIR", "-", "Dec 18 zeta"},
                             {"beta.txt", "FILE", "12", "Dec 18 alpha"},
                             {"gamma.log", "FILE", "3", "Dec 18 beta"},
                             {"zeta.tar", "FILE", "99", "Dec 18 gamma"}};
    auto table = std::make_unique<QTableWidget>(4, 4);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column)
            table->setItem(row, column, new QTableWidgetItem(QLatin1String(rows[row][column])));
    }
    new FileTableNavigation(table.get());
    table->resize(600, 300);
    return table;
}

// Clicks a cell as the user does: it becomes current and its row selected.
void click_cell(QTableWidget& table, int row, int column) {
    const QRect rect = table.visualRect(table.model()->index(row, column));
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, rect.center());
}

// The row the file table's keys act on: current and selected, alone.
int marked_row(const QTableWidget& table) {
    const QModelIndexList rows = table.selectionModel()->selectedRows();
    if (rows.size() != 1 || rows[0].row() != table.currentRow())
        return -1;
    return table.currentRow();
}

} // namespace

void TestKeys::home_and_end_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<int>("start_column"); // the cell clicked first, in row 1
    QTest::addColumn<int>("row");
    const Qt::KeyboardModifiers none;
    QTest::newRow("End") << int(Qt::Key_End) << none << 0 << 3;
    QTest::newRow("End from the date column") << int(Qt::Key_End) << none << 3 << 3;
    QTest::newRow("Ctrl+End") << int(Qt::Key_End) << Qt::KeyboardModifiers(Qt::ControlModifier) << 2
                              << 3;
    QTest::newRow("keypad End") << int(Qt::Key_End) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                << 0 << 3;
    QTest::newRow("Home") << int(Qt::Key_Home) << none << 3 << 0;
    QTest::newRow("Ctrl+Home") << int(Qt::Key_Home) << Qt::KeyboardModifiers(Qt::ControlModifier)
                               << 1 << 0;
}

// Home and End select the row they reach, in the name column, so that Return opens it.
void TestKeys::home_and_end() {
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(int, start_column);
    QFETCH(int, row);
    const std::unique_ptr<QTableWidget> table = file_table();
    click_cell(*table, 1, start_column);
    QCOMPARE(table->currentColumn(), 0);
    QCOMPARE(marked_row(*table), 1);
    QTest::keyClick(table.get(), Qt::Key(key), modifiers);
    QCOMPARE(table->currentRow(), row);
    QCOMPARE(table->currentColumn(), 0);
    QCOMPARE(marked_row(*table), row);
    // Typing after End still searches names.
    QTest::keyClick(table.get(), Qt::Key_G);
    QCOMPARE(table->currentItem()->text(), QStringLiteral("gamma.log"));
    QCOMPARE(marked_row(*table), 2);
}

void TestKeys::typing_finds_names_data() {
    QTest::addColumn<int>("start_column");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("name");
    for (int column = 0; column < 4; ++column) {
        QTest::addRow("z from column %d", column) << column << "z"
                                                  << "zeta.tar";
        QTest::addRow("ga from column %d", column) << column << "ga"
                                                   << "gamma.log";
    }
    QTest::newRow("right arrow keeps the name column") << -1 << "b"
                                                       << "beta.txt";
}

// Whatever column was clicked (or moved to with the arrows), typed letters find a name.
void TestKeys::typing_finds_names() {
    QFETCH(int, start_column);
    QFETCH(QString, typed);
    QFETCH(QString, name);
    const std::unique_ptr<QTableWidget> table = file_table();
    click_cell(*table, 0, qMax(start_column, 0));
    if (start_column < 0) {
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(table.get(), Qt::Key_Right);
    }
    QCOMPARE(table->currentColumn(), 0);
    QTest::keyClicks(table.get(), typed);
    QCOMPARE(table->currentColumn(), 0);
    QCOMPARE(table->currentItem()->text(), name);
    QCOMPARE(marked_row(*table), table->currentRow());
}

void TestKeys::home_and_end_on_an_empty_table() {
    QTableWidget table(0, 4);
    new FileTableNavigation(&table);
    QTest::keyClick(&table, Qt::Key_End);
    QTest::keyClick(&table, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(table.currentRow(), -1);
    QVERIFY(table.selectionModel()->selectedRows().isEmpty());
}

void TestKeys::control_keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QByteArray>("bytes"); // empty: no control character is sent
    const Qt::KeyboardModifiers ctrl(Qt::ControlModifier);
    QTest::newRow("Ctrl+C interrupts") << int(Qt::Key_C) << ctrl << QByteArray("\x03");
    QTest::newRow("Ctrl+D ends the input") << int(Qt::Key_D) << ctrl << QByteArray("\x04");
    QTest::newRow("Ctrl+Z suspends") << int(Qt::Key_Z) << ctrl << QByteArray("\x1a");
    QTest::newRow("plain c is typed") << int(Qt::Key_C) << Qt::KeyboardModifiers() << QByteArray();
    QTest::newRow("Ctrl+Shift+C is not the interrupt")
        << int(Qt::Key_C) << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier)
        << QByteArray();
}

// The control characters go out alone, and the line being typed stays as it is (nothing is
// copied, deleted or undone).
void TestKeys::control_keys() {
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QByteArray, bytes);
    ShellInput input;
    QSignalSpy sent(&input, &ShellInput::control_bytes);
    QSignalSpy entered(&input, &QLineEdit::returnPressed);
    QTest::keyClicks(&input, QStringLiteral("sleep 100"));
    input.setSelection(0, 5);
    QTest::keyClick(&input, Qt::Key(key), modifiers);
    if (bytes.isEmpty()) {
        QCOMPARE(sent.size(), 0);
        return;
    }
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0][0].toByteArray(), bytes);
    QCOMPARE(input.text(), QStringLiteral("sleep 100"));
    QCOMPARE(entered.size(), 0);
}

namespace {

// Types a line and presses Return; the shell page clears the line once it is sent.
void enter_line(ShellInput& input, const QString& line) {
    QTest::keyClicks(&input, line);
    QTest::keyClick(&input, Qt::Key_Return);
    input.clear();
}

} // namespace

void TestKeys::history() {
    ShellInput input;
    QTest::keyClick(&input, Qt::Key_Up); // nothing to recall yet
    QCOMPARE(input.text(), QString());
    for (const char* line : {"ls", "uptime", "uptime", "df -h"})
        enter_line(input, QLatin1String(line));
    QTest::keyClick(&input, Qt::Key_Return); // an empty line is not kept
    QCOMPARE(input.history(), (QStringList{QStringLiteral("ls"), QStringLiteral("uptime"),
                                           QStringLiteral("df -h")}));

    QTest::keyClicks(&input, QStringLiteral("echo half"));
    const struct {
        Qt::Key key;
        const char* text;
    } steps[] = {{Qt::Key_Up, "df -h"},       {Qt::Key_Up, "uptime"},     {Qt::Key_Up, "ls"},
                 {Qt::Key_Up, "ls"},          {Qt::Key_Down, "uptime"},   {Qt::Key_Down, "df -h"},
                 {Qt::Key_Down, "echo half"}, {Qt::Key_Down, "echo half"}};
    for (const auto& step : steps) {
        QTest::keyClick(&input, step.key);
        QCOMPARE(input.text(), QLatin1String(step.text));
    }
    // A recalled line sent again becomes the newest, and Up starts from it.
    QTest::keyClick(&input, Qt::Key_Up);
    QTest::keyClick(&input, Qt::Key_Up);
    QTest::keyClick(&input, Qt::Key_Return);
    input.clear();
    QTest::keyClick(&input, Qt::Key_Up);
    QCOMPARE(input.text(), QStringLiteral("uptime"));
    QTest::keyClick(&input, Qt::Key_Down);
    QCOMPARE(input.text(), QString());
}

void TestKeys::history_is_bounded() {
    ShellInput input;
    for (qsizetype i = 0; i < ShellInput::HISTORY_LINES + 5; ++i) {
        input.setText(QString::number(i));
        Q_EMIT input.returnPressed();
    }
    QCOMPARE(input.history().size(), ShellInput::HISTORY_LINES);
    QCOMPARE(input.history().constFirst(), QStringLiteral("5"));
}

// In a dialog, Escape would close it; typed at the shell, it stays there.
void TestKeys::escape_stays_in_the_line() {
    QDialog dialog;
    auto* input = new ShellInput(&dialog);
    (new QVBoxLayout(&dialog))->addWidget(input);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    input->setFocus();
    QTest::keyClicks(input, QStringLiteral("top"));
    QTest::keyClick(input, Qt::Key_Escape);
    QCOMPARE(rejected.size(), 0);
    QVERIFY(dialog.isVisible());
    QCOMPARE(input->text(), QStringLiteral("top"));
}

namespace {

// How well a button's focus frame shows: the middle of its left edge, focused, against the
// button's own face beside it (and 1 when focus changes nothing there).
double focus_frame_contrast(QPushButton& button, QPushButton& other) {
    other.setFocus();
    QApplication::processEvents();
    const QImage plain = button.grab().toImage();
    button.setFocus();
    QApplication::processEvents();
    const QImage focused = button.grab().toImage();
    const QPoint edge(0, plain.height() / 2);
    const QColor frame = focused.pixelColor(edge);
    const QColor fill = focused.pixelColor(edge + QPoint(4, 0));
    if (contrast(frame, plain.pixelColor(edge)) < 1.5)
        return 1.0; // no frame to be seen
    return contrast(frame, fill);
}

} // namespace

void TestKeys::reboot_button_focus_shows_data() {
    QTest::addColumn<QString>("theme");
    for (const Theme& theme : THEMES)
        QTest::newRow(theme.name.data()) << QString(theme.name);
}

// The reboot button keeps its dark red; its focus frame stands out from it at least as much as
// the other buttons' frames from theirs, in every theme.
void TestKeys::reboot_button_focus_shows() {
    QFETCH(QString, theme);
    qApp->setStyleSheet(get_stylesheet(theme));
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    auto* plain = new QPushButton(QStringLiteral("RECONNECT"));
    auto* reboot = new QPushButton(QStringLiteral("EMERGENCY REBOOT SERVER"));
    reboot->setObjectName(QStringLiteral("reboot_btn"));
    reboot->setStyleSheet(QStringLiteral("background: #500; color: white;"));
    layout->addWidget(plain);
    layout->addWidget(reboot);
    holder.show();
    QVERIFY(QTest::qWaitForWindowExposed(&holder));
    holder.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&holder));
    const double plain_frame = focus_frame_contrast(*plain, *reboot);
    const double reboot_frame = focus_frame_contrast(*reboot, *plain);
    qApp->setStyleSheet(QString());
    const QString figures = QStringLiteral("reboot %1, other buttons %2")
                                .arg(reboot_frame, 0, 'f', 2)
                                .arg(plain_frame, 0, 'f', 2);
    QVERIFY2(plain_frame >= 3.0, qPrintable(figures));
    QVERIFY2(reboot_frame >= plain_frame, qPrintable(figures));
}

QTEST_MAIN(TestKeys)
#include "tst_keys.moc"
