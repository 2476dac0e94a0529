#pragma once

#include <QString>

class ScriptedDialogs;
class VPSMonitorApp;

// A folder of `files` small files uploaded, then downloaded back, through the storage page's
// transfer queue while the window runs, and polls timed back to back on a thread of their own
// over the window's connection, idle first and then during the transfers. Prints the window's
// worst stall, the time, the polls' medians beside idle ones, and whether the copies are exact.
// `home` is the server's folder shown by the page; `local` a folder of this machine to work in.
void run_tree_case(VPSMonitorApp& window, ScriptedDialogs& dialogs, const QString& home,
                   const QString& local, int files);
