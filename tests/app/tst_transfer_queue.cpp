/*
 * Plays whole transfers without copying a byte: a StandIn provides the queue's runner, takes items
 * from the TransferSource, raises the scripted conflicts and finishes each item with a canned
 * ItemReport. ScriptedDialogs answers the message boxes, so its answers are queued before items
 * are added. Results are read from three sides: the answers the run recorded, the words in the
 * table's rows, and the said signal. The recorded answers are guarded by a mutex, but the script
 * is not, so the tests set it before a run starts or after one has ended. The summary sentence is
 * tested without a run, from totals built by hand.
 */
#include "dialog_seam.h"
#include "file_failure.h"
#include "transfer_control.h"
#include "transfer_queue.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <mutex>

// The transfer queue with a stand-in for the monitor's run: what it shows, says and answers, and
// how it lets a run go when the person cancels.

namespace {

// What the stand-in run does with each item: ask about these names, then end as `report` says.
// While `hold` is set it waits (bounded) until the item is cancelled before it ends.
struct Script {
    // Asked about in this order, and again for every item the run takes.
    QStringList conflicts;
    // Its counts are reported even for a cancelled item; the state is then replaced by Cancelled.
    ItemReport report;
    // Keeps the first item in progress, so a test can act on it and on the items still waiting
    // behind it.
    bool hold = false;
};

// A run that plays the script for every item, and records the answers it got.
struct StandIn {
    Script script;
    std::mutex mutex;
    QList<ConflictAnswer> answers;

    // The returned function captures this, so the StandIn must outlive the queue's runs. The tests
    // declare it before the queue, which therefore is destroyed first.
    TransferQueue::Runner runner() {
        return [this](TransferSource& source) {
            while (const std::optional<TransferItem> item = source.next_item()) {
                source.item_started(*item);
                for (const QString& name : script.conflicts) {
                    const ConflictAnswer answer = ask(source, *item, name);
                    // Locked for the append alone, not while ask() waits, so taken() is not held
                    // up by an open question.
                    const std::lock_guard lock(mutex);
                    answers.append(answer);
                }
                // 1000 rounds of 10 ms: without a cancel the item ends after about 10 s in the
                // script's own state, and the test fails instead of hanging.
                for (int i = 0; script.hold && !item->control->is_cancelled() && i < 1000; ++i)
                    QThread::msleep(10);
                // A copy, so that a Cancelled state set for this item does not carry over to the
                // next one.
                ItemReport report = script.report;
                if (item->control->is_cancelled())
                    report.state = ItemState::Cancelled;
                source.item_finished(*item, report);
            }
        };
    }
    // Asks and waits (bounded) for the answer, as a run that has nothing else to do would.
    static ConflictAnswer ask(TransferSource& source, const TransferItem& item,
                              const QString& name) {
        static std::atomic<quint64> last_id{0};
        // The question carries a bare pointer to the item's control; the caller's item keeps hold
        // of it until this function returns.
        const ConflictQuestion question{++last_id, item.direction,    name, false, {},
                                        false,     item.control.get()};
        // An answer comes back at once when an earlier "all" already settles the matter; otherwise
        // it has to be collected from answers().
        if (const std::optional<ConflictAnswer> known = source.ask(question))
            return *known;
        for (int i = 0; i < 2000 && !item.control->is_cancelled(); ++i) {
            // Answers arrive with the id of their question; one with another id is passed over.
            for (const auto& [id, answer] : source.answers())
                if (id == question.id)
                    return answer;
            QThread::msleep(5);
        }
        // Reached on a cancel or after about 10 s (2000 rounds of 5 ms). The question is taken
        // back, and Skip stands in as the answer that replaces nothing.
        source.withdraw(question.id);
        return ConflictAnswer::Skip;
    }
    // Hands out a copy made under the lock, so a test can compare it while a run may still be
    // appending.
    QList<ConflictAnswer> taken() {
        const std::lock_guard lock(mutex);
        return answers;
    }
};

// The last part of the source path is the name the queue speaks of: "/tmp/a" is reported as "a".
TransferItem upload(const QString& source) {
    TransferItem item;
    item.direction = TransferDirection::Upload;
    item.source = source;
    item.destination = QStringLiteral("/srv");
    return item;
}

// Reads the last column from top to bottom, so an index is the item's place in the order added.
// Rows of earlier runs count too until they are cleared. Every row must have an item in that
// column, as the pointer is not checked.
QStringList states(const TransferQueue& queue) {
    const auto* list = queue.findChild<QTableWidget*>(QStringLiteral("transfer_list"));
    QStringList words;
    for (int row = 0; row < list->rowCount(); ++row)
        words.append(list->item(row, list->columnCount() - 1)->text());
    return words;
}

// qWaitFor keeps handling events while it waits, which the dialogs and the queue's updates need; a
// plain sleep would stall them. False means the run was still going after 10 s.
bool wait_ended(const TransferQueue& queue) {
    return QTest::qWaitFor([&queue] { return !queue.running(); }, 10000);
}

ItemReport files(qint64 n, qint64 bytes) {
    ItemReport report;
    report.files = n;
    report.bytes = bytes;
    return report;
}

} // namespace

