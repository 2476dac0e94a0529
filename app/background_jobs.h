#pragma once

#include <QObject>
#include <QThreadPool>
#include <functional>
#include <memory>

// The work the user starts (file operations, the nginx read, the reboot) runs here, off the
// interface thread, so that the window never waits on the server. A job's work runs on a pool
// thread; its result comes back to the interface thread as a queued call, and is dropped there
// when the session it belongs to has ended since (DISCONNECT, RECONNECT), the same rule as the
// poll thread's late results. Interface thread only, but for the work functions themselves.
class BackgroundJobs : public QObject {
    Q_OBJECT
  public:
    explicit BackgroundJobs(QObject* parent = nullptr);
    ~BackgroundJobs() override; // waits for jobs still running

    // Runs work on a pool thread, then done(result) on the interface thread if the session is
    // still the one the job was started in.
    template <typename Result>
    void run(std::function<Result()> work, std::function<void(Result)> done) {
        const quint64 started_in = sessions_ended_;
        ++running_;
        pool_.start([this, work = std::move(work), done = std::move(done), started_in]() mutable {
            auto result = std::make_shared<Result>(work());
            QMetaObject::invokeMethod(
                this,
                [this, done = std::move(done), result, started_in] {
                    --running_;
                    if (started_in == sessions_ended_)
                        done(std::move(*result));
                },
                Qt::QueuedConnection);
        });
    }

    // The session ended: results of the jobs started so far are dropped when they come.
    void end_session() { ++sessions_ended_; }
    // Jobs whose results have not come back yet, dropped ones included.
    int running() const { return running_; }
    // Waits until every job's work has returned; their results are then dropped. For the end of
    // the program, after the connection is closed so that no job still waits on the server.
    void wait_for_all();

  private:
    QThreadPool pool_;
    quint64 sessions_ended_ = 0; // marks which session a job was started in
    int running_ = 0;
};
