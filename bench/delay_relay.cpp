/*
 * Accepts TCP connections on a loopback port, opens one to the target port for each, and passes
 * bytes both ways a fixed time after reading them. One thread does this around ppoll: each pass
 * serves standard input, accepts, reads into the queues, writes out what is due, then drops
 * finished connections. The queues of timed chunks link the reading half to the writing half, and
 * the sleep is cut to the earliest chunk due. The parent's half starts the same executable as a
 * child and talks to it in text lines: the port first, then counters on request.
 */
#include "delay_relay.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t READ_CHUNK = 64 * 1024;
// Bounds one sleep, so that a relay whose parent vanished without closing its input still ends.
constexpr std::chrono::milliseconds LONGEST_SLEEP{1000};

struct Chunk {
    // Reading time plus the fixed delay. As the delay is the same for each chunk, a queue is
    // already in order of due time and only its front needs checking.
    Clock::time_point due;
    std::string data; // empty: the sender closed its side
    // How much of data has gone out, so that a partial send resumes where it stopped.
    size_t sent = 0;
};

// One way of a forwarded connection.
struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    bool read_closed = false;
    bool blocked = false; // the last write would have blocked; wait for room
};

struct Pair {
    Direction up;   // client to server
    Direction down; // server to client
    // When the client first spoke since the server's last chunk.
    std::optional<Clock::time_point> client_spoke;
    bool failed = false;

    // A closed sender is not enough: its end marker and the data before it must leave the queue
    // first. A failure ends both ways at once and drops what is still queued.
    bool finished() const {
        return failed ||
               (up.read_closed && down.read_closed && up.queue.empty() && down.queue.empty());
    }
};

struct Counters {
    unsigned long connections = 0;
    unsigned long turns = 0;
    unsigned long up_chunks = 0;
    unsigned long down_chunks = 0;
    unsigned long long up_bytes = 0;
    unsigned long long down_bytes = 0;
};

