#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <memory>

class SshChannel;

// The shell reader thread: every 20 ms it takes at most one chunk of waiting shell output,
// decodes it on its own as UTF-8 (bytes of a sequence split between chunks are dropped) and hands
// it to the interface thread. It runs until stop(), also on a channel that has closed.
class ShellWorker : public QThread {
    Q_OBJECT
  public:
    explicit ShellWorker(std::shared_ptr<SshChannel> channel, QObject* parent = nullptr);
    ~ShellWorker() override; // stops a reader still running

    // Clears the flag and waits for the thread: at most one receive and one 20 ms sleep.
    void stop();

    const std::shared_ptr<SshChannel> channel;
    std::atomic<bool> running{true};

  Q_SIGNALS:
    void output_received(QString text);

  protected:
    void run() override;
};
