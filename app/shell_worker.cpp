#include "shell_worker.h"

#include "ssh/ssh_connection.h"
#include "utf8_text.h"

namespace {

constexpr int CHUNK_BYTES = 4096;
constexpr unsigned long CYCLE_MS = 20;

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

void ShellWorker::run() {
    // The flag is raised by the constructor only: raising it here again would let a stop() that
    // came between start() and this line wait for ever. A reader is never started twice.
    while (running) {
        // A failed read, or a closed channel, simply shows nothing this cycle.
        if (channel && channel->has_output()) {
            if (const std::optional<QByteArray> chunk = channel->receive(CHUNK_BYTES);
                chunk && !chunk->isEmpty())
                Q_EMIT output_received(decode_utf8_dropping_invalid(*chunk));
        }
        QThread::msleep(CYCLE_MS);
    }
}
