#pragma once

#include <QString>
#include <optional>

// Expands a configured private key path: $NAME and ${NAME} references (and %NAME% on Windows) by
// the environment, a leading "~" by the home folder, then made absolute against the current
// working folder and normalised. An empty or absent path gives no value.
std::optional<QString> expand_key_path(const std::optional<QString>& path);
