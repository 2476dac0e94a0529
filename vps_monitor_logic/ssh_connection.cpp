#include "ssh_connection.h"

#include "known_hosts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h> // ssh_send_keepalive, which serves clients as well
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

Q_LOGGING_CATEGORY(lc_ssh, "vpsmon.ssh", QtWarningMsg)

namespace {

using Clock = std::chrono::steady_clock;

// Longest single sleep of a waiting call; bounds how late it notices a closed connection or a
// caller's stop flag.
constexpr std::chrono::milliseconds POLL_SLICE{100};
constexpr int READ_CHUNK = 64 * 1024;
// What a channel lets the server send ahead of the reader (see SshChannel::refill_locked).
constexpr int RECEIVE_WINDOW = 4 * 1024 * 1024;
// libssh reads the socket 4 KiB at a time, one read per call, and a channel shows data only once
// a whole SSH packet (up to 32 KiB) has come. A read goes on taking from the socket while it
// yields bytes, up to this many times, rather than sleeping on the socket between parts of a
// packet that are already there; the bound keeps the lock short for the other users.
constexpr int SOCKET_READS_PER_STEP = 32;
// How long a send that was stopped half-way may go on, to leave the stream whole.
constexpr std::chrono::milliseconds FINISH_AFTER_STOP{200};
// How long a close waits to hand the server its last requests (the end of running commands).
constexpr std::chrono::milliseconds FLUSH_BEFORE_CLOSE{50};

// libssh calls many routine events warnings (a missing known_hosts file, the server's host key
// announcements); they are debug output here, shown with QT_LOGGING_RULES="vpsmon.ssh.debug=true".
void route_libssh_log(int, const char* function, const char* message, void*) {
    qCDebug(lc_ssh, "%s: %s", function, message);
}

// A write past the process's file size limit (RLIMIT_FSIZE) raises SIGXFSZ, which by default
// ends the program, open window and all. Ignored, such a write fails with EFBIG as on a full
// disk, which the known-hosts writer and the downloads handle as a failed write. A handler that
// the program installed itself is left in place.
void ignore_file_size_signal() {
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

struct KeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct SessionDeleter {
    void operator()(ssh_session session) const { ssh_free(session); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// libssh keeps every request of the server that it does not handle itself in a list for the
// program to fetch; OpenSSH sends one ("eow@openssh.com") at the end of every command's output,
// so unread the list would grow by one entry per poll for the life of the connection. Each is
// answered as libssh does by default (a refusal where an answer is wanted) and freed at once.
int answer_by_default(ssh_session, ssh_message, void*) {
    return 1;
}

// The key is loaded without a passphrase; refusing here keeps the crypto library from asking
// on the terminal, which would block the poll thread.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) {
    return -1;
}

QString session_error(ssh_session session) {
    return QString::fromUtf8(ssh_get_error(session));
}

enum class Step { done, again, failed };

// Standard error is shown nowhere, but it shares the channel's window with standard output, so
// it is read and dropped. Each read may cost a system call; callers do it only when standard
// output had nothing, which keeps a wake-up for output at one socket read.
void drain_standard_error(ssh_channel channel) {
    char ignored[4096];
    while (ssh_channel_read_nonblocking(channel, ignored, sizeof ignored, 1) > 0) {
    }
}

} // namespace

// Everything one connection shares between its users and its channels. The session is freed
// when the last channel and the connection object are gone.
struct SshConnectionState {
    SshParams params;
    SessionPtr session;
    socket_t fd = SSH_INVALID_SOCKET;

    // Lock order (docs/threads.md): SftpSession's operation lock, then `lock`, then `wait_mutex`;
    // `wait_mutex` is never held while `lock` is taken.
    //
    // Guards every libssh call on the session and its channels (SshChannel::handle_ and its
    // pending output included), and the fields below it. Held for one non-blocking step, never
    // across a wait for the server; close() holds it for at most FLUSH_BEFORE_CLOSE.
    std::mutex lock;
    bool closed = false;
    std::optional<QString> lost_reason;
    ssh_counter_struct socket_counter{};
    std::optional<QString> host_key_warning; // set once by open(), read-only afterwards
    // Exec'd commands whose channels are open, ended on the server when the connection closes.
    std::vector<ssh_channel> commands;
    uint64_t seen_in_bytes = 0;
    Clock::time_point last_heard;
    Clock::time_point last_keepalive;
    Clock::time_point probe_sent;
    bool probe_outstanding = false;

    // Only one waiter sleeps on the socket at a time; the others wait on wait_cv for its news.
    // Guards `pumping` and every change of `generation`; taken after `lock` or alone, and held
    // only for a few instructions (never across the sleep on the socket).
    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    bool pumping = false;
    // Counts progress: data taken from the socket, or a sleeper waking. A caller notes it at the
    // end of its step and waits only while it has not changed, so no wake-up falls in between.
    // Changed under wait_mutex; atomic so that a step can note it under `lock` alone.
    std::atomic<uint64_t> generation{0};
    // Wakes the one waiter sleeping on the socket (`pumping`) when the connection closes or
    // another user made progress. Written under `lock`, drained by the sleeper.
    WakePipe wake_pipe;
    // `closed`, readable without `lock`: set once, under it.
    std::atomic<bool> closed_flag{false};
    std::atomic<quint64> waits{0};

    ~SshConnectionState() {
        if (session && !closed)
            ssh_disconnect(session.get());
    }

    bool is_closed() const { return closed_flag.load(std::memory_order_acquire); }

    void mark_closed_locked() {
        closed = true;
        closed_flag.store(true, std::memory_order_release);
        wake_waiters_locked();
    }

    void mark_lost_locked(const QString& reason) {
        if (closed)
            return;
        lost_reason = reason;
        ssh_silent_disconnect(session.get());
        mark_closed_locked();
    }

    void wake_waiters_locked() {
        bool sleeper_on_socket = false;
        {
            std::lock_guard guard(wait_mutex);
            ++generation;
            sleeper_on_socket = pumping;
        }
        wait_cv.notify_all();
        if (sleeper_on_socket)
            wake_pipe.wake();
    }

    // After every step under the lock: note what arrived and whether the session still lives.
    void after_step_locked() {
        if (closed)
            return;
        if (socket_counter.in_bytes != seen_in_bytes) {
            seen_in_bytes = socket_counter.in_bytes;
            last_heard = Clock::now();
            probe_outstanding = false;
            wake_waiters_locked();
        }
        if (!ssh_is_connected(session.get())) {
            QString reason = session_error(session.get());
            mark_lost_locked(reason.isEmpty() ? QStringLiteral("Connection lost")
                                              : QStringLiteral("Connection lost: ") + reason);
        }
    }

    // Keep-alive on its interval, and a probe that the server must answer when it has been quiet
    // while someone waits; no answer to the probe in time gives the connection up.
    void keep_alive_locked() {
        const auto now = Clock::now();
        if (probe_outstanding && now - probe_sent >= params.give_up_after - params.probe_after) {
            mark_lost_locked(QStringLiteral("Connection lost: the server stopped answering"));
            return;
        }
        const bool quiet = now - last_heard >= params.probe_after;
        const bool keepalive_due = now - last_keepalive >= params.keepalive_interval;
        if ((quiet && !probe_outstanding) || keepalive_due) {
            // The probe counts as outstanding before it is sent: the server's answer may be read
            // during the send itself, and must then clear the flag rather than be overwritten.
            if (quiet && !probe_outstanding) {
                probe_outstanding = true;
                probe_sent = now;
            }
            last_keepalive = now;
            send_keepalive_locked();
        }
    }

    // libssh writes a packet only once a poll has found the socket writable, so what was sent
    // last waits in its buffer. Before the socket closes, that is written out, waiting at most
    // `limit` for the socket.
    void flush_locked(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd writable{fd, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) <= 0)
                return;
            if (ssh_blocking_flush(session.get(), 0) == SSH_ERROR)
                return;
        }
    }

