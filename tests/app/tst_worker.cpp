#include "vps_monitor.h"
#include "worker.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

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

void TestWorker::one_result_per_run() {
    VPSMonitor monitor;
    Worker worker(monitor);
    worker.interval = 20;
    QSignalSpy status(&worker, &Worker::status_updated);
    QSignalSpy stats(&worker, &Worker::stats_updated);

    worker.begin();
    QTRY_COMPARE_WITH_TIMEOUT(status.size(), 1, 5000);
    QCOMPARE(status[0][0].toString(), QStringLiteral("Missing connection details."));
    QCOMPARE(status[0][1].toBool(), false);
    // The loop goes on polling a monitor that yields nothing, and stays silent.
    const int polls_before = monitor.fetch_counter();
    QTRY_VERIFY_WITH_TIMEOUT(monitor.fetch_counter() >= polls_before + 3, 5000);
    QVERIFY(worker.isRunning());
    worker.stop();
    QVERIFY(worker.isFinished());
    QCOMPARE(status.size(), 1);
    QCOMPARE(stats.size(), 0);

    worker.begin();
    QTRY_COMPARE_WITH_TIMEOUT(status.size(), 2, 5000);
    worker.stop();
}

void TestWorker::stop_cuts_the_pause_short() {
    VPSMonitor monitor;
    Worker worker(monitor);
    worker.interval = 5000;
    QSignalSpy status(&worker, &Worker::status_updated);
    worker.begin();
    QTRY_COMPARE_WITH_TIMEOUT(status.size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(monitor.fetch_counter(), 1, 5000); // now in its 5 s pause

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
    QSignalSpy status(&worker, &Worker::status_updated);
    for (int round = 0; round < 100; ++round) {
        const qsizetype before = status.size();
        worker.begin();
        if (round % 2)
            QThread::usleep(round * 10);
        QElapsedTimer clock;
        clock.start();
        worker.stop();
        QVERIFY(clock.elapsed() < 2000);
        QVERIFY(worker.isFinished());
        QVERIFY(status.size() - before <= 1);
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
