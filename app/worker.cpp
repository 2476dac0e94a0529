#include "worker.h"

#include "vps_monitor.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <exception>
#include <iostream>

Worker::Worker(VPSMonitor& monitor_, QObject* parent) : QThread(parent), monitor(monitor_) {
    qRegisterMetaType<StatsSnapshot>();
}

Worker::~Worker() {
    stop();
}

void Worker::begin() {
    running = true;
    start();
}

void Worker::request_stop() {
    QMutexLocker lock(&mutex);
    running = false;
    wake.wakeAll();
}

void Worker::stop() {
    request_stop();
    wait();
}

void Worker::run() {
    // A stop() may have come between begin() and here; the flag is not raised again.
    if (!running)
        return;
    loss_reported = false;
    const auto [success, message] = monitor.connect();
    {
        QMutexLocker lock(&mutex);
        if (!running)
            return;
        Q_EMIT status_updated(message, success);
    }
    while (running) {
        poll_once();
        if (!pause())
            break;
    }
}

void Worker::poll_once() {
    std::optional<StatsSnapshot> stats;
    try {
        stats = monitor.get_stats();
    } catch (const std::exception& error) {
        // One bad poll must not end the thread: log it and try again after the pause.
        std::cout << "Worker Error: " << error.what() << std::endl;
    } catch (...) {
        std::cout << "Worker Error: unknown error" << std::endl;
    }
    const std::optional<QString> lost = loss_reported ? std::nullopt : monitor.connection_lost();

    QMutexLocker lock(&mutex);
    if (!running)
        return;
    if (stats && !stats->empty())
        Q_EMIT stats_updated(*stats);
    if (lost) {
        loss_reported = true;
        Q_EMIT connection_lost(*lost);
    }
}

bool Worker::pause() {
    QMutexLocker lock(&mutex);
    const QDeadlineTimer deadline(interval.load());
    // Bounded by the deadline; the loop only absorbs spurious wake-ups.
    while (running && !deadline.hasExpired())
        wake.wait(&mutex, deadline);
    return running;
}
