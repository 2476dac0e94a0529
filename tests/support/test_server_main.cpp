// Runs a throwaway local SSH server for the demo: writes vps_config.json for it into the working
// folder, says "ready <port>" and serves until a stop signal or the end of standard input, so the
// server goes away with whatever started it. With --busybox (as root) it logs in the account
// whose shell and tools are busybox, like a small Alpine-style server. With --sftp-mode MODE the
// file service is the lying proxy of the tests, in that mode; its mode file, named on the line
// after "ready", may be rewritten while the server runs (each new SFTP channel reads it).

#include "test_ssh_server.h"

#include <QCoreApplication>
#include <QDir>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signal_pipe[1], &byte, 1);
}

bool install_stop_signals() {
    if (pipe(signal_pipe) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &action, nullptr) != 0)
            return false;
    std::signal(SIGPIPE, SIG_IGN); // a closed stdout must not take the server down uncleanly
    return true;
}

void wait_for_stop() {
    pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    nfds_t watched = 2;
    for (;;) {
        if (poll(fds, watched, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
            return;
        if (watched == 2 && (fds[1].revents & POLLNVAL) != 0) {
            watched = 1; // no standard input at all: only a signal ends the server
        } else if (watched == 2 && fds[1].revents != 0) {
            char buf[256];
            const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--workdir"));
    if (at < 0 || at + 1 >= args.size()) {
        std::fprintf(stderr, "usage: %s --workdir DIR [--busybox] [--sftp-mode MODE]\n", argv[0]);
        return 2;
    }
    const QString workdir = QDir(args[at + 1]).absolutePath();
    if (!QDir().mkpath(workdir) || !install_stop_signals()) {
        std::fprintf(stderr, "cannot prepare %s\n", qPrintable(workdir));
        return 1;
    }

    TestSshServer server(args.contains(QStringLiteral("--busybox"))
                             ? TestSshServer::Account::Busybox
                             : TestSshServer::Account::Standard);
    const qsizetype mode_at = args.indexOf(QStringLiteral("--sftp-mode"));
    if (mode_at >= 0) {
        server.set_hostile_sftp(true);
        if (!server.set_sftp_mode(args.value(mode_at + 1))) {
            std::fprintf(stderr, "cannot set the SFTP mode\n");
            return 1;
        }
    }
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "cannot start the SSH server: %s\n", qPrintable(error));
        return 1;
    }
    if (server.write_config(workdir).isEmpty()) {
        std::fprintf(stderr, "cannot write vps_config.json in %s\n", qPrintable(workdir));
        return 1;
    }
    std::printf("ready %d\n", server.port());
    if (mode_at >= 0)
        std::printf("sftp mode file %s/sftp/mode\n", qPrintable(server.dir()));
    std::fflush(stdout);

    wait_for_stop();
    server.stop();
    return 0;
}
