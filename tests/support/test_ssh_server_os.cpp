#include "test_ssh_server_os.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_ssh_os {

namespace {

constexpr int TOOL_TIMEOUT_MS = 30000;
// Below the per-test CTest timeout, so a test that waits for the account fails with a message.
constexpr int ACCOUNT_LOCK_TIMEOUT_MS = 240000;

} // namespace

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

bool run_tool(const QString& program, const QStringList& args, QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    const bool finished =
        process.waitForStarted(TOOL_TIMEOUT_MS) && process.waitForFinished(TOOL_TIMEOUT_MS);
    if (!finished) {
        process.kill();
        process.waitForFinished(STOP_TIMEOUT_MS);
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// A listening port alone is not enough: sshd is ready once it greets with its banner.
bool banner_arrives(int port, int timeout_ms) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in addr = loopback(port);
    bool ok = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        pollfd pfd{fd, POLLIN, 0};
        char buf[64] = {};
        if (poll(&pfd, 1, timeout_ms) == 1 && recv(fd, buf, sizeof buf - 1, 0) > 0)
            ok = QByteArray(buf).startsWith("SSH-2.0");
    }
    close(fd);
    return ok;
}

namespace {

// pid -> parent pid of every live process; zombies are left out as nothing can signal them.
std::map<qint64, qint64> process_parents() {
    std::map<qint64, qint64> parents;
    const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The command name may hold spaces and parentheses; the fields follow its last ')'.
        const auto fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[0] == "Z" || fields[0] == "X")
            continue;
        parents[pid] = fields[1].toLongLong();
    }
    return parents;
}

} // namespace

QList<qint64> descendants_of(qint64 root) {
    const auto parents = process_parents();
    QList<qint64> found{root};
    // Breadth-first over the growing list; each pid has one parent, so it ends.
    for (qsizetype i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i])
                found.append(pid);
    found.removeFirst();
    return found;
}

bool process_alive(qint64 pid) {
    const auto parents = process_parents();
    return parents.find(pid) != parents.end();
}

namespace {

// Concurrent test programs running as root share the test accounts and their homes, which each
// start empties; an exclusive lock per account, held by a process while it has a server there,
// keeps them apart.
struct AccountLock {
    int fd = -1;
    int users = 0;
};

QMutex& locks_mutex() {
    static QMutex mutex;
    return mutex;
}

std::map<std::string, AccountLock>& account_locks() {
    static std::map<std::string, AccountLock> locks;
    return locks;
}

} // namespace

bool acquire_account(const char* account, QString* error) {
    QMutexLocker guard(&locks_mutex());
    AccountLock& lock = account_locks()[account];
    if (lock.users > 0) {
        ++lock.users;
        return true;
    }
    const QByteArray lock_path = QByteArray("/run/") + account + ".lock";
    const int fd = open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(error, QStringLiteral("cannot open %1").arg(QLatin1String(lock_path)));
    const auto holder = [fd] {
        char pid[32] = {};
        [[maybe_unused]] const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
        return QString::fromLatin1(pid).trimmed();
    };
    QElapsedTimer timer;
    timer.start();
    for (bool told = false; flock(fd, LOCK_EX | LOCK_NB) != 0; told = true) {
        if (!told) // otherwise a demo or test that waits here looks hung
            qInfo("test account %s is in use by pid %s; waiting up to %d s", account,
                  qPrintable(holder()), ACCOUNT_LOCK_TIMEOUT_MS / 1000);
        if (timer.hasExpired(ACCOUNT_LOCK_TIMEOUT_MS)) {
            const QString pid = holder();
            close(fd);
            return fail(error, QStringLiteral("test account %1 stayed busy (held by pid %2)")
                                   .arg(QLatin1String(account), pid));
        }
        QThread::msleep(100);
    }
    // The holder's pid only makes the time-out message above useful; failing to write it is
    // harmless.
    const QByteArray pid = QByteArray::number(static_cast<qint64>(getpid()));
    [[maybe_unused]] const int truncated = ftruncate(fd, 0);
    [[maybe_unused]] const ssize_t written =
        pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0);
    lock.fd = fd;
    lock.users = 1;
    return true;
}

void release_account(const char* account) {
    QMutexLocker guard(&locks_mutex());
    AccountLock& lock = account_locks()[account];
    if (lock.users == 0 || --lock.users > 0)
        return;
    flock(lock.fd, LOCK_UN);
    close(lock.fd);
    lock.fd = -1;
}

// OpenSSH without PAM refuses accounts whose password field is locked ("!..."), and useradd
// creates them locked; "*" means no password can work while the account stays usable.
bool ensure_account(const char* account, const QString& shell, QString* error) {
    const QString name = QLatin1String(account);
    QString output;
    if (!getpwnam(account) &&
        !run_tool(QStringLiteral("useradd"),
                  {QStringLiteral("--no-create-home"), QStringLiteral("--home-dir"),
                   QStringLiteral("/home/") + name, QStringLiteral("--shell"), shell,
                   QStringLiteral("--user-group"), name},
                  &output))
        return fail(error, QStringLiteral("useradd %1 failed: %2").arg(name, output));
    const passwd* pw = getpwnam(account);
    if (!pw)
        return fail(error, QStringLiteral("no account ") + name);
    if (QString::fromLocal8Bit(pw->pw_shell) != shell &&
        !run_tool(QStringLiteral("usermod"), {QStringLiteral("--shell"), shell, name}, &output))
        return fail(error, QStringLiteral("usermod %1 failed: %2").arg(name, output));
    const spwd* shadow = getspnam(account);
    if (shadow && shadow->sp_pwdp && shadow->sp_pwdp[0] == '!' &&
        !run_tool(QStringLiteral("usermod"), {QStringLiteral("-p"), QStringLiteral("*"), name},
                  &output))
        return fail(error, QStringLiteral("usermod %1 failed: %2").arg(name, output));
    return true;
}

namespace {

// Everything below the top folder of the walk goes; the top folder stays.
int remove_below_top(const char* path, const struct stat*, int, struct FTW* where) {
    return where->level == 0 ? 0 : ::remove(path);
}

} // namespace

bool empty_home(const QString& home, uid_t uid, gid_t gid) {
    if (!QDir().mkpath(home))
        return false;
    // Walked by bytes: a test may leave names that are not UTF-8, which QDir cannot name.
    const QByteArray path = QFile::encodeName(home);
    if (nftw(path.constData(), remove_below_top, 16, FTW_DEPTH | FTW_PHYS) != 0)
        return false;
    return chown(path.constData(), uid, gid) == 0 && chmod(path.constData(), 0755) == 0;
}

bool install_busybox_links(const QString& folder, QString* error) {
    QString list;
    if (!run_tool(QStringLiteral("busybox"), {QStringLiteral("--list")}, &list))
        return fail(error, QStringLiteral("busybox is not installed (busybox --list failed)"));
    const QString binary = QStandardPaths::findExecutable(QStringLiteral("busybox"));
    if (binary.isEmpty() || !QDir().mkpath(folder))
        return fail(error, QStringLiteral("cannot prepare ") + folder);
    for (const QString& applet : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString name = applet.trimmed();
        if (name.isEmpty() || name.contains(QLatin1Char('/')))
            continue;
        const QString link = QDir(folder).filePath(name);
        QFile::remove(link);
        if (!QFile::link(binary, link))
            return fail(error, QStringLiteral("cannot link ") + link);
    }
    return true;
}

} // namespace test_ssh_os