    void send_keepalive_locked() {
        // libssh remembers an unanswered global request and skips sending while it does; a
        // second call then sends. The counter tells whether a packet went out.
        const uint64_t before = socket_counter.out_bytes;
        ssh_send_keepalive(session.get());
        if (socket_counter.out_bytes == before)
            ssh_send_keepalive(session.get());
        after_step_locked();
    }

    // Sleeps until the server sends something, another waiter reports progress since the
    // caller's step saw `seen`, or one slice has passed. False once the connection is closed.
    bool wait_for_server(uint64_t seen) {
        short events = POLLIN;
        {
            std::lock_guard guard(lock);
            if (closed)
                return false;
            keep_alive_locked();
            if (closed)
                return false;
            if (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING)
                events |= POLLOUT;
        }
        waits.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock wait_guard(wait_mutex);
        if (generation != seen)
            return !is_closed();
        if (pumping) {
            wait_cv.wait_for(wait_guard, POLL_SLICE, [&] { return generation != seen; });
            return !is_closed();
        }
        pumping = true;
        wait_guard.unlock();
        pollfd fds[2] = {{fd, events, 0}, {wake_pipe.read_end(), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(POLL_SLICE.count()));
        if (fds[1].revents & POLLIN)
            wake_pipe.drain();
        wait_guard.lock();
        pumping = false;
        ++generation;
        wait_guard.unlock();
        wait_cv.notify_all();
        return !is_closed();
    }

    // Repeats a non-blocking step under the lock until it is done or fails, waiting for the
    // server in between; gives up once stop() says so.
    template <typename F, typename Stop> bool run_steps(F&& step, Stop&& stop) {
        for (;;) {
            if (stop())
                return false;
            Step result;
            uint64_t seen = 0;
            {
                std::lock_guard guard(lock);
                if (closed)
                    return false;
                result = step();
                after_step_locked();
                if (closed)
                    return false;
                seen = generation;
            }
            if (result == Step::done)
                return true;
            if (result == Step::failed)
                return false;
            if (!wait_for_server(seen))
                return false;
        }
    }
};

namespace {

// Without a terminal, OpenSSH leaves a command running when its channel or the connection
// closes; a command given up before its end gets a TERM signal, which reaches its whole process
// group, so that abandoned commands do not pile up on the server. Servers that do not take
// signals ignore the request.
void end_remote_command(ssh_channel channel) {
    if (ssh_channel_is_open(channel) && !ssh_channel_is_eof(channel))
        ssh_channel_request_send_signal(channel, "TERM");
}

Step step_of(int rc) {
    if (rc == SSH_OK)
        return Step::done;
    if (rc == SSH_AGAIN)
        return Step::again;
    return Step::failed;
}

bool set_option(ssh_session session, ssh_options_e option, const void* value, QString* error) {
    if (ssh_options_set(session, option, value) == SSH_OK)
        return true;
    *error = session_error(session);
    if (error->isEmpty())
        *error = QStringLiteral("Invalid connection setting");
    return false;
}

// libssh's own ciphers, with AES-GCM moved ahead of ChaCha20-Poly1305. Where the processors
// have AES instructions, AES-GCM costs both sides much less: on loopback, OpenSSH's server spent
// 1.8 ms of processor time per MiB sent with aes128-gcm against 3.3 ms with chacha20-poly1305,
// the larger part of what a transfer costs there (bench_transfer). Elsewhere libssh's order
// stays, since AES in software is slow and not constant-time.
constexpr const char* AES_FIRST_CIPHERS =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,"
    "aes192-ctr,aes128-ctr";

bool has_aes_instructions() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
    const unsigned long capabilities = getauxval(AT_HWCAP);
    return (capabilities & HWCAP_AES) && (capabilities & HWCAP_PMULL);
#else
    return false;
#endif
}

bool configure(ssh_session session, const SshParams& params, QString* error) {
    const QByteArray host = params.host.toUtf8();
    const QByteArray user = params.user.toUtf8();
    const QByteArray known_hosts = QFile::encodeName(params.known_hosts_path);
    const QByteArray ssh_dir = QFile::encodeName(QFileInfo(params.known_hosts_path).path());
    const QByteArray no_global_file = QByteArrayLiteral("/dev/null");
    const int port = params.port;
    const long seconds = static_cast<long>(params.connect_timeout.count() / 1000);
    const long micros = static_cast<long>((params.connect_timeout.count() % 1000) * 1000);
    const bool process_config = false;
    // Every poll is a few small packets each way; Nagle's algorithm would hold each of them
    // back for a delayed acknowledgement.
    const int no_delay = 1;
    if (params.port < 1 || params.port > 65535) {
        *error = QStringLiteral("Invalid port: %1").arg(params.port);
        return false;
    }
    // The user's ssh configuration files must not change what this program does, and libssh
    // would otherwise look for ~/.ssh through the password database instead of HOME.
    return set_option(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config, error) &&
           set_option(session, SSH_OPTIONS_SSH_DIR, ssh_dir.constData(), error) &&
           set_option(session, SSH_OPTIONS_HOST, host.constData(), error) &&
           set_option(session, SSH_OPTIONS_PORT, &port, error) &&
           set_option(session, SSH_OPTIONS_USER, user.constData(), error) &&
           set_option(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.constData(), error) &&
           set_option(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, no_global_file.constData(), error) &&
           set_option(session, SSH_OPTIONS_NODELAY, &no_delay, error) &&
           set_option(session, SSH_OPTIONS_TIMEOUT, &seconds, error) &&
           set_option(session, SSH_OPTIONS_TIMEOUT_USEC, &micros, error) &&
           (!has_aes_instructions() ||
            (set_option(session, SSH_OPTIONS_CIPHERS_C_S, AES_FIRST_CIPHERS, error) &&
             set_option(session, SSH_OPTIONS_CIPHERS_S_C, AES_FIRST_CIPHERS, error)));
}

// Private key files are a few KiB; a larger one is not a key.
constexpr qint64 MAX_KEY_FILE = 1024 * 1024;

// The key file's text. Only a regular file is read: opening a FIFO or a device would block the
// connection attempt for ever, so the file is opened without waiting and checked first.
std::optional<QByteArray> read_key_file(const QString& path, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = QStringLiteral("Cannot load the private key %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    QFile file;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_KEY_FILE ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = QStringLiteral("Cannot load the private key %1: not a regular key file").arg(path);
        return std::nullopt;
    }
    QByteArray text = file.read(MAX_KEY_FILE);
    // The text goes to libssh as a C string.
    text.append('\0');
    return text;
}

QString refused_key_message(const SshParams& params, const char* what) {
    return QStringLiteral("Host key for %1 %2; connection refused (known hosts file: %3)")
        .arg(known_hosts_name(params.host, params.port), QString::fromLatin1(what),
             params.known_hosts_path);
}

// Creates the folder of the known-hosts file the way OpenSSH creates ~/.ssh: readable by its
// owner only. An existing folder is left as it is.
void make_private_folder(const QString& path) {
    if (QFileInfo::exists(path))
        return;
    QDir().mkpath(QFileInfo(path).path());
    QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Appends the server's entry to the known-hosts file. libssh's own writer leaves a torn line
// behind when the disk fills, after which no later check can read the file, and glues the entry
// onto a last line that lacks its line end; append_known_host does neither.
bool record_host_key(ssh_session session, const QString& path, QString* error) {
    char* entry = nullptr;
    if (ssh_session_export_known_hosts_entry(session, &entry) != SSH_OK || entry == nullptr) {
        *error = QStringLiteral("Cannot make the known hosts entry: ") + session_error(session);
        return false;
    }
    const QByteArray line(entry);
    ssh_string_free_char(entry);
    return append_known_host(path, line, error);
}

// Accepts a known key, records an unknown server, refuses everything else. A server accepted
// without being recorded sets *warning.
bool verify_host_key(ssh_session session, const SshParams& params, QString* error,
                     QString* warning) {
    const ssh_known_hosts_e verdict = ssh_session_is_known_server(session);
    switch (verdict) {
    case SSH_KNOWN_HOSTS_OK:
        return true;
    case SSH_KNOWN_HOSTS_CHANGED:
        *error = refused_key_message(params, "has changed");
        return false;
    case SSH_KNOWN_HOSTS_OTHER:
        *error = refused_key_message(params, "is recorded with a key of another type");
        return false;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
        QFile file(params.known_hosts_path);
        if (file.exists() && !file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Cannot read known hosts file %1: %2")
                         .arg(params.known_hosts_path, file.errorString());
            return false;
        }
        if (file.isOpen() && known_hosts_names_server(file.readAll(), params.host, params.port)) {
            *error = refused_key_message(params, "has an entry that cannot be read");
            return false;
        }
        make_private_folder(QFileInfo(params.known_hosts_path).path());
        QString not_recorded;
        if (!record_host_key(session, params.known_hosts_path, &not_recorded)) {
            // The server is accepted for this session even when it cannot be recorded, as
            // OpenSSH's client does; the next connection asks again, and the user is told that
            // the key is not pinned.
            *warning = QStringLiteral("host key not recorded in %1").arg(params.known_hosts_path);
            qCWarning(lc_ssh, "could not record the host key: %s", qPrintable(not_recorded));
        }
        return true;
    }
    case SSH_KNOWN_HOSTS_ERROR:
        break;
    }
    *error = session_error(session);
    if (error->isEmpty())
        *error = QStringLiteral("Cannot verify the host key of %1")
                     .arg(known_hosts_name(params.host, params.port));
    return false;
}

} // namespace

