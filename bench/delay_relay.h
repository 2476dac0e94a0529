#pragma once

#include <QProcess>
#include <optional>

// A TCP forwarder on 127.0.0.1 that holds every chunk it reads for a fixed time before passing
// it on, each way and in order, so that a loopback server looks like a distant one. It is meant
// to run in a process of its own, so that its work never counts as the measured client's.
//
// Once listening it prints "port <n>" on standard output. Each line "stats" on standard input is
// answered with "<connections> <turns> <up_chunks> <down_chunks> <up_bytes> <down_bytes>", where
// up is client to server and a turn is a request answered: a chunk from the server that follows
// one from the client on the same connection, late enough to be its answer (at least one delay
// after it). It ends at the end of its standard input.
int run_delay_relay(int target_port, int delay_ms);

// Runs the relay in this process when the arguments ask for it ("--relay <port> <delay_ms>") and
// returns its exit code; no value for any other arguments.
std::optional<int> run_delay_relay_if_asked(int argc, char** argv);

// The relay as a child: a second run of the current executable, whose main calls
// run_delay_relay_if_asked before anything else. Its processor time stays out of the parent's.
class DelayRelayProcess {
  public:
    DelayRelayProcess() = default;
    ~DelayRelayProcess();
    DelayRelayProcess(const DelayRelayProcess&) = delete;
    DelayRelayProcess& operator=(const DelayRelayProcess&) = delete;

    bool start(int target_port, int delay_ms);
    int port() const { return port_; }
    // For reading its processor time in /proc; 0 when it is not running.
    qint64 process_id() const { return process_.processId(); }
    // The turns the relay has counted so far; -1 when it does not answer.
    double turns();

  private:
    QByteArray read_line();

    QProcess process_;
    int port_ = 0;
};
