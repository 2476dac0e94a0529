// VPSMonitor::transfer: the queue's run. Each round takes the items waiting, walks them (making
// their folders and asking about the files already there), then hands all their files to one
// batch per direction, so that small files share one pipeline; the walk's listings cannot run
// inside the batch, which holds the session for its length.

#include "control_relay.h"
#include "ssh/sftp_session.h"
#include "tree_walk.h"
#include "vps_monitor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <deque>

namespace {

// A round stops taking items once it has found this many files to copy (the item being walked
// may add up to MAX_TREE_ENTRIES more): the bound of what the run holds at once.
constexpr std::size_t ROUND_FILES = 20000;

// One round: its items, the files found, and how many of each item's are still to settle.
class Round {
  public:
    Round(RunSession& session, TransferSource& source) : session_(session), source_(source) {}

    // Takes the items waiting and walks them; false when none was waiting.
    bool gather();
    void copy(TransferDirection direction);
    void replace_uploads();

  private:
    void settle(std::size_t index, const FileFailure& why);
    void end_item(RunItem& item) {
        item.finish();
        source_.item_finished(item.item, item.report);
    }

    RunSession& session_;
    TransferSource& source_;
    std::deque<RunItem> items_; // stays in place while walks refer to its items
    std::vector<qint64> remaining_;
    std::vector<PlannedFile> plan_;
};

bool Round::gather() {
    while (plan_.size() < ROUND_FILES) {
        std::optional<TransferItem> next = source_.next_item();
        if (!next)
            break;
        RunItem& item = items_.emplace_back(RunItem{std::move(*next)});
        source_.item_started(item.item);
        const std::size_t before = plan_.size();
        TreeWalk(session_, source_, item, items_.size() - 1, plan_).run();
        item.item.control->total.store(item.total);
        remaining_.push_back(static_cast<qint64>(plan_.size() - before));
        if (remaining_.back() == 0)
            end_item(item);
    }
    return !items_.empty();
}

void Round::settle(std::size_t index, const FileFailure& why) {
    const PlannedFile& file = plan_[index];
    RunItem& item = items_[file.item];
    if (!why.failed()) {
        ++item.report.files;
        item.report.bytes += item.item.direction == TransferDirection::Download
                                 ? QFileInfo(file.local).size()
                                 : static_cast<qint64>(file.size.value_or(0));
    } else if (why.cause != FileFailure::Cause::Cancelled || !item.item.control->is_cancelled()) {
        item.fail(why, file.name);
    }
    if (--remaining_[file.item] == 0)
        end_item(item);
}

void Round::copy(TransferDirection direction) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        const bool upload = items_[plan_[i].item].item.direction == TransferDirection::Upload;
        if (upload == (direction == TransferDirection::Upload) && !(upload && plan_[i].replace))
            order.push_back(i);
    }
    std::size_t handed = 0;
    const SftpSession::NextFile next = [&]() -> std::optional<SftpSession::BatchFile> {
        while (handed < order.size()) {
            const std::size_t index = order[handed++];
            const PlannedFile& file = plan_[index];
            TransferControl* control = items_[file.item].item.control.get();
            if (control->is_cancelled()) {
                settle(index, {FileFailure::Cause::Cancelled});
                continue;
            }
            return SftpSession::BatchFile{
                file.remote, file.local,
                file.size,   direction == TransferDirection::Download && file.replace,
                control,     index};
        }
        return std::nullopt;
    };
    const SftpSession::FileFinished finished =
        [&](const SftpSession::BatchFile& file, const FileFailure& why) { settle(file.tag, why); };
    // A session that broke (a cancelled read gives its channel up) is replaced and the batch
    // goes on with the files not yet handed; one that breaks before taking any ends the round.
    while (handed < order.size()) {
        FileFailure why;
        SftpSession* files = session_.get(&why);
        const std::size_t before = handed;
        if (files != nullptr &&
            (direction == TransferDirection::Download ? files->download_batch(next, finished)
                                                      : files->upload_batch(next, finished)))
            break;
        if (files == nullptr || handed == before) {
            if (!why.failed())
                why = {FileFailure::Cause::ConnectionLost};
            while (handed < order.size())
                settle(order[handed++], why);
        }
    }
}

// A file that replaces one on the server goes through upload(), which keeps the old file's
// permission bits, owner and group, or refuses.
void Round::replace_uploads() {
    for (std::size_t index = 0; index < plan_.size(); ++index) {
        const PlannedFile& file = plan_[index];
        TransferControl& control = *items_[file.item].item.control;
        if (items_[file.item].item.direction != TransferDirection::Upload || !file.replace)
            continue;
        FileFailure why;
        SftpSession* files = control.is_cancelled() ? nullptr : session_.get(&why);
        QFile local(file.local);
        if (control.is_cancelled()) {
            why = {FileFailure::Cause::Cancelled};
        } else if (files != nullptr && !local.open(QIODevice::ReadOnly)) {
            why = {FileFailure::Cause::LocalRead};
        } else if (files != nullptr) {
            QByteArray leftover;
            TransferControl step;
            {
                const ControlRelay relay(control, step);
                (void)files->upload(local, file.remote, &step, &why, &leftover);
            }
            FileFailure ignored;
            if (!leftover.isEmpty()) {
                if (SftpSession* fresh = session_.get(&ignored))
                    (void)fresh->remove(leftover);
            }
        }
        settle(index, why);
    }
}

QString item_name(const TransferItem& item) {
    QString path = item.source;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

void VPSMonitor::transfer(TransferSource& source) {
    RunSession session(client(), file_reply_limit_.load());
    FileFailure why;
    if (session.get(&why) == nullptr) {
        while (std::optional<TransferItem> next = source.next_item()) {
            RunItem item{std::move(*next)};
            source.item_started(item.item);
            item.fail(why, item_name(item.item));
            item.finish();
            source.item_finished(item.item, item.report);
        }
        return;
    }
    for (;;) {
        Round round(session, source);
        if (!round.gather())
            return;
        round.copy(TransferDirection::Download);
        round.copy(TransferDirection::Upload);
        round.replace_uploads();
    }
}
