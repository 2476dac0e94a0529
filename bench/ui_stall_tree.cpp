/*
 * Measures how a window and its server connection behave while a tree of small files goes up and
 * comes back down. A background thread keeps timing polls over the window's own connection while
 * the calling thread runs the event loop through an idle spell, an upload and a download. Both
 * threads stamp times from one steady clock, so the polls can be sorted afterwards into the phase
 * in which they ended. The idle spell must come first, since its median is what the polls of both
 * transfers are divided by. Figures and tree comparisons wait until the polling has stopped, so
 * they do not disturb what is measured.
 */
#include "ui_stall_tree.h"

#include "bench_stats.h"
#include "dialog_seam.h"
#include "probe_script.h"
#include "stall_meter.h"
#include "storage_page.h"
#include "transfer_queue.h"
#include "tree_files.h"
#include "vps_monitor.h"
#include "vps_monitor_app.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int TREE_FOLDERS = 100;
// The report's heading spells this size out as "4 KiB", so the two must change together.
constexpr qint64 TREE_FILE_BYTES = 4096;
// Polls timed on an idle connection before the transfers, through the relay about 0.3 s each.
constexpr int IDLE_MS = 10000;
// Ten minutes for one transfer; the upload and the download each get the full limit.
constexpr int TRANSFER_LIMIT_MS = 600000;
const QString TREE_NAME = QStringLiteral("ui-tree");

qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The light poll line run back to back over the window's connection on a thread of its own,
// each timed and kept with the moment it ended; the window's own polls go on beside it.
class PollLoop {
  public:
    // The thread keeps a reference to the monitor, which must therefore outlive this object. The
    // command runs outside the lock, so a reader waits only for a result to be stored, not for a
    // round trip.
    explicit PollLoop(VPSMonitor& monitor)
        : thread_([this, &monitor] {
              while (!stop_.load()) {
                  const qint64 start = now_ns();
                  const bool ok = monitor.execute(probe::light_line()).has_value();
                  const qint64 end = now_ns();
                  const std::lock_guard lock(mutex_);
                  if (ok)
                      polls_.push_back({end, double(end - start) / 1e6});
                  else
                      ++failed_;
              }
          }) {}
    ~PollLoop() { stop(); }
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    // A poll under way is finished and recorded before the join returns. The joinable test lets
    // the destructor call this again after an explicit stop.
    void stop() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    // Milliseconds of the polls that ended within [from, to).
    std::vector<double> between(qint64 from, qint64 to) const {
        const std::lock_guard lock(mutex_);
        std::vector<double> ms;
        // A poll belongs to the phase in which it ended, even if it began earlier: one that starts
        // in the idle spell and ends during the upload counts for the upload.
        for (const auto& [end, took] : polls_)
            if (end >= from && end < to)
                ms.push_back(took);
        return ms;
    }
    int failed() const {
        const std::lock_guard lock(mutex_);
        return failed_;
    }

  private:
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<qint64, double>> polls_;
    int failed_ = 0;
    std::thread thread_; // last: it starts once the members it uses exist
};

// Takes a copy to sort, leaving the caller's order alone. The index is q times the count, cut to
// the last element: of 50 values, 0.9 gives index 45, and 1.0 gives 50, which becomes 49, the
// maximum.
double percentile(std::vector<double> values, double q) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
}

// An idle_median of 0 leaves out the ratio, as for the idle line itself, which has nothing to be
// compared with.
void print_polls(const char* what, const std::vector<double>& ms, double idle_median) {
    std::printf("  polls %-22s %4zu   median %7.1f ms   p90 %7.1f   max %7.1f", what, ms.size(),
                median(ms), percentile(ms, 0.9), ms.empty() ? 0.0 : percentile(ms, 1.0));
    if (idle_median > 0 && !ms.empty())
        std::printf("   %.2f x idle", median(ms) / idle_median);
    std::printf("\n");
}

struct Phase {
    double stall_ms = 0;
    double seconds = 0;
    qint64 from = 0, to = 0; // now_ns() at its start and end
    bool finished = true;
};

// Runs the action, then lets the event loop run until the queue has nothing running; a run
// past the limit is cancelled.
Phase run_queue(TransferQueue& queue, const std::function<void()>& action) {
    Phase phase;
    StallMeter meter;
    meter.start();
    phase.from = now_ns();
    action();
    phase.finished = QTest::qWaitFor([&] { return !queue.running(); }, TRANSFER_LIMIT_MS);
    if (!phase.finished) {
        queue.cancel_all();
        if (!QTest::qWaitFor([&] { return !queue.running(); }, 30000))
            std::fprintf(stderr, "  (the queue did not stop within 30 s of its cancel)\n");
    }
    // Taken after any cancel has been waited for, so a cancelled phase's time includes its winding
    // down.
    phase.to = now_ns();
    phase.stall_ms = meter.stop();
    phase.seconds = double(phase.to - phase.from) / 1e9;
    return phase;
}

