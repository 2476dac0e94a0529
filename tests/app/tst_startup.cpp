#include "dialog_seam.h"
#include "file_bytes.h"
#include "setup_dialog.h"
#include "startup.h"
#include "themes.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Host, user, key path and port all differ from ENTERED, so a result taken from the wrong source
// cannot pass as the right one.
const QByteArray VALID =
    R"({"host": "10.1.2.3", "user": "admin", "key_path": "~/k", "port": 2200})";

// Marks a row whose working directory has no configuration file at all.
const QByteArray NO_FILE = "<no file>";

// Stands in for the setup dialog: counts its runs and answers with a fixed choice.
struct FakeSetup {
    // An empty optional stands for a dialog the user rejected.
    std::optional<ConnectionConfig> answer;
    int runs = 0;
    // The returned function holds a pointer to this object, so the FakeSetup must stay alive and
    // in place while the runner is in use; the count is then read from the same object.
    SetupRunner runner() {
        return [this] {
            ++runs;
            return answer;
        };
    }
};

// The backslashes in the key path have to be escaped in JSON, so the comparison of the written
// file covers that as well.
const ConnectionConfig ENTERED{QStringLiteral("192.0.2.7"), QStringLiteral("root"),
                               QStringLiteral(R"(C:\keys\id)"), 22};

} // namespace

// The class has no data members: each test builds its own folder or dialog. Qt Test runs a slot
// ending in _data first, to fill the rows that the test of the same name reads with QFETCH.
class TestStartup : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void dialog_only_without_configuration_data();
    void dialog_only_without_configuration();
    void rejected_setup_writes_nothing_data();
    void rejected_setup_writes_nothing();
    void unwritable_file_warns_and_goes_on();
    void setup_dialog_as_built();
    void browse_key_fills_field_unless_cancelled();
    void return_on_browse_opens_the_chooser();
    void setup_dialog_accepts_typed_values();
    void escape_rejects_setup_dialog();
    void return_in_a_field_connects_data();
    void return_in_a_field_connects();
    void setup_dialog_in_the_default_theme();
};

void TestStartup::dialog_only_without_configuration_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("dialog");

    // Besides a missing file and broken text, JSON values that are empty, zero, null or false
    // count as no configuration. The last entry is two objects in a row, which is not one JSON
    // document.
    for (const char* text :
         {"<no file>", "{\"host\": \"x\"", "", "null", "{}", "[]", "\"\"", "0", "false", "{} {}"}) {
        QTest::addRow("dialog: %s", text) << QByteArray(text) << true;
    }
    QTest::newRow("valid file") << VALID << false;
    // As some editors save it: the file is the user's and stays as it is.
    QTest::newRow("valid file with byte order mark") << "\xEF\xBB\xBF" + VALID << false;
    // Neither this array nor the number below is an object, yet both are non-empty values, so they
    // count as a configuration: the dialog stays away and the file is kept.
    QTest::newRow("array") << QByteArray("[1, 2]") << false;
    QTest::newRow("number") << QByteArray("7") << false;
}

void TestStartup::dialog_only_without_configuration() {
    QFETCH(QByteArray, content);
    QFETCH(bool, dialog);
    QTemporaryDir dir;
    const QString path = dir.filePath(CONFIG_FILE);
    // Without this write the folder stays empty, which is a different case from the row whose file
    // exists with no bytes in it.
    if (content != NO_FILE)
        QVERIFY(write_bytes(path, content));

    FakeSetup setup{ENTERED};
    const std::optional<ConnectionConfig> config = obtain_config(dir.path(), setup.runner());
    QVERIFY(config);
    QCOMPARE(setup.runs, dialog ? 1 : 0);
    if (dialog) {
        QVERIFY(*config == ENTERED);
        // The answer must be saved as well as returned, replacing whatever unusable text the file
        // held.
        QCOMPARE(read_bytes(path), config_to_json_text(ENTERED));
    } else {
        QCOMPARE(read_bytes(path), content);
        // The expected value is worked out from the text after the three bytes of the mark. The
        // dereference below relies on each row without a dialog holding valid JSON.
        const QByteArray json = content.startsWith("\xEF\xBB\xBF") ? content.mid(3) : content;
        QVERIFY(*config == config_from_json_value(*parse_json_value(json)));
    }
}

