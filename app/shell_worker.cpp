#include "shell_worker.h"

#include "ssh/ssh_connection.h"
#include "utf8_text.h"

namespace {

constexpr int CHUNK_BYTES = 4096;
constexpr unsigned long CYCLE_MS = 20;
// What one cycle hands to the channel at most: SshChannel::send_some takes at most 64 KiB a
// step, and a few steps keep a long paste moving without holding the connection long.
constexpr int SEND_STEPS_PER_CYCLE = 4;
constexpr qsizetype SEND_STEP_BYTES = 64 * 1024;

} // namespace

ShellWorker::ShellWorker(std::shared_ptr<SshChannel> channel_, QObject* parent)
    : QThread(parent), channel(std::move(channel_)) {}

ShellWorker::~ShellWorker() {
    stop();
}

void ShellWorker::stop() {
    running = false;
    wait();
}

bool ShellWorker::queue_send(const QByteArray& bytes) {
    {
        std::lock_guard guard(send_mutex_);
        if (send_queue_.size() + bytes.size() <= SEND_QUEUE_LIMIT) {
            send_queue_.append(bytes);
            return true;
        }
    }
    Q_EMIT send_failed(QUEUE_FULL_MESSAGE.toString());
    return false;
}

qsizetype ShellWorker::queued_bytes() const {
    std::lock_guard guard(send_mutex_);
    return send_queue_.size();
}

void ShellWorker::send_queued() {
    for (int step = 0; step < SEND_STEPS_PER_CYCLE; ++step) {
        // A copy of the head: the interface thread may append meanwhile, and only this thread
        // removes from the queue.
        QByteArray head;
        {
            std::lock_guard guard(send_mutex_);
            head = send_queue_.first(qMin<qsizetype>(send_queue_.size(), SEND_STEP_BYTES));
        }
        if (head.isEmpty())
            return;
        const std::optional<qsizetype> sent =
            channel ? channel->send_some(head.constData(), head.size()) : std::nullopt;
        if (!sent) {
            {
                std::lock_guard guard(send_mutex_);
                send_queue_.clear();
            }
            Q_EMIT send_failed(CLOSED_MESSAGE.toString());
            return;
        }
        {
            std::lock_guard guard(send_mutex_);
            send_queue_.remove(0, *sent);
        }
        if (*sent < head.size())
            return; // the server's window is full: the rest waits for the next cycle
    }
}

void ShellWorker::run() {
    // The flag is raised by the constructor only: raising it here again would let a stop() that
    // came between start() and this line wait for ever. A reader is never started twice.
    while (running) {
        send_queued();
        // A failed read, or a closed channel, simply shows nothing this cycle.
        if (channel && channel->has_output()) {
            if (const std::optional<QByteArray> chunk = channel->receive(CHUNK_BYTES);
                chunk && !chunk->isEmpty())
                Q_EMIT output_received(decode_utf8_dropping_invalid(*chunk));
        }
        QThread::msleep(CYCLE_MS);
    }
}
