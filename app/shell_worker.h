#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>

class SshChannel;

// The shell reader thread: every 20 ms it takes at most one chunk of waiting shell output,
// decodes it on its own as UTF-8 (bytes of a sequence split between chunks are dropped) and hands
// it to the interface thread. It also writes what the interface thread queued for the shell, as
// much as the server's window takes each cycle, so that a shell that does not read its input
// never holds up the interface. It runs until stop(), also on a channel that has closed.
class ShellWorker : public QThread {
    Q_OBJECT
  public:
    // Bytes queued and not yet taken by the server, at most.
    static constexpr qsizetype SEND_QUEUE_LIMIT = 1024 * 1024;
    static constexpr QStringView QUEUE_FULL_MESSAGE =
        u"The shell is not taking input; the line was not sent.";
    static constexpr QStringView CLOSED_MESSAGE = u"The shell has closed; the input was not sent.";

    explicit ShellWorker(std::shared_ptr<SshChannel> channel, QObject* parent = nullptr);
    ~ShellWorker() override; // stops a reader still running

    // Clears the flag and waits for the thread: at most one receive, one send step and one
    // 20 ms sleep.
    void stop();

    // From the interface thread: queues bytes for the shell and returns at once. Refused (false,
    // and send_failed with QUEUE_FULL_MESSAGE) when they would take the queue past
    // SEND_QUEUE_LIMIT; nothing of them is queued then.
    bool queue_send(const QByteArray& bytes);
    // Bytes queued and not yet sent (for tests and the interface's display).
    qsizetype queued_bytes() const;

    const std::shared_ptr<SshChannel> channel;
    std::atomic<bool> running{true};

  Q_SIGNALS:
    void output_received(QString text);
    // Queued bytes that will not be sent: the queue was full, or the channel failed (the queue
    // is then dropped).
    void send_failed(QString message);

  protected:
    void run() override;

  private:
    // One send step of the reader: what the window takes now of the queue's head.
    void send_queued();

    // Guards send_queue_. A leaf: never held while the channel is used.
    mutable std::mutex send_mutex_;
    QByteArray send_queue_;
};