// Non-blocking mode is required, since the relay reads from each open direction on every pass
// without asking whether poll reported it; a blocking read would stall all connections.
void set_socket_options(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Each held chunk must leave as soon as it is due; Nagle's algorithm would hold a small one
    // back until the previous one is acknowledged.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
// getsockname. Returns -1 on failure and leaves *port alone.
int listen_on_loopback(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int connect_to_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Writes straight to the descriptor, so that the waiting parent gets the line without a stdio
// flush. Partial writes are continued; an error other than EINTR drops the rest.
void write_text(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += static_cast<size_t>(written);
    }
}

class Relay {
  public:
    // Takes over the listener, which the destructor closes.
    Relay(int listener, int target_port, std::chrono::milliseconds delay)
        : listener_(listener), target_port_(target_port), delay_(delay) {}

    ~Relay() {
        for (Pair& pair : pairs_)
            close_pair(pair);
        close(listener_);
    }

    // A copy would close the same descriptors a second time.
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void run() {
        for (;;) {
            // Rebuilt on each pass because connections and their states change. The first two
            // entries have fixed places, the listener at 0 and standard input at 1, and are read
            // by index below.
            std::vector<pollfd> fds = watched();
            const timespec timeout = sleep_until_next_due();
            if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR)
                return;
            if (!serve_commands(fds[1].revents))
                return;
            if (fds[0].revents & POLLIN)
                accept_client();
            // Receiving comes before forwarding, so that with a delay of 0 a chunk leaves in the
            // pass that read it.
            for (Pair& pair : pairs_) {
                receive(pair, pair.up, true);
                receive(pair, pair.down, false);
                forward_due(pair, pair.up);
                forward_due(pair, pair.down);
            }
            for (auto it = pairs_.begin(); it != pairs_.end();) {
                if (it->finished()) {
                    close_pair(*it);
                    it = pairs_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

  private:
    std::vector<pollfd> watched() const {
        std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        for (const Pair& pair : pairs_) {
            for (const Direction* way : {&pair.up, &pair.down}) {
                // A socket at its end stays readable, so watching it further would wake every poll
                // at once.
                if (!way->read_closed)
                    fds.push_back({way->from, POLLIN, 0});
                // Room to write is asked for only after a send found none; a socket with room
                // would otherwise end each sleep immediately.
                if (way->blocked)
                    fds.push_back({way->to, POLLOUT, 0});
            }
        }
        return fds;
    }

    // Keeps a running minimum, starting at the longest sleep: with fronts due in 30 and 12 ms,
    // wait goes from 1000 to 30 to 12. An overdue chunk clamps to zero.
    timespec sleep_until_next_due() const {
        const auto now = Clock::now();
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(LONGEST_SLEEP);
        for (const Pair& pair : pairs_) {
            for (const Direction* way : {&pair.up, &pair.down}) {
                // A blocked direction is left out because POLLOUT wakes the poll for it; its
                // overdue front would give a zero sleep and a busy loop.
                if (!way->queue.empty() && !way->blocked)
                    wait = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          way->queue.front().due - now),
                                      std::chrono::nanoseconds::zero(), wait);
            }
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        return {static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
    }

    // False at the end of standard input.
    bool serve_commands(short revents) {
        // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and
        // the read then returns 0, which ends the relay.
        if (revents == 0)
            return true;
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN;
        if (got == 0)
            return false;
        // A read may end in the middle of a line, so the remainder is kept: "sta" followed by
        // "ts\n" still makes one command. Lines other than "stats" are dropped without an answer.
        commands_.append(buffer, static_cast<size_t>(got));
        for (size_t end = commands_.find('\n'); end != std::string::npos;
             end = commands_.find('\n')) {
            if (commands_.compare(0, end, "stats") == 0) {
                // Six numbers of at most 20 digits, five spaces, a newline and the terminator need
                // 127 bytes.
                char line[160];
                std::snprintf(line, sizeof line, "%lu %lu %lu %lu %llu %llu\n",
                              counters_.connections, counters_.turns, counters_.up_chunks,
                              counters_.down_chunks, counters_.up_bytes, counters_.down_bytes);
                write_text(line);
            }
            commands_.erase(0, end + 1);
        }
        return true;
    }

    void accept_client() {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        // The client is accepted before the target is tried, so with an unreachable target it sees
        // its connection open and then close; no pair is made or counted.
        const int server = connect_to_loopback(target_port_);
        if (server < 0) {
            close(client);
            return;
        }
        set_socket_options(client);
        set_socket_options(server);
        Pair pair;
        pair.up.from = pair.down.to = client;
        pair.up.to = pair.down.from = server;
        pairs_.push_back(std::move(pair));
        ++counters_.connections;
    }

    void receive(Pair& pair, Direction& way, bool upward) {
        if (way.read_closed || pair.failed)
            return;
        char buffer[READ_CHUNK];
        const ssize_t got = read(way.from, buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        const auto due = Clock::now() + delay_;
        // A read error is handled like the end of the stream: data queued earlier still goes out,
        // then the empty chunk passes the close on after the same delay.
        if (got <= 0) {
            way.read_closed = true;
            way.queue.push_back({due, std::string(), 0});
            return;
        }
        way.queue.push_back({due, std::string(buffer, static_cast<size_t>(got)), 0});
        if (upward) {
            ++counters_.up_chunks;
            counters_.up_bytes += static_cast<unsigned long long>(got);
            // The reading time, without the delay. Only the first chunk of a request sets it;
            // later ones leave it as it is.
            if (!pair.client_spoke)
                pair.client_spoke = due - delay_;
        } else {
            ++counters_.down_chunks;
            counters_.down_bytes += static_cast<unsigned long long>(got);
            // Only a chunk that comes once the client's words can have reached the server may
            // be an answer; output already on its way when the client sent a window adjustment
            // is not.
            if (pair.client_spoke && due - delay_ >= *pair.client_spoke + delay_)
                ++counters_.turns;
            // Cleared whether or not a turn was counted, so the further chunks of a long answer
            // add none until the client speaks again. With a delay of 20 ms and a client chunk
            // read at 100, a server chunk read at 120 counts and one at 110 does not.
            pair.client_spoke.reset();
        }
    }

    void forward_due(Pair& pair, Direction& way) {
        const auto now = Clock::now();
        // Each pass tries again; the flag returns if there is still no room.
        way.blocked = false;
        while (!pair.failed && !way.queue.empty() && way.queue.front().due <= now) {
            Chunk& chunk = way.queue.front();
            if (chunk.data.empty()) {
                // Closes only the sending half, so the other direction can still deliver its data.
                shutdown(way.to, SHUT_WR);
                way.queue.pop_front();
                continue;
            }
            const ssize_t written = send(way.to, chunk.data.data() + chunk.sent,
                                         chunk.data.size() - chunk.sent, MSG_NOSIGNAL);
            if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
                way.blocked = true;
                return;
            }
            if (written < 0) {
                pair.failed = true;
                return;
            }
            chunk.sent += static_cast<size_t>(written);
            if (chunk.sent == chunk.data.size())
                way.queue.pop_front();
        }
    }

    static void close_pair(Pair& pair) {
        // The up direction names both sockets; closing down's as well would close each twice.
        close(pair.up.from);
        close(pair.up.to);
    }

    int listener_;
    int target_port_;
    std::chrono::milliseconds delay_;
    std::list<Pair> pairs_;
    std::string commands_;
    Counters counters_;
};

} // namespace

int run_delay_relay(int target_port, int delay_ms) {
    // If the parent is gone, writing to standard output then fails with EPIPE, which write_text
    // handles, instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    int port = 0;
    const int listener = listen_on_loopback(&port);
    if (listener < 0) {
        std::perror("relay: listen");
        return 1;
    }
    write_text("port " + std::to_string(port) + "\n");
    Relay relay(listener, target_port, std::chrono::milliseconds(delay_ms));
    relay.run();
    return 0;
}

std::optional<int> run_delay_relay_if_asked(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "--relay") != 0)
        return std::nullopt;
    return run_delay_relay(std::atoi(argv[2]), std::atoi(argv[3]));
}

DelayRelayProcess::~DelayRelayProcess() {
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.closeWriteChannel(); // the relay ends at the end of its input
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool DelayRelayProcess::start(int target_port, int delay_ms) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--relay"), QString::number(target_port), QString::number(delay_ms)});
    // An empty line, after a timeout or an early exit of the child, fails the prefix check. From
    // "port 40123\n", mid(5) leaves the number.
    const QByteArray line = read_line();
    if (!line.startsWith("port "))
        return false;
    port_ = line.mid(5).trimmed().toInt();
    return port_ > 0;
}

double DelayRelayProcess::turns() {
    process_.write("stats\n");
    process_.waitForBytesWritten(5000);
    const QList<QByteArray> fields = read_line().simplified().split(' ');
    // The second field is the turn count: "3 12 40 55 900 7000" gives 12. An empty reply splits
    // into a single field and gives -1.
    return fields.size() >= 2 ? fields[1].toDouble() : -1.0;
}

// Waits at most five seconds for a line.
QByteArray DelayRelayProcess::read_line() {
    // Fifty waits of 100 ms make up the five seconds. Data without a newline ends one wait early
    // and uses up a round.
    for (int i = 0; i < 50 && !process_.canReadLine(); ++i)
        process_.waitForReadyRead(100);
    return process_.canReadLine() ? process_.readLine() : QByteArray();
}
