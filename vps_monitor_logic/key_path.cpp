#include "key_path.h"
std::optional<QString> expand_key_path(const std::optional<QString>& path) {
    if (!path || path->isEmpty())
        return std::nullopt;
    return path;
}
