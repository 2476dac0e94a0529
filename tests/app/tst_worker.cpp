#include "quiet_waits.h"
#include "vps_monitor.h"
#include "worker.h"
#include "worker_log.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

// The first poll fails at once; after this the worker is well into its pause.
constexpr int PAUSE_UNDER_WAY_MS = 200;

} // namespace

// Without connection details the monitor answers at once and without network traffic, which
// makes the worker's own timing visible.
class TestWorker : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void one_result_per_run();
    void stop_cuts_the_pause_short();
    void stop_right_after_begin_ends_the_run();
    void stop_without_run_returns_at_once();
};

// The monitor's counters are read only once the thread has ended: stop() orders its work
// before what follows.
void TestWorker::one_result_per_run() {
    VPSMonitor monitor;
    Worker worker(monitor);
    worker.interval = 20;
    WorkerLog log(worker);

    worker.begin();
    QTRY_COMPARE_WITH_TIMEOUT(log.statuses.size(), 1, 5000);
    QCOMPARE(log.statuses[0].first, QStringLiteral("Missing connection details."));
    QCOMPARE(log.statuses[0].second, false);
    // The loop goes on polling a monitor that yields nothing, and stays silent.
    QTest::qWait(SEVERAL_POLLS_WAIT_MS);
    QVERIFY(worker.isRunning());
    worker.stop();
    QVERIFY(worker.isFinished());
    QVERIFY2(monitor.fetch_counter() >= 3, qPrintable(QString::number(monitor.fetch_counter())));
    QCoreApplication::sendPostedEvents(&log, QEvent::MetaCall);
    QCOMPARE(log.statuses.size(), 1);
    QCOMPARE(log.stats, 0);
    QCOMPARE(log.losses.size(), 0);

    worker.begin();
    QTRY_COMPARE_WITH_TIMEOUT(log.statuses.size(), 2, 5000);
    worker.stop();
}

void TestWorker::stop_cuts_the_pause_short() {
    VPSMonitor monitor;
    Worker worker(monitor);
    worker.interval = 5000;
    WorkerLog log(worker);
    worker.begin();
    QTRY_COMPARE_WITH_TIMEOUT(log.statuses.size(), 1, 5000);
    QTest::qWait(PAUSE_UNDER_WAY_MS);

    QElapsedTimer clock;
    clock.start();
    worker.stop();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(monitor.fetch_counter(), 1);
}

// stop() right after begin() meets the run at any step: before it starts, during the attempt,
// while it emits. Each time the run must end promptly, with at most its one result.
void TestWorker::stop_right_after_begin_ends_the_run() {
    VPSMonitor monitor;
    Worker worker(monitor);
    worker.interval = 1;
    WorkerLog log(worker);
    for (int round = 0; round < 100; ++round) {
        const qsizetype before = log.statuses.size();
        worker.begin();
        if (round % 2)
            QThread::usleep(static_cast<unsigned long>(round) * 10);
        QElapsedTimer clock;
        clock.start();
        worker.stop();
        QVERIFY(clock.elapsed() < 2000);
        QVERIFY(worker.isFinished());
        QCoreApplication::sendPostedEvents(&log, QEvent::MetaCall);
        QVERIFY(log.statuses.size() - before <= 1);
    }
}

void TestWorker::stop_without_run_returns_at_once() {
    VPSMonitor monitor;
    Worker worker(monitor);
    QElapsedTimer clock;
    clock.start();
    worker.stop();
    worker.stop();
    QVERIFY(clock.elapsed() < 500);
}

QTEST_GUILESS_MAIN(TestWorker)
#include "tst_worker.moc"