ConnectAbort::ConnectAbort() : wake_pipe_(WakePipe::create()) {}

ConnectAbort::~ConnectAbort() = default;

void ConnectAbort::abort() {
    std::lock_guard guard(mutex_);
    aborted_.store(true, std::memory_order_release);
    // The server sees the connection end now, whatever the attempt's thread is doing; the
    // descriptor itself stays the attempt's to close.
    if (socket_ >= 0)
        ::shutdown(socket_, SHUT_RDWR);
    wake_pipe_.wake();
}

void ConnectAbort::set_socket(int fd) {
    std::lock_guard guard(mutex_);
    socket_ = fd;
    if (fd >= 0 && aborted_.load(std::memory_order_acquire))
        ::shutdown(fd, SHUT_RDWR);
}

void ConnectAbort::wait(int fd, short events, int timeout_ms) const {
    if (aborted())
        return;
    pollfd fds[2] = {{fd, events, 0}, {wake_pipe_.read_end(), POLLIN, 0}};
    // A negative descriptor is skipped by poll(); the wait then ends by the pipe or the time.
    ::poll(fds, 2, std::max(timeout_ms, 0));
}

namespace {

QString cancelled_message() {
    return QStringLiteral("Connection attempt cancelled");
}

// Repeats one non-blocking handshake call of libssh (it returns `again` while it waits for the
// server) and sleeps on the socket in between, so that the attempt keeps to its deadline and
// abort() ends it at once. Returns the call's last result; no value, with *error set, when the
// deadline passed or the attempt was aborted.
template <typename Call>
std::optional<int> drive_handshake(ssh_session session, ConnectAbort& attempt,
                                   Clock::time_point deadline, int again, const SshParams& params,
                                   QString* error, Call&& call) {
    for (;;) {
        const int rc = call();
        // The socket exists from the first call on; recording it again is cheap.
        attempt.set_socket(ssh_get_fd(session));
        if (attempt.aborted()) {
            *error = cancelled_message();
            return std::nullopt;
        }
        if (rc != again)
            return rc;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            *error = QStringLiteral("Timeout connecting to %1").arg(params.host);
            return std::nullopt;
        }
        short events = POLLIN;
        if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING)
            events |= POLLOUT;
        attempt.wait(ssh_get_fd(session), events,
                     static_cast<int>(std::min(left, POLL_SLICE).count()));
    }
}

