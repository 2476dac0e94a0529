#include "test_ssh_server.h"

#include "test_ssh_server_os.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VPSMON_SSHD
#define VPSMON_SSHD "/usr/sbin/sshd"
#endif
#ifndef VPSMON_HOSTILE_SFTP
#define VPSMON_HOSTILE_SFTP "vps-monitor-hostile-sftp"
#endif

namespace {

using namespace test_ssh_os;

constexpr int READY_TIMEOUT_MS = 10000;
constexpr int LAUNCH_ATTEMPTS = 3;

QString config_text(const QString& dir, int port, const QString& user, const QString& path,
                    const QString& sftp) {
    QStringList lines = {
        QStringLiteral("ListenAddress 127.0.0.1"),
        QStringLiteral("Port %1").arg(port),
        QStringLiteral("HostKey %1/host_ed25519").arg(dir),
        QStringLiteral("PidFile %1/sshd.pid").arg(dir),
        QStringLiteral("AuthorizedKeysFile %1/authorized_keys").arg(dir),
        QStringLiteral("StrictModes no"),
        QStringLiteral("UsePAM no"),
        QStringLiteral("PasswordAuthentication no"),
        QStringLiteral("KbdInteractiveAuthentication no"),
        QStringLiteral("PubkeyAuthentication yes"),
        QStringLiteral("Subsystem sftp ") + sftp,
        QStringLiteral("AllowUsers %1").arg(user),
        QStringLiteral("PrintMotd no"),
        QStringLiteral("PrintLastLog no"),
        QStringLiteral("UseDNS no"),
        QStringLiteral("MaxSessions 64"),
        QStringLiteral("MaxStartups 64"),
        QStringLiteral("LogLevel VERBOSE"),
    };
    // Replaces the PATH that sshd gives every session.
    if (!path.isEmpty())
        lines.append(QStringLiteral("SetEnv PATH=") + path);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString json_string(QString text) {
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

struct TestSshServer::Impl {
    explicit Impl(Account which) : account(which) {}

    const Account account;
    QTemporaryDir dir;
    bool prepared = false;
    bool started_once = false;
    bool hostile_sftp = false;
    bool holds_account = false;
    int port = 0;
    QString user;
    QString home;
    uid_t uid = 0;
    gid_t gid = 0;
    std::unique_ptr<QProcess> sshd;

    QString file(const QString& name) const { return dir.filePath(name); }
    bool busybox() const { return account == Account::Busybox; }
    const char* account_name() const { return busybox() ? BUSYBOX_ACCOUNT : TEST_ACCOUNT; }
    QString busybox_bin() const {
        return QStringLiteral("/home/%1/bin").arg(QLatin1String(BUSYBOX_ACCOUNT));
    }
    // The proxy and its mode file live in a folder of the server's own that the login account
    // can reach, as the build folder may lie below one that only the builder may enter.
    QString sftp_dir() const { return file(QStringLiteral("sftp")); }
    QString sftp_proxy() const { return sftp_dir() + QStringLiteral("/vps-monitor-hostile-sftp"); }
    QString sftp_mode_file() const { return sftp_dir() + QStringLiteral("/mode"); }
    bool make_sftp_dir() const;
    bool write_sftp_mode(const QString& mode) const;
    bool install_hostile_sftp(QString* error) const;
    bool furnish_busybox_home(QString* error) const;
    bool prepare(QString* error);
    bool launch(QString* error);
    bool signal_sessions(int sig) const;
};

bool TestSshServer::Impl::prepare(QString* error) {
    if (!dir.isValid())
        return fail(error, QStringLiteral("no temporary folder: ") + dir.errorString());
    if (busybox() && geteuid() != 0)
        return fail(error, QStringLiteral("the busybox test account needs root"));
    if (geteuid() == 0) {
        // Held until destruction; a retried start after a failure must not count twice.
        if (!holds_account && !acquire_account(account_name(), error))
            return false;
        holds_account = true;
        const QString shell =
            busybox() ? busybox_bin() + QStringLiteral("/sh") : QStringLiteral("/bin/bash");
        if (!ensure_account(account_name(), shell, error))
            return false;
        // sshd drops to the account before it reads authorized_keys, so the folder must be
        // reachable for it; the private keys inside stay 0600.
        if (chmod(QFile::encodeName(dir.path()).constData(), 0755) != 0)
            return fail(error, QStringLiteral("cannot open up ") + dir.path());
    }
    const passwd* pw = geteuid() == 0 ? getpwnam(account_name()) : getpwuid(geteuid());
    if (!pw)
        return fail(error, QStringLiteral("no passwd entry for the login account"));
    // From passwd, not $HOME: sshd uses it, and tests may have pointed $HOME elsewhere.
    user = QString::fromLocal8Bit(pw->pw_name);
    home = QString::fromLocal8Bit(pw->pw_dir);
    uid = pw->pw_uid;
    gid = pw->pw_gid;

    if (!generate_key(file(QStringLiteral("host_ed25519"))) ||
        !generate_key(file(QStringLiteral("client_ed25519"))))
        return fail(error, QStringLiteral("ssh-keygen failed"));
    QFile::remove(file(QStringLiteral("authorized_keys")));
    if (!QFile::copy(file(QStringLiteral("client_ed25519.pub")),
                     file(QStringLiteral("authorized_keys"))))
        return fail(error, QStringLiteral("cannot write authorized_keys"));
    QFile::setPermissions(file(QStringLiteral("authorized_keys")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                              QFile::ReadOther);
    // libssh and OpenSSH refuse private keys that others can read.
    QFile::setPermissions(file(QStringLiteral("client_ed25519")),
                          QFile::ReadOwner | QFile::WriteOwner);
    prepared = true;
    return true;
}

bool TestSshServer::Impl::launch(QString* error) {
    if (geteuid() == 0) {
        if (!QDir().mkpath(QStringLiteral("/run/sshd"))) // privilege separation needs it
            return fail(error, QStringLiteral("cannot create /run/sshd"));
        if (!empty_home(home, uid, gid))
            return fail(error, QStringLiteral("cannot empty ") + home);
        if (busybox() && !furnish_busybox_home(error))
            return false;
    }
    if (hostile_sftp && !install_hostile_sftp(error))
        return false;
    const QString sftp = hostile_sftp ? sftp_proxy() + QLatin1Char(' ') + sftp_mode_file()
                                      : QStringLiteral("internal-sftp");
    QFile config(file(QStringLiteral("sshd_config")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        config.write(
            config_text(dir.path(), port, user, busybox() ? busybox_bin() : QString(), sftp)
                .toUtf8()) < 0)
        return fail(error, QStringLiteral("cannot write sshd_config"));
    config.close();

    sshd = std::make_unique<QProcess>();
    sshd->setStandardInputFile(QProcess::nullDevice());
    // -e sends the log to stderr, so early configuration errors land in the same file.
    sshd->setStandardOutputFile(file(QStringLiteral("sshd.log")), QIODevice::Append);
    sshd->setStandardErrorFile(file(QStringLiteral("sshd.log")), QIODevice::Append);
    // A test that crashes must not leave its server running: the listener is told to end when
    // the thread that started it goes away.
    sshd->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // sshd re-executes itself per connection and insists on an absolute path for that.
    sshd->start(QStringLiteral(VPSMON_SSHD), {QStringLiteral("-D"), QStringLiteral("-e"),
                                              QStringLiteral("-f"), config.fileName()});
    if (!sshd->waitForStarted(READY_TIMEOUT_MS)) {
        sshd.reset();
        return fail(error, QStringLiteral("cannot run %1").arg(QLatin1String(VPSMON_SSHD)));
    }
    QElapsedTimer timer;
    timer.start();
    while (!timer.hasExpired(READY_TIMEOUT_MS)) {
        if (sshd->state() != QProcess::Running || sshd->waitForFinished(0))
            break;
        if (banner_arrives(port, 1000))
            return true;
        QThread::msleep(50);
    }
    sshd->kill();
    sshd->waitForFinished(STOP_TIMEOUT_MS);
    sshd.reset();
    QFile log(file(QStringLiteral("sshd.log")));
    log.open(QIODevice::ReadOnly);
    return fail(error, QStringLiteral("sshd did not become ready on port %1:\n%2")
                           .arg(port)
                           .arg(QString::fromLocal8Bit(log.readAll())));
}

// Open to all (sticky): the proxy, running as the login account, marks files of its own here.
bool TestSshServer::Impl::make_sftp_dir() const {
    return dir.isValid() && QDir().mkpath(sftp_dir()) &&
           chmod(QFile::encodeName(sftp_dir()).constData(), 01777) == 0;
}

// Readers see the old mode or the new one, never a file half written.
bool TestSshServer::Impl::write_sftp_mode(const QString& mode) const {
    if (!make_sftp_dir())
        return false;
    const QString temporary = sftp_mode_file() + QStringLiteral(".new");
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(mode.toUtf8() + '\n') < 0 ||
        !out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                            QFile::ReadOther))
        return false;
    out.close();
    for (const char* marker : {".go", ".dropped"}) {
        const QString path = sftp_mode_file() + QLatin1String(marker);
        if (QFile::exists(path) && !QFile::remove(path))
            return false;
    }
    return ::rename(QFile::encodeName(temporary).constData(),
                    QFile::encodeName(sftp_mode_file()).constData()) == 0;
}

// Copied anew at every start, with a pass-through mode unless a test has set one already.
bool TestSshServer::Impl::install_hostile_sftp(QString* error) const {
    if (!make_sftp_dir())
        return fail(error, QStringLiteral("cannot create ") + sftp_dir());
    QFile::remove(sftp_proxy());
    if (!QFile::copy(QStringLiteral(VPSMON_HOSTILE_SFTP), sftp_proxy()) ||
        !QFile::setPermissions(sftp_proxy(), QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ExeOwner | QFile::ReadGroup |
                                                 QFile::ExeGroup | QFile::ReadOther |
                                                 QFile::ExeOther))
        return fail(error, QStringLiteral("cannot copy %1 into %2")
                               .arg(QStringLiteral(VPSMON_HOSTILE_SFTP), sftp_dir()));
    if (!QFile::exists(sftp_mode_file()) && !write_sftp_mode(QString()))
        return fail(error, QStringLiteral("cannot write ") + sftp_mode_file());
    return true;
}

// The login shell lives in ~/bin, so it comes back after every emptying of the home. A login
// shell (the interactive one) reads the system's profile, which sets Debian's PATH; the
// account's own profile, read after it, puts the busybox links back in its place.
bool TestSshServer::Impl::furnish_busybox_home(QString* error) const {
    if (!install_busybox_links(busybox_bin(), error))
        return false;
    QFile profile(QDir(home).filePath(QStringLiteral(".profile")));
    if (!profile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        profile.write(QStringLiteral("PATH=%1\nexport PATH\n").arg(busybox_bin()).toUtf8()) < 0)
        return fail(error, QStringLiteral("cannot write ") + profile.fileName());
    profile.close();
    if (chown(QFile::encodeName(profile.fileName()).constData(), uid, gid) != 0)
        return fail(error, QStringLiteral("cannot hand over ") + profile.fileName());
    return true;
}

bool TestSshServer::Impl::signal_sessions(int sig) const {
    if (!sshd || sshd->state() != QProcess::Running)
        return false;
    bool any = false;
    for (const qint64 pid : descendants_of(sshd->processId()))
        any = kill(static_cast<pid_t>(pid), sig) == 0 || any;
    return any;
}

TestSshServer::TestSshServer(Account account) : d(std::make_unique<Impl>(account)) {}

TestSshServer::~TestSshServer() {
    stop();
    if (d->holds_account)
        release_account(d->account_name());
}

bool TestSshServer::start(QString* error) {
    if (is_running())
        return true;
    if (!d->prepared && !d->prepare(error))
        return false;
    // The free port is only probed, so something else may take it before sshd binds; a first
    // start then moves on to another port. Later starts keep theirs, as clients know it.
    for (int attempt = 0; attempt < LAUNCH_ATTEMPTS; ++attempt) {
        if (!d->started_once)
            d->port = free_port();
        if (d->launch(error)) {
            d->started_once = true;
            return true;
        }
        if (d->started_once)
            return false;
    }
    return false;
}

void TestSshServer::stop() {
    if (!d->sshd)
        return;
    const auto listener = static_cast<pid_t>(d->sshd->processId());
    if (listener > 0) {
        // Frozen, the listener cannot fork new sessions while they are collected; once it is
        // gone they would belong to init and be out of reach.
        kill(listener, SIGSTOP);
        const auto sessions = descendants_of(listener);
        for (const qint64 pid : sessions) {
            kill(static_cast<pid_t>(pid), SIGTERM);
            kill(static_cast<pid_t>(pid), SIGCONT); // a stopped process acts on SIGTERM only now
        }
        kill(listener, SIGTERM);
        kill(listener, SIGCONT);
        if (!d->sshd->waitForFinished(STOP_TIMEOUT_MS)) {
            d->sshd->kill();
            d->sshd->waitForFinished(STOP_TIMEOUT_MS);
        }
        QElapsedTimer timer;
        timer.start();
        for (const qint64 pid : sessions) {
            while (process_alive(pid) && !timer.hasExpired(STOP_TIMEOUT_MS))
                QThread::msleep(20);
            if (process_alive(pid))
                kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    d->sshd.reset();
}

void TestSshServer::set_hostile_sftp(bool on) {
    d->hostile_sftp = on;
}

bool TestSshServer::set_sftp_mode(const QString& mode) const {
    return d->hostile_sftp && d->write_sftp_mode(mode);
}

bool TestSshServer::open_sftp_gate() const {
    QFile gate(d->sftp_mode_file() + QStringLiteral(".go"));
    return d->hostile_sftp && gate.open(QIODevice::WriteOnly);
}

bool TestSshServer::restart(bool new_host_key, QString* error) {
    stop();
    if (new_host_key && d->prepared && !generate_key(d->file(QStringLiteral("host_ed25519"))))
        return fail(error, QStringLiteral("ssh-keygen failed for the new host key"));
    return start(error);
}

bool TestSshServer::is_running() const {
    return d->sshd && d->sshd->state() == QProcess::Running;
}

int TestSshServer::port() const {
    return d->port;
}
QString TestSshServer::user() const {
    return d->user;
}
QString TestSshServer::home_dir() const {
    return d->home;
}
QString TestSshServer::client_key_path() const {
    return d->file(QStringLiteral("client_ed25519"));
}
QString TestSshServer::dir() const {
    return d->dir.path();
}
QString TestSshServer::log_path() const {
    return d->file(QStringLiteral("sshd.log"));
}

QString TestSshServer::host_key_line() const {
    QFile pub(d->file(QStringLiteral("host_ed25519.pub")));
    if (!pub.open(QIODevice::ReadOnly))
        return {};
    const auto fields = QString::fromLatin1(pub.readAll()).simplified().split(QLatin1Char(' '));
    return fields.size() >= 2 ? fields[0] + QLatin1Char(' ') + fields[1] : QString();
}

QString TestSshServer::log() const {
    QFile file(log_path());
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

bool TestSshServer::stop_sessions() {
    return d->signal_sessions(SIGSTOP);
}
bool TestSshServer::continue_sessions() {
    return d->signal_sessions(SIGCONT);
}
bool TestSshServer::kill_sessions() {
    return d->signal_sessions(SIGKILL);
}

QList<qint64> TestSshServer::session_pids() const {
    return is_running() ? descendants_of(d->sshd->processId()) : QList<qint64>();
}

bool TestSshServer::put_home_file(const QString& relative_path, const QByteArray& content) const {
    const QString path = QDir(d->home).filePath(relative_path);
    const QString parent = QFileInfo(path).absolutePath();
    if (d->home.isEmpty() || !QDir().mkpath(parent))
        return false;
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(content) != content.size())
        return false;
    out.close();
    if (geteuid() != 0)
        return true;
    // Hand every folder made on the way and the file itself to the account.
    for (QString p = path; p.startsWith(d->home + QLatin1Char('/')); p = QFileInfo(p).path())
        if (chown(QFile::encodeName(p).constData(), d->uid, d->gid) != 0)
            return false;
    return true;
}

QString TestSshServer::write_config(const QString& folder) const {
    QString path = QDir(folder).filePath(QStringLiteral("vps_config.json"));
    const QString text =
        QStringLiteral("{\"host\": %1, \"user\": %2, \"key_path\": %3, \"port\": %4}")
            .arg(json_string(host()), json_string(user()),
                 json_string(QFileInfo(client_key_path()).absoluteFilePath()))
            .arg(port());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0)
        return {};
    return path;
}

bool TestSshServer::generate_key(const QString& path, const QString& passphrase) {
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".pub"));
    return run_tool(QStringLiteral("ssh-keygen"),
                    {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                     QStringLiteral("-N"), passphrase, QStringLiteral("-C"),
                     QStringLiteral("vpsmon-test-key"), QStringLiteral("-f"), path}) &&
           QFile::exists(path);
}

ScopedTestHome::ScopedTestHome()
    : old_home_(qgetenv("HOME")), had_home_(qEnvironmentVariableIsSet("HOME")) {
    qputenv("HOME", QFile::encodeName(dir_.path()));
}

ScopedTestHome::~ScopedTestHome() {
    if (had_home_)
        qputenv("HOME", old_home_);
    else
        qunsetenv("HOME");
}

QString ScopedTestHome::known_hosts_path() const {
    return path() + QStringLiteral("/.ssh/known_hosts");
}
