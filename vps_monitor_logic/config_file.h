#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>
#include <optional>

// The connection details of the one watched server. A hand-edited file may lack members or hold
// them in other shapes; such members stay absent and the monitor reports what is missing.
struct ConnectionConfig {
    std::optional<QString> host;
    std::optional<QString> user;
    std::optional<QString> key_path; // as entered; the monitor expands it
    int port = 22;

    friend bool operator==(const ConnectionConfig&, const ConnectionConfig&) = default;
};

// A bare relative name: the file lies in the process's working directory.
inline constexpr QLatin1String CONFIG_FILE("vps_config.json");

// The file's exact one-line form: {"host": "...", "user": "...", "key_path": "...", "port": 22},
// pure ASCII, without a final line break. An absent text member is written as null.
QByteArray config_to_json_text(const ConnectionConfig& config);

// Parses the whole text as exactly one JSON value of any kind (a bare scalar too); no value when
// the text is anything else (empty, broken, or followed by more text).
std::optional<QJsonValue> parse_json_value(const QByteArray& text);

// null, false, 0, "", [] and {} stand for "no configuration yet".
bool is_empty_json_value(const QJsonValue& value);

// Members of a non-empty value. Anything but an object gives a record with nothing in it; in an
// object, a number where text belongs is taken in its JSON text form, and a port given as a
// string of decimal digits is converted.
ConnectionConfig config_from_json_value(const QJsonValue& value);

// The configuration stored at path, or no value when there is none to use: the file is missing,
// unreadable, not one JSON value (after a leading UTF-8 byte order mark), or an empty value.
// Failures are not reported: the setup dialog takes over.
std::optional<ConnectionConfig> read_config_file(const QString& path);

// Creates or truncates path and writes the configuration in its exact form. On failure returns
// false and, when error is given, the system's reason.
bool write_config_file(const QString& path, const ConnectionConfig& config,
                       QString* error = nullptr);