// Connects, checks the host key and logs in, all within the deadline. The session must be
// non-blocking.
bool handshake(ssh_session session, ssh_key key, const SshParams& params, ConnectAbort& attempt,
               Clock::time_point deadline, QString* error, QString* host_key_warning) {
    const std::optional<int> connected = drive_handshake(
        session, attempt, deadline, SSH_AGAIN, params, error, [&] { return ssh_connect(session); });
    if (!connected)
        return false;
    if (*connected != SSH_OK) {
        *error = session_error(session);
        return false;
    }
    if (!verify_host_key(session, params, error, host_key_warning))
        return false;
    const std::optional<int> auth =
        drive_handshake(session, attempt, deadline, SSH_AUTH_AGAIN, params, error,
                        [&] { return ssh_userauth_publickey(session, nullptr, key); });
    if (!auth)
        return false;
    if (*auth != SSH_AUTH_SUCCESS) {
        const QString detail = session_error(session);
        *error = QStringLiteral("Authentication failed for %1 with key %2")
                     .arg(params.user, params.key_path);
        if (!detail.isEmpty() && *auth == SSH_AUTH_ERROR)
            *error += QStringLiteral(": ") + detail;
        return false;
    }
    return true;
}

} // namespace

SshChannel::SshChannel(std::shared_ptr<SshConnectionState> state, ssh_channel handle)
    : state_(std::move(state)), handle_(handle) {}

