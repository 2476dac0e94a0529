#pragma once

#include <QStringList>

// bench_transfer --tree [--files N] [--large-mib N] [--rounds R] [--clients ours,sftp,rsync]
// [--setting loopback|relay]:
// a folder of N small files in 10 subfolders and 10 large files, each downloaded and uploaded
// by VPSMonitor::transfer, `sftp -r` and `rsync -r`, on loopback and through the delay relay.
// Returns the exit status: 0, 1 when a run failed or a copy was not exact, 2 for bad options.
int run_tree_benchmark(const QStringList& args);
