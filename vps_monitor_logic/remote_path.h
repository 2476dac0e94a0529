#pragma once

#include <QString>

// Paths on the server as the storage tab walks them: text with "/" separators, resolved by the
// server. An empty path is the login's starting folder, and names joined to it stay relative.

// The path of the entry `name` in the folder `folder`. The name is used as it is: a backslash, a
// colon or a leading dash stays part of it.
QString remote_join(const QString& folder, const QString& name);

// The folder one level up: "/var/log/" gives "/var", "/var" gives "/", and "/" stays "/", so
// that UP always leads to a folder that lists. "www" gives the empty path, the login's folder,
// which stays where it is.
QString remote_parent(const QString& path);
