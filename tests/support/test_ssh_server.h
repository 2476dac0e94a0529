#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// A real OpenSSH server (sshd -D) on a free port of 127.0.0.1, living in a temporary folder with
// its own host key, an ed25519 client key and an authorized_keys file, serving the internal-sftp
// subsystem (or, on request, sftp-server behind a proxy that lies to clients). When the tests run
// as root it logs in a dedicated unprivileged test account (created once, idempotently) whose home
// is emptied at start; otherwise it serves the current user.
class TestSshServer {
  public:
    enum class Account {
        Standard, // bash and the system's tools
        // Like a small Alpine-style server: the login shell is busybox's sh and PATH holds only
        // links to busybox applets (in ~/bin). Needs root, as it is always a test account.
        Busybox,
    };

    explicit TestSshServer(Account account = Account::Standard);
    ~TestSshServer(); // stops the server

    TestSshServer(const TestSshServer&) = delete;
    TestSshServer& operator=(const TestSshServer&) = delete;

    // Called before start(): SFTP channels then run vps-monitor-hostile-sftp, which puts
    // sftp-server behind a proxy that reshapes its replies by the mode of set_sftp_mode(); it
    // stays so across restarts. Off, the server uses internal-sftp.
    void set_hostile_sftp(bool on);
    // Replaces (atomically) the mode that the proxy of each SFTP channel opened from now on
    // reads at its start: "name" or "name:number" as the proxy's usage describes, empty for
    // passing everything through. False without set_hostile_sftp(true) or when the file cannot
    // be written.
    // A new mode also closes the gate of "hold-after-data" and rearms "drop-one-lstat".
    bool set_sftp_mode(const QString& mode) const;
    // Lets the replies that "hold-after-data" holds go.
    bool open_sftp_gate() const;

    // Generates keys and configuration on the first call, starts sshd and waits (bounded) until
    // it accepts connections. False with *error set when it cannot.
    bool start(QString* error = nullptr);
    void stop();
    // Stops and starts the server again on the same port; with new_host_key a fresh host key is
    // generated first, so that clients that recorded the old one see a changed key.
    bool restart(bool new_host_key = false, QString* error = nullptr);
    bool is_running() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const;
    QString user() const;     // the login name the server accepts
    QString home_dir() const; // that account's home folder (where remote relative paths lead)
    QString client_key_path() const; // private key (no passphrase) in authorized_keys
    QString host_key_line() const;   // "<type> <base64>" of the server's public host key
    QString dir() const;             // the temporary folder of this server
    QString log_path() const;
    QString log() const; // sshd's log so far, for failing tests

    // Signals sent to every process of the server's open sessions (all descendants of the
    // listening sshd, not the listener itself). True when at least one process was signalled.
    bool stop_sessions();     // SIGSTOP
    bool continue_sessions(); // SIGCONT
    bool kill_sessions();     // SIGKILL
    QList<qint64> session_pids() const;

    // Writes a file below home_dir() (folders made as needed) owned by the login account, so the
    // remote side may change or delete it like its own. False when it cannot.
    bool put_home_file(const QString& relative_path, const QByteArray& content) const;

    // Writes vps_config.json for this server into folder (host, user, key_path, port); returns
    // the file's path.
    QString write_config(const QString& folder) const;

    // Runs ssh-keygen to make a new ed25519 key at path, with the passphrase (empty for none).
    static bool generate_key(const QString& path, const QString& passphrase = QString());

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Points HOME at a fresh temporary folder for the object's life, so that nothing a test does
// reads or writes the real ~/.ssh/known_hosts; restores the old value afterwards.
class ScopedTestHome {
  public:
    ScopedTestHome();
    ~ScopedTestHome();
    ScopedTestHome(const ScopedTestHome&) = delete;
    ScopedTestHome& operator=(const ScopedTestHome&) = delete;

    QString path() const { return dir_.path(); }
    QString known_hosts_path() const; // <home>/.ssh/known_hosts

  private:
    QTemporaryDir dir_;
    QByteArray old_home_;
    bool had_home_;
};
