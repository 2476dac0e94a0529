#include "utf8_text.h"

#include <QList>
#include <QStringView>
#include <algorithm>

namespace {

constexpr char16_t ESCAPE_BASE = 0xDC00;
constexpr char16_t FIRST_ESCAPE = 0xDC80; // bytes below 0x80 are always valid on their own
constexpr char16_t LAST_ESCAPE = 0xDCFF;
constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the valid sequence that starts at bytes[i], or 0 when no valid sequence starts there.
int valid_sequence_length(const unsigned char* s, qsizetype left) {
    const unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    int length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            second_min = 0xA0; // overlong
        else if (c == 0xED)
            second_max = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            second_min = 0x90; // overlong
        else if (c == 0xF4)
            second_max = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (left < length || s[1] < second_min || s[1] > second_max)
        return 0;
    for (int k = 2; k < length; ++k) {
        if (!is_continuation(s[k]))
            return 0;
    }
    return length;
}

char32_t code_point(const unsigned char* s, int length) {
    switch (length) {
    case 1:
        return s[0];
    case 2:
        return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3:
        return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
        return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
               (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    }
}

void append_utf8(QByteArray& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool is_escape(char16_t unit) {
    return unit >= FIRST_ESCAPE && unit <= LAST_ESCAPE;
}

// What a character becomes: its readable form in a name, in other text, or in a local name.
enum class Showing { Name, Text, LocalName };

// Whether the code point shows as "<U+XXXX>": it would not show, or would move or hide what is
// around it.
bool is_hidden(char32_t c) {
    if (c >= 0x80 && c <= 0x9F)
        return true;
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Format || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

void append_byte_escape(QString& out, unsigned byte) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += QLatin1String("\\x");
    out += QLatin1Char(HEX[byte >> 4]);
    out += QLatin1Char(HEX[byte & 0xF]);
}

void append_code_point(QString& out, char32_t c) {
    if (QChar::requiresSurrogates(c)) {
        out += QChar(QChar::highSurrogate(c));
        out += QChar(QChar::lowSurrogate(c));
    } else {
        out += QChar(char16_t(c));
    }
}

// Appends how the character (or escaped byte) at exact[i] shows, and moves i past it.
void append_shown(QString& out, const QString& exact, qsizetype& i, Showing showing) {
    const QChar unit = exact[i++];
    if (is_escape(unit.unicode())) {
        const auto byte = static_cast<unsigned char>(unit.unicode() - ESCAPE_BASE);
        const QChar latin1 = QChar::fromLatin1(char(byte));
        // A space (the no-break one) or an invisible character would hide the byte.
        if (latin1.isPrint() && !latin1.isSpace())
            out += latin1;
        else if (showing == Showing::LocalName)
            out += QLatin1Char('_');
        else
            append_byte_escape(out, byte);
        return;
    }
    char32_t c = unit.unicode();
    if (unit.isHighSurrogate() && i < exact.size() && exact[i].isLowSurrogate())
        c = QChar::surrogateToUcs4(unit, exact[i++]);
    else if (unit.isSurrogate())
        c = REPLACEMENT;

    const bool control = c < 0x20 || c == 0x7F;
    if (showing == Showing::LocalName) {
        append_code_point(out, control || is_hidden(c) || c == U'/' ? U'_' : c);
        return;
    }
    if (control) {
        if (c == U'\t')
            out += QLatin1String("\\t");
        else if (c == U'\n')
            out += QLatin1String("\\n");
        else if (c == U'\r')
            out += QLatin1String("\\r");
        else
            append_byte_escape(out, unsigned(c));
    } else if (is_hidden(c)) {
        out += QLatin1String("<U+") +
               QString::number(quint32(c), 16).toUpper().rightJustified(4, QLatin1Char('0')) +
               QLatin1Char('>');
    } else if (showing == Showing::Name && c == U'\\') {
        out += QLatin1String("\\\\");
    } else if (showing == Showing::Name && c == U'<' &&
               QStringView(exact).mid(i).startsWith(u"U+")) {
        out += QLatin1String("\\<");
    } else {
        append_code_point(out, c);
    }
}

QString shown_text(const QString& text, Showing showing) {
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size();)
        append_shown(shown, text, i, showing);
    return shown;
}

} // namespace

QString decode_utf8_dropping_invalid(const QByteArray& bytes) {
    // Bytes inside an invalid sequence after its first byte are continuation bytes, which never
    // start a valid sequence, so dropping one byte at a time gives the same text as dropping
    // each maximal invalid part at once. Valid runs are copied whole, and text that is valid
    // throughout (nearly every command's output) is decoded as it is.
    QByteArray valid;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype run = 0; // where the valid run being scanned starts
    qsizetype i = 0;
    while (i < n) {
        const int length = valid_sequence_length(s + i, n - i);
        if (length > 0) {
            i += length;
            continue;
        }
        if (valid.isNull())
            valid.reserve(n);
        valid.append(bytes.constData() + run, i - run);
        run = ++i;
    }
    if (run == 0)
        return QString::fromUtf8(bytes);
    valid.append(bytes.constData() + run, n - run);
    return QString::fromUtf8(valid);
}

QString decode_utf8_exact(const QByteArray& bytes) {
    QString text;
    text.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const int length = valid_sequence_length(s + i, n - i);
        if (length == 0) {
            text += QChar(char16_t(ESCAPE_BASE + s[i]));
            ++i;
            continue;
        }
        const char32_t c = code_point(s + i, length);
        if (c >= 0x10000) {
            text += QChar(QChar::highSurrogate(c));
            text += QChar(QChar::lowSurrogate(c));
        } else {
            text += QChar(char16_t(c));
        }
        i += length;
    }
    return text;
}

QByteArray encode_utf8_exact(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < n && text[i + 1].isLowSurrogate()) {
            append_utf8(bytes, QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else if (is_escape(unit)) {
            bytes += char(unit - ESCAPE_BASE);
        } else if (QChar::isSurrogate(unit)) {
            append_utf8(bytes, REPLACEMENT);
        } else {
            append_utf8(bytes, unit);
        }
    }
    return bytes;
}

QString readable_text(const QString& exact) {
    return shown_text(exact, Showing::Name);
}

QString readable_text_elided(const QString& exact, qsizetype limit) {
    QString shown;
    shown.reserve(exact.size());
    QList<qsizetype> ends; // where the shown form of each character ends
    for (qsizetype i = 0; i < exact.size();) {
        append_shown(shown, exact, i, Showing::Name);
        ends.append(shown.size());
    }
    if (shown.size() <= limit)
        return shown;
    const qsizetype room = std::max<qsizetype>(limit - 1, 0); // "…" takes one
    const qsizetype head_room = (room + 1) / 2;
    const qsizetype tail_room = room - head_room;
    qsizetype head = 0; // characters kept at the start
    while (head < ends.size() && ends[head] <= head_room)
        ++head;
    const qsizetype head_end = head > 0 ? ends[head - 1] : 0;
    qsizetype tail_start = shown.size();
    for (qsizetype k = ends.size() - 1; k >= head; --k) {
        const qsizetype start = k > 0 ? ends[k - 1] : 0;
        if (shown.size() - start > tail_room)
            break;
        tail_start = start;
    }
    return shown.left(head_end) + QChar(u'\u2026') + shown.mid(tail_start);
}

QString visible_text(const QString& text) {
    return shown_text(text, Showing::Text);
}

QString local_file_name(const QString& exact) {
    return shown_text(exact, Showing::LocalName);
}
