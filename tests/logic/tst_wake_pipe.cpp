#include "wake_pipe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

bool is_open(int fd) {
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// Listing the folder opens one descriptor of its own, the same at every call.
qsizetype open_descriptors() {
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
        .size();
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

} // namespace

// The descriptors the connection and the connect attempt wake their sleeping thread with: each
// is closed exactly once, by its last owner, and a wake-up is never lost nor blocks the waker.
class TestWakePipe : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void unique_fd_closes_once_by_its_last_owner();
    void wakes_pile_up_without_blocking_and_drain_at_once();
    void wakes_a_thread_sleeping_in_poll();
    void pipe_closes_both_ends_and_moves_them();
};

void TestWakePipe::unique_fd_closes_once_by_its_last_owner() {
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    {
        UniqueFd first(ends[0]);
        UniqueFd second(std::move(first));
        // The moved-from state is part of the type's promise.
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        QCOMPARE(first.get(), -1);
        QCOMPARE(second.get(), ends[0]);
        UniqueFd third(ends[1]);
        // Taking another descriptor closes the one held.
        third = std::move(second);
        QVERIFY(!is_open(ends[1]));
        QVERIFY(is_open(ends[0]));
        QCOMPARE(third.get(), ends[0]);
        const int kept = third.release();
        QCOMPARE(kept, ends[0]);
        QVERIFY(!third.valid());
    }
    // Released, so still open; closed here by hand.
    QVERIFY(is_open(ends[0]));
    QCOMPARE(::close(ends[0]), 0);
}

void TestWakePipe::wakes_pile_up_without_blocking_and_drain_at_once() {
    const WakePipe pipe = WakePipe::create();
    QVERIFY(pipe.valid());
    QVERIFY(!readable(pipe.read_end()));
    pipe.wake();
    QVERIFY(readable(pipe.read_end()));
    // Far more than a pipe holds (64 KiB on Linux): a full pipe drops the wake-up, it does not
    // block the waker, which holds the connection's lock.
    for (int i = 0; i < 200000; ++i)
        pipe.wake();
    pipe.drain();
    QVERIFY(!readable(pipe.read_end()));
    pipe.wake();
    QVERIFY(readable(pipe.read_end()));

    const WakePipe none;
    QVERIFY(!none.valid());
    QCOMPARE(none.read_end(), -1);
    none.wake();
    none.drain();
}

void TestWakePipe::wakes_a_thread_sleeping_in_poll() {
    const WakePipe pipe = WakePipe::create();
    QVERIFY(pipe.valid());
    QElapsedTimer clock;
    clock.start();
    qint64 woke_after = -1;
    std::thread sleeper([&] {
        pollfd entry{pipe.read_end(), POLLIN, 0};
        ::poll(&entry, 1, 10000);
        woke_after = clock.elapsed();
        pipe.drain();
    });
    QTest::qWait(100);
    pipe.wake();
    sleeper.join();
    QVERIFY2(woke_after >= 0 && woke_after < 5000, qPrintable(QString::number(woke_after)));
    QVERIFY(!readable(pipe.read_end()));
}

void TestWakePipe::pipe_closes_both_ends_and_moves_them() {
    const qsizetype before = open_descriptors();
    int read_end = -1;
    {
        WakePipe pipe = WakePipe::create();
        QVERIFY(pipe.valid());
        QCOMPARE(open_descriptors(), before + 2);
        read_end = pipe.read_end();
        WakePipe moved(std::move(pipe));
        // The moved-from state is part of the type's promise.
        // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        QVERIFY(!pipe.valid());
        QCOMPARE(pipe.read_end(), -1);
        // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        QCOMPARE(moved.read_end(), read_end);
        QCOMPARE(open_descriptors(), before + 2);
        moved.wake();
        QVERIFY(readable(read_end));
    }
    QVERIFY(!is_open(read_end));
    QCOMPARE(open_descriptors(), before);
}

QTEST_GUILESS_MAIN(TestWakePipe)
#include "tst_wake_pipe.moc"
