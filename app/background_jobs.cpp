#include "background_jobs.h"

BackgroundJobs::BackgroundJobs(QObject* parent) : QObject(parent) {
    // A few at once: the storage tab runs one operation at a time, beside it the nginx read and
    // the reboot may run.
    pool_.setMaxThreadCount(3);
    // A thread kept for the next job costs nothing; one made per job costs a little each time.
    pool_.setExpiryTimeout(-1);
}

BackgroundJobs::~BackgroundJobs() {
    wait_for_all();
}

void BackgroundJobs::wait_for_all() {
    pool_.waitForDone();
}