// Needed for these types to be test data columns, which are stored by meta type. The macro has to
// stand at global scope, hence outside the namespace above.
Q_DECLARE_METATYPE(QList<QMessageBox::StandardButton>)
Q_DECLARE_METATYPE(QList<ConflictAnswer>)
Q_DECLARE_METATYPE(ItemReport)

class TestTransferQueue : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void conflicts_answered_data();
    void conflicts_answered();
    void cancel_ends_the_wait_for_an_answer();
    void rows_say_how_items_ended();
    void summary_words_data();
    void summary_words();
};

// "buttons" are the scripted presses in order, "asked" is how many boxes open, and "answers" has
// one entry for each of the three conflicting names.
void TestTransferQueue::conflicts_answered_data() {
    QTest::addColumn<QList<QMessageBox::StandardButton>>("buttons");
    QTest::addColumn<int>("asked");
    QTest::addColumn<QList<ConflictAnswer>>("answers");
    using A = ConflictAnswer;
    // NoToAll on the first name settles the other two: one box, three answers.
    QTest::newRow("skip all is kept for the run")
        << QList{QMessageBox::NoToAll} << 1 << QList{A::SkipAll, A::SkipAll, A::SkipAll};
    // No settles the first name alone, so a second box opens; its YesToAll also covers the third
    // name.
    QTest::newRow("replace all after one skip")
        << QList{QMessageBox::No, QMessageBox::YesToAll} << 2
        << QList{A::Skip, A::ReplaceAll, A::ReplaceAll};
    // A box closed without an answer leaves the file there.
    QTest::newRow("each asked; closed is skip")
        << QList{QMessageBox::Yes, QMessageBox::NoButton, QMessageBox::Yes} << 3
        << QList{A::Replace, A::Skip, A::Replace};
}

void TestTransferQueue::conflicts_answered() {
    QFETCH(QList<QMessageBox::StandardButton>, buttons);
    QFETCH(int, asked);
    QFETCH(QList<ConflictAnswer>, answers);
    ScriptedDialogs dialogs;
    // Queued before the items are added, since the run may ask as soon as it starts.
    for (const QMessageBox::StandardButton button : buttons)
        dialogs.answer_message(button);
    StandIn run;
    run.script.conflicts = {QStringLiteral("/srv/a"), QStringLiteral("/srv/b\n"),
                            QStringLiteral("/srv/c")};
    QWidget page; // never shown: the queue shows itself inside it, not as a window
    TransferQueue queue(run.runner(), &page);
    queue.add({upload(QStringLiteral("/tmp/site"))});
    QVERIFY(wait_ended(queue));
    QCOMPARE(run.taken(), answers);
    const QList<DialogRequest> requests = dialogs.requests();
    QCOMPARE(requests.size(), asked);
    QCOMPARE(requests[0].text, QStringLiteral("/srv/a exists. Replace it?"));
    QCOMPARE(requests[0].default_button, QMessageBox::No);
    if (asked > 1) // names are shown readable, never raw
        QCOMPARE(requests[1].text, QStringLiteral("/srv/b\\n exists. Replace it?"));

    // A new run asks again: "all" answers last one run.
    if (asked == 1) {
        dialogs.answer_message(QMessageBox::Yes);
        queue.add({upload(QStringLiteral("/tmp/other"))});
        QVERIFY(wait_ended(queue));
        QCOMPARE(dialogs.requests().size(), 1 + 3); // each asked again
        // The first run left answers 0 to 2, so index 3 is the new run's first. The two after it
        // are not compared, because one answer alone was scripted for this run.
        QCOMPARE(run.taken().mid(3, 1), QList{ConflictAnswer::Replace});
    }
}

