#include "ssh/handshake.h"

#include "known_hosts.h"
#include "ssh/connection_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

Q_LOGGING_CATEGORY(lc_ssh, "vpsmon.ssh", QtWarningMsg)

namespace {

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

std::shared_ptr<SshConnectionState> establish_connection(const SshParams& params, QString* error,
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
    return state;
}