SshChannel::~SshChannel() {
    close();
}

void SshChannel::close() {
    std::lock_guard guard(state_->lock);
    // Closing the session has already freed every channel of it.
    if (handle_ != nullptr && !state_->closed) {
        if (ssh_channel_is_open(handle_)) {
            if (is_command_)
                end_remote_command(handle_);
            ssh_channel_close(handle_);
        }
        std::erase(state_->commands, handle_);
        ssh_channel_free(handle_);
        state_->after_step_locked();
    }
    handle_ = nullptr;
}

bool SshChannel::has_output() {
    std::lock_guard guard(state_->lock);
    if (state_->closed || handle_ == nullptr)
        return false;
    if (taken_ < pending_.size())
        return true;
    const int waiting = ssh_channel_poll(handle_, 0);
    state_->after_step_locked();
    return waiting > 0;
}

// libssh opens the channel's window to the server in full again at every read, whatever it still
// holds unread; read in small pieces, a fast sender (a shell printing without pause) would fill
// its buffer without end, until libssh gives up the buffer and the next call crashes on it. So
// everything libssh holds is taken in one read, and handed out from here: libssh reads (and opens
// the window) again only once the reader has taken it all, which keeps a slow reader's server
// waiting instead.
bool SshChannel::refill_locked(ssh_channel channel) {
    if (taken_ < pending_.size())
        return true;
    pending_.resize(0); // keeps the allocation for the next refill
    taken_ = 0;
    const int waiting = ssh_channel_poll(channel, 0);
    if (waiting == SSH_ERROR || waiting == SSH_EOF) // SSH_EOF: the end, and nothing left
        return false;
    // Asking for more than libssh holds also sets the window to that size: on a distant server
    // a download is bound by the window divided by the round trip, and libssh's own window
    // (1.2 MB) held it at a fraction of the link. The read does not wait (time-out 0).
    pending_.resize(std::max(waiting, RECEIVE_WINDOW));
    const int got = ssh_channel_read_timeout(channel, pending_.data(),
                                             static_cast<uint32_t>(pending_.size()), 0, 0);
    pending_.resize(std::max(got, 0));
    if (got == 0)
        drain_standard_error(channel);
    return got >= 0; // SSH_ERROR, or SSH_EOF once everything was read
}