void TestStartup::rejected_setup_writes_nothing_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("no file") << NO_FILE;
    QTest::newRow("broken file") << QByteArray("{\"host\": ");
    // Writes a file of zero bytes; NO_FILE is a visible text so that the two cases stay apart.
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("null") << QByteArray("null");
}

void TestStartup::rejected_setup_writes_nothing() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(CONFIG_FILE);
    if (content != NO_FILE)
        QVERIFY(write_bytes(path, content));

    FakeSetup setup{std::nullopt};
    QVERIFY(!obtain_config(dir.path(), setup.runner()));
    // The question is put once; a refusal does not bring it up again.
    QCOMPARE(setup.runs, 1);
    // A refusal must neither create a file nor touch the unusable one, which the user may still
    // want to repair.
    if (content == NO_FILE)
        QVERIFY(!QFile::exists(path));
    else
        QCOMPARE(read_bytes(path), content);
}

void TestStartup::unwritable_file_warns_and_goes_on() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(CONFIG_FILE)); // a folder where the file should go
    ScriptedDialogs dialogs;
    FakeSetup setup{ENTERED};

    const std::optional<ConnectionConfig> config = obtain_config(dir.path(), setup.runner());
    // The settings entered still serve for this run, although they could not be saved.
    QVERIFY(config && *config == ENTERED);
    const QList<DialogRequest> asked = dialogs.take_requests();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].kind, DialogRequest::Kind::Warning);
    QVERIFY2(asked[0].text.contains(QDir::toNativeSeparators(dir.filePath(CONFIG_FILE))),
             qPrintable(asked[0].text));
    // Opening the same folder for writing fails here too and yields the system's own reason, so
    // the expected wording is not tied to one platform or language.
    QFile folder(dir.filePath(CONFIG_FILE));
    QVERIFY(!folder.open(QIODevice::WriteOnly));
    QVERIFY2(asked[0].text.contains(folder.errorString()), qPrintable(asked[0].text));
}

void TestStartup::setup_dialog_as_built() {
    SetupDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("VPS VANTOR - SETUP"));
    QCOMPARE(dialog.size(), QSize(400, 350));
    QCOMPARE(dialog.styleSheet(), get_stylesheet(QStringLiteral("Vantor Crimson")));
    auto* layout = qobject_cast<QVBoxLayout*>(dialog.layout());
    QVERIFY(layout);
    QCOMPARE(layout->spacing(), 10);

    auto* ip = dialog.findChild<QLineEdit*>(QStringLiteral("ip_input"));
    auto* user = dialog.findChild<QLineEdit*>(QStringLiteral("user_input"));
    auto* key = dialog.findChild<QLineEdit*>(QStringLiteral("key_input"));
    auto* connect_b = dialog.findChild<QPushButton*>(QStringLiteral("connect_b"));
    QVERIFY(ip && user && key && connect_b);
    QCOMPARE(ip->text(), QString());
    QCOMPARE(user->text(), QStringLiteral("root"));
    QCOMPARE(key->text(), QString());
    QCOMPARE(connect_b->text(), QStringLiteral("ESTABLISH CONNECTION"));
    // The button is enabled although the host is still empty: the dialog does not hold back
    // incomplete input.
    QVERIFY(connect_b->isEnabled());

    // Untouched, the dialog's answer is written with empty host and key path.
    QCOMPARE(config_to_json_text(dialog.get_config()),
             QByteArray(R"({"host": "", "user": "root", "key_path": "", "port": 22})"));
}