// The run waits for the person's answer, but a cancel frees it at once: the run ends while the
// question is still open, and the answer given later is dropped.
void TestTransferQueue::cancel_ends_the_wait_for_an_answer() {
    ScriptedDialogs dialogs;
    StandIn run;
    run.script.conflicts = {QStringLiteral("/srv/a")};
    QWidget page;
    TransferQueue queue(run.runner(), &page);
    bool ended_while_open = false;
    // This runs while the box is open: it presses Cancel all, waits for the run to end, and then
    // still gives an answer.
    dialogs.answer_message_later([&] {
        QTest::mouseClick(queue.findChild<QPushButton*>(QStringLiteral("transfer_cancel_all_btn")),
                          Qt::LeftButton);
        ended_while_open = wait_ended(queue);
        // YesToAll is unlike the Skip expected below, so a late answer that did reach the run
        // would show up as a replace.
        return QMessageBox::YesToAll;
    });
    queue.add({upload(QStringLiteral("/tmp/site"))});
    QVERIFY(
        QTest::qWaitFor([&] { return dialogs.requests().size() == 1 && !queue.running(); }, 10000));
    QVERIFY(ended_while_open);
    QCOMPARE(run.taken(), QList{ConflictAnswer::Skip});
    QCOMPARE(states(queue), QStringList{QStringLiteral("Cancelled")});
}

// Each item's row ends in its state; waiting items cancelled never reach the run; the list goes
// once its rows are cleared, and each end is said.
void TestTransferQueue::rows_say_how_items_ended() {
    StandIn run;
    run.script.hold = true;
    run.script.report = files(1, 10);
    QWidget page;
    TransferQueue queue(run.runner(), &page);
    QSignalSpy said(&queue, &TransferQueue::said);
    QVERIFY(queue.isHidden());
    queue.add({upload(QStringLiteral("/tmp/a")), upload(QStringLiteral("/tmp/b")),
               upload(QStringLiteral("/tmp/c"))});
    QVERIFY(!queue.isHidden());
    // value(0) gives an empty string if there is no such row yet, so polling early is harmless.
    QVERIFY(QTest::qWaitFor([&] { return states(queue).value(0) == QStringLiteral("Running"); },
                            10000));
    auto* list = queue.findChild<QTableWidget*>(QStringLiteral("transfer_list"));
    // The cancel button works on the current row; row 1 is "b", which still waits behind the held
    // "a".
    list->setCurrentCell(1, 1);
    QTest::mouseClick(queue.findChild<QPushButton*>(QStringLiteral("transfer_cancel_btn")),
                      Qt::LeftButton);
    QCOMPARE(states(queue).value(1), QStringLiteral("Cancelled"));
    QTest::mouseClick(queue.findChild<QPushButton*>(QStringLiteral("transfer_cancel_all_btn")),
                      Qt::LeftButton);
    QVERIFY(wait_ended(queue));
    QCOMPARE(states(queue), (QStringList{QStringLiteral("Cancelled"), QStringLiteral("Cancelled"),
                                         QStringLiteral("Cancelled")}));
    // Only the item the run had is said: "a" ended, cancelled, having copied its one file.
    QCOMPARE(said.size(), 1);
    QCOMPARE(said[0][0].toString(),
             QStringLiteral("Uploaded a: 1 file (0.0 MiB) in under 0.1 s; cancelled"));

    // Changed after wait_ended, as the run reads the script without a lock.
    run.script.hold = false;
    ItemReport failed = files(2, 2048);
    failed.state = ItemState::Failed;
    failed.failed = 1;
    failed.first_failure.cause = FileFailure::Cause::Refused;
    failed.first_failed_name = QStringLiteral("logs/x");
    run.script.report = failed;
    queue.add({upload(QStringLiteral("/tmp/d")), upload(QStringLiteral("/tmp/e"))});
    QVERIFY(wait_ended(queue));
    // The rows of a, b and c are still listed, so "d" is at index 3.
    QVERIFY(states(queue).value(3).startsWith(QStringLiteral("Failed: ")));
    QVERIFY(states(queue).value(3).endsWith(QStringLiteral("(logs/x)")));
    // Two items' ends and the run's summary.
    QCOMPARE(said.size(), 4);
    // Both items gave the same report, so the sum is 2 + 2 files and 1 + 1 failed; 4096 bytes
    // round to 0.0 MiB. The name given is that of the first failure.
    QVERIFY(said[3][0].toString().startsWith(QStringLiteral("Uploaded 4 files (0.0 MiB) in ")));
    QVERIFY(said[3][0].toString().contains(QStringLiteral("; 2 failed: logs/x: ")));

    QTest::mouseClick(queue.findChild<QPushButton*>(QStringLiteral("transfer_clear_btn")),
                      Qt::LeftButton);
    QCOMPARE(list->rowCount(), 0);
    QVERIFY(queue.isHidden());
}

