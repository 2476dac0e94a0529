#pragma once

#include "worker.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <utility>

// Records a worker's signals on the test's thread, through queued connections as the window
// receives them, so that reading the record never races the poll thread.
class WorkerLog : public QObject {
  public:
    explicit WorkerLog(Worker& worker) {
        QObject::connect(
            &worker, &Worker::status_updated, this,
            [this](const QString& message, bool success) {
                statuses.append({message, success});
            },
            Qt::QueuedConnection);
        QObject::connect(
            &worker, &Worker::stats_updated, this, [this] { ++stats; }, Qt::QueuedConnection);
        QObject::connect(
            &worker, &Worker::connection_lost, this,
            [this](const QString& reason) { losses.append(reason); }, Qt::QueuedConnection);
    }

    QList<std::pair<QString, bool>> statuses;
    QStringList losses;
    int stats = 0;
};