void TestStartup::browse_key_fills_field_unless_cancelled() {
    ScriptedDialogs dialogs;
    SetupDialog dialog;
    auto* key = dialog.findChild<QLineEdit*>(QStringLiteral("key_input"));
    auto* browse = dialog.findChild<QPushButton*>(QStringLiteral("browse_btn"));
    QVERIFY(key && browse);
    QCOMPARE(browse->text(), QStringLiteral("..."));

    // One answer is queued for two clicks: the first click uses it up, and the second then counts
    // as cancelled and must leave the path as it was.
    dialogs.answer_open_file(QStringLiteral("/home/me/.ssh/id_ed25519"));
    QTest::mouseClick(browse, Qt::LeftButton);
    QCOMPARE(key->text(), QStringLiteral("/home/me/.ssh/id_ed25519"));

    QTest::mouseClick(browse, Qt::LeftButton); // no answer queued: the user cancels
    QCOMPARE(key->text(), QStringLiteral("/home/me/.ssh/id_ed25519"));

    const QList<DialogRequest> asked = dialogs.take_requests();
    QCOMPARE(asked.size(), 2);
    QCOMPARE(asked[0].kind, DialogRequest::Kind::OpenFile);
    QCOMPARE(asked[0].title, QStringLiteral("Key"));
    // The chooser starts in the .ssh folder under the home directory, given as a full path because
    // a file dialog does not expand a tilde.
    QCOMPARE(asked[0].value, QDir::homePath() + QStringLiteral("/.ssh"));
    QVERIFY(!asked[0].value.startsWith(QLatin1Char('~')));
    QCOMPARE(asked[0].filter, QString());
}

// Drives the real modal run: types into the dialog while exec() waits, then accepts it.
void TestStartup::setup_dialog_accepts_typed_values() {
    bool typed = false;
    // The timer is set before the blocking call below and fires once the dialog's event loop runs,
    // when the dialog is the active modal widget.
    QTimer::singleShot(0, this, [&typed] {
        auto* dialog = qobject_cast<SetupDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // The blanks around the host are deliberate: they must come back unchanged, as must the
        // emptied user name, which the dialog presets to root.
        QTest::keyClicks(dialog->ip_input, QStringLiteral(" vps.example "));
        dialog->user_input->clear();
        QTest::keyClicks(dialog->key_input, QStringLiteral(R"(C:\k )"));
        // The text goes in at the cursor, after the typed blank, so the path ends up as C:\k, a
        // blank and the umlaut.
        dialog->key_input->insert(QStringLiteral("\u00fc")); // keyClicks types ASCII only
        typed = true;
        QTest::mouseClick(dialog->connect_b, Qt::LeftButton);
    });
    // Ends a run that the first timer could not reach, so that the test cannot hang.
    QTimer::singleShot(5000, this, [] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            modal->reject();
    });
    const std::optional<ConnectionConfig> config = run_setup_dialog();
    // Tells a run that the first timer really drove from one that ended in some other way.
    QVERIFY(typed);
    QVERIFY(config);
    QCOMPARE(config->host, QStringLiteral(" vps.example "));
    QCOMPARE(config->user, QString());
    QCOMPARE(config->key_path, QStringLiteral("C:\\k \u00fc"));
    QCOMPARE(config->port, 22);
}

void TestStartup::escape_rejects_setup_dialog() {
    QTimer::singleShot(0, this, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            QTest::keyClick(modal, Qt::Key_Escape);
    });
    // This fallback accepts where the others reject: if Escape did nothing, the run returns
    // settings and the check below fails instead of passing by mistake.
    QTimer::singleShot(5000, this, [] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            modal->accept();
    });
    QVERIFY(!run_setup_dialog());
}

void TestStartup::return_in_a_field_connects_data() {
    // Holds the object name by which the test finds the input line.
    QTest::addColumn<QString>("field");
    QTest::newRow("server") << "ip_input";
    QTest::newRow("user") << "user_input";
    QTest::newRow("key path") << "key_input";
}