std::optional<QByteArray> SshChannel::receive(int max_bytes) {
    uint64_t seen = 0;
    return receive_noting(max_bytes, &seen);
}

std::optional<QByteArray> SshChannel::receive_noting(int max_bytes, uint64_t* seen) {
    std::lock_guard guard(state_->lock);
    if (state_->closed || handle_ == nullptr || max_bytes <= 0)
        return std::nullopt;
    const bool read = refill_locked(handle_);
    state_->after_step_locked();
    *seen = state_->generation;
    if (!read || state_->closed)
        return std::nullopt;
    const qsizetype count = std::min<qsizetype>(max_bytes, pending_.size() - taken_);
    QByteArray data = pending_.mid(taken_, count);
    taken_ += count;
    return data;
}

std::optional<QByteArray> SshChannel::receive_wait(int max_bytes) {
    for (;;) {
        uint64_t seen = 0;
        std::optional<QByteArray> data = receive_noting(max_bytes, &seen);
        if (!data || !data->isEmpty())
            return data;
        if (!state_->wait_for_server(seen))
            return std::nullopt;
    }
}

int SshChannel::read_into_locked(char* dest, int max_bytes, uint64_t* seen) {
    const ssh_channel channel = handle_;
    int got = 0;
    for (int reads = 0; reads < SOCKET_READS_PER_STEP; ++reads) {
        const uint64_t before = state_->socket_counter.in_bytes;
        // Unlike ssh_channel_read_nonblocking, this read passes max_bytes on to libssh, which
        // opens the window that far when it holds less; it does not wait (time-out 0).
        got = ssh_channel_read_timeout(channel, dest, static_cast<uint32_t>(max_bytes), 0, 0);
        if (got != 0)
            break;
        if (ssh_channel_is_eof(channel)) {
            got = SSH_EOF; // everything was read
            break;
        }
        drain_standard_error(channel);
        // Nothing more on the socket for now: the caller sleeps until there is.
        if (state_->socket_counter.in_bytes == before || !ssh_channel_is_open(channel))
            break;
    }
    state_->after_step_locked();
    *seen = state_->generation;
    return state_->closed ? SSH_ERROR : got;
}

std::optional<int> SshChannel::receive_into(char* dest, int max_bytes, WaitLimit limit) {
    for (;;) {
        if (limit.reached())
            return std::nullopt;
        uint64_t seen = 0;
        {
            std::lock_guard guard(state_->lock);
            if (state_->closed || handle_ == nullptr || max_bytes <= 0)
                return std::nullopt;
            const int got = read_into_locked(dest, max_bytes, &seen);
            if (got < 0)
                return std::nullopt;
            if (got > 0)
                return got;
        }
        if (!state_->wait_for_server(seen))
            return std::nullopt;
    }
}

