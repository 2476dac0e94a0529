#pragma once

class BackgroundJobs;
class VPSMonitor;

// What a page may use of the window: the server, and the jobs that talk to it off the interface
// thread (a job's result is dropped when its session has ended). Both outlive every page.
struct PageServices {
    VPSMonitor& monitor;
    BackgroundJobs& jobs;
};