bool select_row(QTableWidget& table, const QString& name) {
    for (int row = 0; row < table.rowCount(); ++row) {
        const QTableWidgetItem* item = table.item(row, 0);
        // The name is matched against the first column's user data, not its displayed text.
        if (item && item->data(Qt::UserRole).toString() == name) {
            table.clearSelection();
            table.selectRow(row);
            return true;
        }
    }
    return false;
}

// An empty differs means that the trees match.
void report_phase(const char* what, const Phase& phase, int files, const QString& differs) {
    std::printf("%-44s worst stall %7.1f ms   took %6.2f s   %6.0f files/s%s\n", what,
                phase.stall_ms, phase.seconds, files / phase.seconds,
                phase.finished ? "" : "   (cancelled at the limit)");
    std::printf("  copy: %s\n", differs.isEmpty() ? "exact" : qPrintable(differs));
}

} // namespace

void run_tree_case(VPSMonitorApp& window, ScriptedDialogs& dialogs, const QString& home,
                   const QString& local, int files) {
    StoragePage& page = *window.storage_page;
    auto* queue = window.findChild<TransferQueue*>(QStringLiteral("transfer_queue"));
    const QString source = QDir(local).filePath(TREE_NAME);
    const QString into = QDir(local).filePath(QStringLiteral("tree-down"));
    if (!queue || !make_local_tree(source, files, TREE_FOLDERS, TREE_FILE_BYTES) ||
        !QDir().mkpath(into)) {
        std::fprintf(stderr, "no transfer queue, or cannot make the local tree\n");
        return;
    }
    page.set_current_path(home);

    PollLoop polls(*window.monitor);
    StallMeter idle_meter;
    idle_meter.start();
    const qint64 idle_from = now_ns();
    QTest::qWait(IDLE_MS);
    const qint64 idle_to = now_ns();
    const double idle_stall = idle_meter.stop();

    // The download acts on the table's selection, so the uploaded folder's row has to be found and
    // selected before it starts. Polls that end during this wait fall between the two phases and
    // count for neither.
    const Phase up = run_queue(*queue, [&] { page.upload_paths({source}, home); });
    // The upload lands in the folder shown, whose listing then refreshes.
    if (!QTest::qWaitFor([&] { return !page.busy() && select_row(*page.table(), TREE_NAME); },
                         60000))
        std::fprintf(stderr, "  (the uploaded folder is not in the listing)\n");
    // The answer has to be in place before the download asks for its target folder.
    dialogs.answer_folder(into);
    const Phase down = run_queue(*queue, [&] { page.download_selection(); });
    polls.stop();

    const std::vector<double> idle = polls.between(idle_from, idle_to);
    const double idle_median = median(idle);
    std::printf("\ntree of %d files of 4 KiB in %d folders through the window's queue\n", files,
                TREE_FOLDERS);
    std::printf("%-44s worst stall %7.1f ms\n", "idle window, polls running", idle_stall);
    print_polls("idle", idle, 0);
    // The server's home is read here as a local path, which works because the test server runs on
    // this machine.
    report_phase("upload through the queue", up, files,
                 compare_trees(source, QDir(home).filePath(TREE_NAME)));
    const std::vector<double> during_up = polls.between(up.from, up.to);
    print_polls("during the upload", during_up, idle_median);
    report_phase("download through the queue", down, files,
                 compare_trees(QDir(home).filePath(TREE_NAME), QDir(into).filePath(TREE_NAME)));
    const std::vector<double> during_down = polls.between(down.from, down.to);
    print_polls("during the download", during_down, idle_median);
    if (polls.failed() > 0)
        std::printf("  %d polls failed\n", polls.failed());
    // The worse transfer decides both goals. With medians of 100 ms idle, 105 ms in the upload and
    // 112 ms in the download, the ratio is 1.12 and the second goal is not met. The tiny floor
    // keeps an idle median of zero from dividing by zero.
    const double worst = std::max(up.stall_ms, down.stall_ms);
    const double ratio =
        std::max(median(during_up), median(during_down)) / std::max(idle_median, 1e-9);
    std::printf("  goals: no stall over 50 ms (%s, worst %.1f ms); polls during the transfers "
                "within 1.1 x idle (%s, %.2f x)\n",
                worst <= 50 ? "met" : "NOT met", worst, ratio <= 1.1 ? "met" : "NOT met", ratio);
    std::fflush(stdout);
    QDir(source).removeRecursively();
    QDir(into).removeRecursively();
}