bool SshChannel::send(const QByteArray& data, WaitLimit limit, qsizetype* sent) {
    qsizetype done = 0;
    std::optional<Clock::time_point> stop_seen;
    // The deadline is for a server that takes nothing: each part it takes moves it on.
    const bool has_deadline = limit.deadline != Clock::time_point::max();
    const Clock::duration patience =
        has_deadline ? limit.deadline - Clock::now() : Clock::duration();
    qsizetype done_at_deadline = 0;
    // Stopped before its first byte, the data is not sent at all; once a part is out, the rest
    // gets a moment to follow, so that the stream the server reads stays whole.
    const auto stopping = [&] {
        if (has_deadline && done > done_at_deadline) {
            done_at_deadline = done;
            limit.deadline = Clock::now() + patience;
        }
        if (!limit.reached())
            return false;
        if (done == 0)
            return true;
        const auto now = Clock::now();
        if (!stop_seen)
            stop_seen = now;
        return now - *stop_seen >= FINISH_AFTER_STOP;
    };
    const bool ok = state_->run_steps(
        [&] {
            if (handle_ == nullptr)
                return Step::failed;
            while (done < data.size()) {
                const auto left =
                    static_cast<uint32_t>(std::min<qsizetype>(data.size() - done, READ_CHUNK));
                const int written = ssh_channel_write(handle_, data.constData() + done, left);
                if (written < 0)
                    return Step::failed;
                if (written == 0)
                    return Step::again; // the server's window is full; wait for it to open
                done += written;
            }
            return Step::done;
        },
        stopping);
    if (sent != nullptr)
        *sent = done;
    return ok;
}

bool SshChannel::set_terminal_size(TerminalSize size) {
    std::lock_guard guard(state_->lock);
    if (state_->closed || handle_ == nullptr || size.columns <= 0 || size.rows <= 0)
        return false;
    const int rc = ssh_channel_change_pty_size(handle_, size.columns, size.rows);
    state_->after_step_locked();
    return rc == SSH_OK && !state_->closed;
}

bool SshChannel::at_end() {
    std::lock_guard guard(state_->lock);
    if (state_->closed || handle_ == nullptr)
        return true;
    return taken_ >= pending_.size() && ssh_channel_is_eof(handle_) &&
           ssh_channel_poll(handle_, 0) <= 0;
}

std::unique_ptr<SshConnection> SshConnection::open(const SshParams& params, QString* error,
                                                   ConnectAbort* abort) {
    static std::once_flag process_setup;
    std::call_once(process_setup, [] {
        ssh_set_log_callback(route_libssh_log);
        ssh_set_log_level(SSH_LOG_WARN);
        ignore_file_size_signal();
    });

    ConnectAbort own;
    ConnectAbort& attempt = abort != nullptr ? *abort : own;
    const auto deadline = Clock::now() + params.connect_timeout;
    if (attempt.aborted()) {
        *error = cancelled_message();
        return nullptr;
    }
    auto state = std::make_shared<SshConnectionState>();
    state->params = params;
    state->session.reset(ssh_new());
    ssh_session session = state->session.get();
    if (session == nullptr) {
        *error = QStringLiteral("Cannot create an SSH session");
        return nullptr;
    }
    if (!configure(session, params, error))
        return nullptr;

    ssh_key raw_key = nullptr;
    const std::optional<QByteArray> key_text = read_key_file(params.key_path, error);
    if (!key_text)
        return nullptr;
    if (ssh_pki_import_privkey_base64(key_text->constData(), nullptr, refuse_passphrase, nullptr,
                                      &raw_key) != SSH_OK) {
        *error = QStringLiteral("Cannot load the private key %1 (unreadable, not a key, or "
                                "protected by a passphrase)")
                     .arg(params.key_path);
        return nullptr;
    }
    const KeyPtr key(raw_key);

    // Nobody else can see the session yet; it is non-blocking from the start, so that the
    // handshake keeps to the deadline and another thread can end it.
    ssh_set_blocking(session, 0);
    QString host_key_warning;
    bool ok = handshake(session, key.get(), params, attempt, deadline, error, &host_key_warning);
    if (ok) {
        state->wake_pipe = WakePipe::create();
        if (!state->wake_pipe.valid()) {
            *error = QStringLiteral("Cannot create a wake-up pipe");
            ok = false;
        }
    }
    if (!ok) {
        // The session and its socket go with `state` on return; abort() must not reach the
        // descriptor after that.
        attempt.set_socket(-1);
        return nullptr;
    }
    if (!host_key_warning.isEmpty())
        state->host_key_warning = host_key_warning;
    ssh_set_message_callback(session, answer_by_default, nullptr);
    ssh_set_counters(session, &state->socket_counter, nullptr);
    state->fd = ssh_get_fd(session);
    state->last_heard = state->last_keepalive = Clock::now();
    return std::unique_ptr<SshConnection>(new SshConnection(std::move(state)));
}

SshConnection::SshConnection(std::shared_ptr<SshConnectionState> state)
    : state_(std::move(state)) {}

