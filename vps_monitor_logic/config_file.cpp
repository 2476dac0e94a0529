/*
 * Turns the connection settings into one line of ASCII JSON and reads them back, tolerating files
 * edited by hand. Writing builds the text piece by piece, so member order and spacing are fixed.
 * Reading goes from raw bytes to a single JSON value, then to a test for empty values, and only
 * then to the members, each converted on its own so that one odd member does not spoil the others.
 * A file that gives no value at all is thus kept apart from one that gives a record with absent
 * members.
 */
#include "config_file.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <climits>
#include <cmath>

namespace {

void append_json_string(QByteArray& out, const QString& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    // UTF-16 code units, so a character above U+FFFF comes out as its surrogate pair.
    for (const QChar unit : text) {
        const char16_t c = unit.unicode();
        switch (c) {
        case u'\\':
            out += "\\\\";
            break;
        case u'"':
            out += "\\\"";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                out += "\\u";
                // Four bits at a time from the top, always four digits as JSON demands: 0x1F gives
                // 001f.
                out += HEX[(c >> 12) & 0xF];
                out += HEX[(c >> 8) & 0xF];
                out += HEX[(c >> 4) & 0xF];
                out += HEX[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Absent and empty stay distinct: an absent value is written as null, which text_member() reads
// back as absent, while an empty string is written as "".
void append_member(QByteArray& out, const char* key, const std::optional<QString>& value) {
    append_json_string(out, QString::fromLatin1(key));
    out += ": ";
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
}

// A text member: strings as they are, numbers as their JSON text, other shapes absent.
std::optional<QString> text_member(const QJsonObject& object, QLatin1String key) {
    const QJsonValue value = object.value(key);
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        // QJsonDocument writes only arrays and objects, so the number goes into an array and the
        // brackets are cut off again: 42 becomes [42], then 42.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
    }
    return std::nullopt;
}

// Missing means the standard SSH port; a shape the monitor cannot use becomes 0, which no
// connection attempt gets through.
int port_member(const QJsonObject& object) {
    const QJsonValue value = object.value(QLatin1String("port"));
    // Only a missing member counts as undefined. An explicit null is a value of another shape and
    // ends in the 0 at the bottom.
    if (value.isUndefined())
        return 22;
    if (value.isDouble()) {
        const double number = value.toDouble();
        // The range is tested before the cast, since converting a double outside int's range is
        // undefined. 22.0 gives 22, 22.5 gives 0.
        if (std::trunc(number) == number && number >= INT_MIN && number <= INT_MAX)
            return static_cast<int>(number);
        return 0;
    }
    if (value.isString()) {
        const QString digits = value.toString();
        if (digits.isEmpty())
            return 0;
        // toInt() alone would also take a sign or surrounding spaces; here "+22" and " 22" give 0.
        for (const QChar c : digits) {
            if (c < u'0' || c > u'9')
                return 0;
        }
        // Digits alone can still overflow int: "99999999999" fails here and gives 0.
        bool ok = false;
        const int port = digits.toInt(&ok, 10);
        return ok ? port : 0;
    }
    return 0;
}

} // namespace

QByteArray config_to_json_text(const ConnectionConfig& config) {
    QByteArray out = "{";
    append_member(out, "host", config.host);
    out += ", ";
    append_member(out, "user", config.user);
    out += ", ";
    append_member(out, "key_path", config.key_path);
    out += ", \"port\": ";
    out += QByteArray::number(config.port);
    out += '}';
    return out;
}

std::optional<QJsonValue> parse_json_value(const QByteArray& text) {
    // QJsonDocument takes only an array or an object at the top. Wrapped in brackets, one value
    // of any kind is an array of one element; "1,2" gives two elements, and "1],[2" leaves text
    // after the array, which the parser refuses.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray array = document.array();
    // Empty text arrives here as a valid array without elements, and is refused like "1,2".
    if (array.size() != 1)
        return std::nullopt;
    return array.first();
}

bool is_empty_json_value(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
        return true;
    case QJsonValue::Bool:
        return !value.toBool();
    case QJsonValue::Double:
        return value.toDouble() == 0.0;
    case QJsonValue::String:
        return value.toString().isEmpty();
    case QJsonValue::Array:
        return value.toArray().isEmpty();
    case QJsonValue::Object:
        return value.toObject().isEmpty();
    case QJsonValue::Undefined:
        return true;
    }
    return true;
}

ConnectionConfig config_from_json_value(const QJsonValue& value) {
    ConnectionConfig config;
    // The record returned here has its three texts absent and the port at its default of 22.
    if (!value.isObject())
        return config;
    const QJsonObject object = value.toObject();
    config.host = text_member(object, QLatin1String("host"));
    config.user = text_member(object, QLatin1String("user"));
    config.key_path = text_member(object, QLatin1String("key_path"));
    config.port = port_member(object);
    return config;
}

std::optional<ConnectionConfig> read_config_file(const QString& path) {
    if (!QFileInfo::exists(path))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray text = file.readAll();
    // readAll() returns whatever it got before an error, so without this check a partly read file
    // would be parsed as if whole.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // Some editors begin a UTF-8 file with a byte order mark, which is no part of the JSON text.
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    const std::optional<QJsonValue> value = parse_json_value(text);
    if (!value || is_empty_json_value(*value))
        return std::nullopt;
    return config_from_json_value(*value);
}

bool write_config_file(const QString& path, const ConnectionConfig& config, QString* error) {
    QFile file(path);
    const QByteArray text = config_to_json_text(config);
    // Each step runs only if the one before succeeded. QFile buffers writes, so a full disk may
    // show up only at flush(), which therefore counts towards success.
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         file.write(text) == text.size() && file.flush();
    // On success the caller's string is left untouched.
    if (!written && error)
        *error = file.errorString();
    return written;
}
