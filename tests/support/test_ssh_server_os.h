#pragma once

// Local system helpers of TestSshServer: processes, ports and the test account.

#include <QList>
#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace test_ssh_os {

// The unprivileged accounts that servers log in when the tests run as root: the usual one with
// bash and Debian's tools, and one whose login shell and tools are all busybox applets.
constexpr const char* TEST_ACCOUNT = "vpsmon-test";
constexpr const char* BUSYBOX_ACCOUNT = "vpsmon-busybox";
constexpr int STOP_TIMEOUT_MS = 5000;

// Sets *error (when given) and returns false, for one-line failure paths.
bool fail(QString* error, const QString& text);

// Runs a program to completion within a bounded time; true on exit code 0.
bool run_tool(const QString& program, const QStringList& args, QString* output = nullptr);

int free_port(); // 0 when none could be found
bool banner_arrives(int port, int timeout_ms);

QList<qint64> descendants_of(qint64 root);
bool process_alive(qint64 pid);

// Process-wide, counted per account: only the first acquire waits for other processes, the last
// release lets them in.
bool acquire_account(const char* account, QString* error);
void release_account(const char* account);
// Creates the account once (home /home/<account>, the given login shell) and keeps its shell and
// password field usable.
bool ensure_account(const char* account, const QString& shell, QString* error);
bool empty_home(const QString& home, uid_t uid, gid_t gid);
// Fills folder with one link to the busybox binary per applet it lists (ash, sh, top, ps, ...).
bool install_busybox_links(const QString& folder, QString* error);

} // namespace test_ssh_os