SshConnection::~SshConnection() {
    close();
}

bool SshConnection::close() {
    std::lock_guard guard(state_->lock);
    if (!state_->closed) {
        for (ssh_channel command : state_->commands)
            end_remote_command(command);
        if (!state_->commands.empty())
            state_->flush_locked(FLUSH_BEFORE_CLOSE);
        ssh_disconnect(state_->session.get());
        state_->mark_closed_locked();
    }
    return true;
}

std::optional<QString> SshConnection::host_key_warning() const {
    return state_->host_key_warning;
}

std::optional<QString> SshConnection::lost_reason() const {
    std::lock_guard guard(state_->lock);
    return state_->lost_reason;
}

bool SshConnection::is_open() const {
    return !state_->is_closed();
}

quint64 SshConnection::wait_count() const {
    return state_->waits.load();
}

std::shared_ptr<SshChannel> SshConnection::open_channel(const QByteArray* exec,
                                                        const QByteArray* subsystem,
                                                        const TerminalSize* shell,
                                                        WaitLimit limit) {
    const auto reached = [&limit] { return limit.reached(); };
    ssh_channel raw = nullptr;
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed)
            return nullptr;
        raw = ssh_channel_new(state_->session.get());
        if (raw == nullptr)
            return nullptr;
    }
    // From here the wrapper owns the handle and frees it on every failure path.
    std::shared_ptr<SshChannel> channel(new SshChannel(state_, raw));
    bool ok = state_->run_steps([&] { return step_of(ssh_channel_open_session(raw)); }, reached);
    if (ok && shell != nullptr) {
        // The console shows the shell's bytes as they come and interprets no escape sequences;
        // a "dumb" terminal keeps programs from sending them (colours, bracketed paste).
        ok = state_->run_steps(
                 [&] {
                     return step_of(
                         ssh_channel_request_pty_size(raw, "dumb", shell->columns, shell->rows));
                 },
                 reached) &&
             state_->run_steps([&] { return step_of(ssh_channel_request_shell(raw)); }, reached);
    }
    if (ok && exec != nullptr) {
        channel->is_command_ = true;
        {
            std::lock_guard guard(state_->lock);
            state_->commands.push_back(raw);
        }
        ok = state_->run_steps(
            [&] { return step_of(ssh_channel_request_exec(raw, exec->constData())); }, reached);
    }
    if (ok && subsystem != nullptr) {
        ok = state_->run_steps(
            [&] { return step_of(ssh_channel_request_subsystem(raw, subsystem->constData())); },
            reached);
    }
    if (!ok)
        return nullptr;
    return channel;
}

std::optional<QByteArray> SshConnection::run_command(const QByteArray& cmd, qsizetype max_output) {
    const std::shared_ptr<SshChannel> channel = open_channel(&cmd, nullptr, nullptr);
    if (!channel)
        return std::nullopt;
    QByteArray output;
    for (;;) {
        bool ended = false;
        uint64_t seen = 0;
        {
            std::lock_guard guard(state_->lock);
            if (state_->closed)
                return std::nullopt;
            const ssh_channel raw = channel->handle_;
            const qsizetype old_size = output.size();
            output.resize(old_size + READ_CHUNK);
            const int got =
                ssh_channel_read_nonblocking(raw, output.data() + old_size, READ_CHUNK, 0);
            output.resize(old_size + std::max(got, 0));
            if (got == 0)
                drain_standard_error(raw);
            state_->after_step_locked();
            // Past the limit the command is given up (the channel's close ends it); the
            // connection stays for the next one.
            if (got == SSH_ERROR || state_->closed || output.size() > max_output)
                return std::nullopt;
            if (got == SSH_EOF || (got == 0 && !ssh_channel_is_open(raw)))
                ended = true;
            // A short read emptied the channel's buffer: read again only when the end is
            // already known, and otherwise sleep until the socket has more.
            else if (got == READ_CHUNK ||
                     (got > 0 && (ssh_channel_is_eof(raw) || !ssh_channel_is_open(raw))))
                continue;
            seen = state_->generation;
        }
        if (ended)
            return output;
        if (!state_->wait_for_server(seen))
            return std::nullopt;
    }
}

std::shared_ptr<SshChannel> SshConnection::open_shell(TerminalSize size) {
    return open_channel(nullptr, nullptr, &size);
}

std::shared_ptr<SshChannel> SshConnection::open_subsystem(const QByteArray& name, WaitLimit limit) {
    return open_channel(nullptr, &name, nullptr, limit);
}