// Return in any field is the default button, ESTABLISH CONNECTION: never the key file chooser
// beside the last field.
void TestStartup::return_in_a_field_connects() {
    QFETCH(QString, field);
    ScriptedDialogs dialogs;
    QTimer::singleShot(0, this, [field] {
        auto* dialog = qobject_cast<SetupDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // The host is typed in each row, whichever field gets the Return, so the result shows that
        // the filled dialog was accepted.
        QTest::keyClicks(dialog->ip_input, QStringLiteral("vps.example"));
        auto* line = dialog->findChild<QLineEdit*>(field);
        line->setFocus();
        QTest::keyClick(line, Qt::Key_Return);
    });
    // Rejecting gives an empty result, so a Return that did not connect fails the check below
    // instead of hanging.
    QTimer::singleShot(5000, this, [] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            modal->reject();
    });
    const std::optional<ConnectionConfig> config = run_setup_dialog();
    QVERIFY(config);
    QCOMPARE(config->host, QStringLiteral("vps.example"));
    // An accepted dialog alone would not show that the chooser stayed shut; the record of requests
    // does.
    QVERIFY(dialogs.requests().isEmpty());
}

// Return on the focused "..." opens the key chooser, as on any focused button; it does not accept
// the dialog with the fields half filled (its file could not be changed afterwards).
void TestStartup::return_on_browse_opens_the_chooser() {
    ScriptedDialogs dialogs;
    dialogs.answer_open_file(QStringLiteral("/home/me/.ssh/id_ed25519"));
    SetupDialog dialog;
    dialog.show();
    // Keyboard focus takes effect only in an active window, so the test waits for that before it
    // sets the focus.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* browse = dialog.findChild<QPushButton*>(QStringLiteral("browse_btn"));
    QVERIFY(browse);
    browse->setFocus(Qt::TabFocusReason);
    QTest::keyClick(browse, Qt::Key_Return);
    // A dialog that has not finished also reports Rejected as its result, so only its being
    // visible shows that it was not closed.
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected)); // neither accepted nor closed
    QCOMPARE(dialog.key_input->text(), QStringLiteral("/home/me/.ssh/id_ed25519"));
    QCOMPARE(dialogs.requests().size(), 1);
}

// The first window a new user sees is in the program's colours, not light grey with black
// fields: the dialog's background and its labels' text come from the default theme.
void TestStartup::setup_dialog_in_the_default_theme() {
    SetupDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QImage shot = dialog.grab().toImage();
    // A point close to the corner is taken to show the bare background, clear of the fields and
    // labels.
    QCOMPARE(shot.pixelColor(2, 2), QColor(QString(find_theme(QString(DEFAULT_THEME)).bg)));
    // Takes the first label beside the address field; with no label, value(0) gives null and the
    // next check fails. The buddy check then confirms that it belongs to this field.
    auto* label =
        qobject_cast<QLabel*>(dialog.ip_input->parentWidget()->findChildren<QLabel*>().value(0));
    QVERIFY(label);
    QCOMPARE(label->buddy(), dialog.ip_input);
    // Each field is named by its label for screen readers; Return connects.
    const QList<std::pair<QLineEdit*, QString>> fields{
        {dialog.ip_input, QStringLiteral("SERVER IP:")},
        {dialog.user_input, QStringLiteral("USER:")},
        {dialog.key_input, QStringLiteral("PRIVATE KEY PATH:")}};
    for (const auto& [field, name] : fields)
        QCOMPARE(QAccessible::queryAccessibleInterface(field)->text(QAccessible::Name), name);
    QVERIFY(dialog.connect_b->isDefault());
    QCOMPARE(label->palette().color(label->foregroundRole()),
             QColor(QString(find_theme(QString(DEFAULT_THEME)).text)));
}

// The dialogs are widgets and need a QApplication, which this macro creates before it runs the
// tests.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
