#pragma once

#include "stats_snapshot.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>
#include <atomic>

class VPSMonitor;

// The poll thread: one connection attempt per run, then a poll of the monitor and a pause of
// `interval` milliseconds until stopped. Results leave only through queued signals.
class Worker : public QThread {
    Q_OBJECT
  public:
    explicit Worker(VPSMonitor& monitor, QObject* parent = nullptr);
    ~Worker() override; // stops a run still going

    // Starts a new run. Use this rather than start(): the flag is raised before the thread
    // exists, so a stop() that follows at once always ends the run.
    void begin();
    // Ends the run and waits for the thread; wakes a pause in progress. After it returns, no
    // signal of that run is emitted any more. Returns at once when no run is going.
    void stop();
    // Asks the run to end without waiting for it: no signal of the run is emitted after this
    // returns. stop() then waits. Lets the caller close the connection in between, so that a
    // poll blocked on the server returns at once.
    void request_stop();

    // Cleared by stop(); read by the poll thread before each poll.
    std::atomic<bool> running{true};
    // The pause after every poll, read afresh at each pause.
    std::atomic<int> interval{1000};

  Q_SIGNALS:
    // A poll's snapshot, when it holds anything.
    void stats_updated(StatsSnapshot stats);
    // Once per run, right after the connection attempt: the monitor's message and success.
    void status_updated(QString message, bool success);
    // Once per run, when the monitor finds its established connection broken.
    void connection_lost(QString reason);

  protected:
    void run() override;

  private:
    void poll_once();
    // Waits up to `interval` ms unless stopped; false when the run should end.
    bool pause();

    VPSMonitor& monitor;
    // Taken by stop() to clear the flag and by every emission, so nothing is emitted after stop.
    // The monitor is never called under it, so it stands apart from the connection's locks
    // (docs/threads.md).
    QMutex mutex;
    QWaitCondition wake;
    bool loss_reported = false; // poll thread only
};
