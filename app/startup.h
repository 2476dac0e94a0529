#pragma once

#include "config_file.h"

#include <QString>
#include <functional>
#include <optional>

// Asks the user for a configuration: a value when accepted, none when rejected.
using SetupRunner = std::function<std::optional<ConnectionConfig>()>;

// Runs SetupDialog modally.
std::optional<ConnectionConfig> run_setup_dialog();

// The start-up decision: the configuration stored in working_dir, or else the one run_setup
// returns, which is then saved there. No value means the user rejected the setup and the
// program ends with status 0. A file that cannot be saved is reported in a warning box, and
// the values entered are used all the same.
std::optional<ConnectionConfig> obtain_config(const QString& working_dir,
                                              const SetupRunner& run_setup);