void TestTransferQueue::summary_words_data() {
    QTest::addColumn<bool>("uploads");
    QTest::addColumn<bool>("downloads");
    QTest::addColumn<ItemReport>("sum");
    QTest::addColumn<qint64>("cancelled");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("words");

    // 4 * 1024 * 1024 bytes is exactly 4.0 MiB, and 1000 files shows the thousands separator. With
    // a single kind skipped, the count is not repeated beside the kind.
    ItemReport links = files(1000, 4 * 1024 * 1024);
    links.links = 2;
    QTest::newRow("links skipped")
        << true << false << links << qint64(0) << QString()
        << QStringLiteral("Uploaded 1,000 files (4.0 MiB) in 0.9 s; 2 skipped: links");
    // The skipped total is 1 link + 1 special file + 3 conflicts = 5, with each kind then counted
    // by itself. One file takes the singular.
    ItemReport mixed = files(1, 0);
    mixed.links = 1;
    mixed.conflicts = 3;
    mixed.special = 1;
    QTest::newRow("several kinds skipped")
        << false << true << mixed << qint64(0) << QStringLiteral("logs")
        << QStringLiteral("Downloaded logs: 1 file (0.0 MiB) in 0.9 s; 5 skipped: 1 link, "
                          "1 special file, 3 already there");
    // With both directions set the verb is the neutral "Copied", and an empty name leaves the name
    // out.
    QTest::newRow("both ways") << true << true << files(12345, 0) << qint64(1) << QString()
                               << QStringLiteral(
                                      "Copied 12,345 files (0.0 MiB) in 0.9 s; 1 cancelled");
    // No file copied and two failures turn the sentence into "Cannot upload". The reason is taken
    // from failure_reason, so this row does not depend on its wording.
    ItemReport failed = files(0, 0);
    failed.failed = 2;
    failed.first_failure.cause = FileFailure::Cause::NoSuchFile;
    failed.first_failed_name = QStringLiteral("site/a");
    QTest::newRow("nothing copied")
        << true << false << failed << qint64(0) << QStringLiteral("site")
        << QStringLiteral("Cannot upload site: site/a: ") + failure_reason(failed.first_failure) +
               QStringLiteral(" (2 failed)");
    // No files and no failures, just a cancel: the counts and the time are left out.
    QTest::newRow("cancelled before a file")
        << false << true << files(0, 0) << qint64(1) << QStringLiteral("site")
        << QStringLiteral("Download of site cancelled");
}

void TestTransferQueue::summary_words() {
    QFETCH(bool, uploads);
    QFETCH(bool, downloads);
    QFETCH(ItemReport, sum);
    QFETCH(qint64, cancelled);
    QFETCH(QString, name);
    QFETCH(QString, words);
    TransferTotals totals;
    totals.uploads = uploads;
    totals.downloads = downloads;
    totals.items = 1;
    totals.cancelled = cancelled;
    totals.sum = sum;
    // The fixed 0.94 s is shown with one decimal, hence the "0.9 s" in the rows that state a time.
    QCOMPARE(TransferQueue::summary(totals, 0.94, name), words);
}

QTEST_MAIN(TestTransferQueue)
#include "tst_transfer_queue.moc"
