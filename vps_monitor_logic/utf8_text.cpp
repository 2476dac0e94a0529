#include "utf8_text.h"

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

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

} // namespace

QString decode_utf8_dropping_invalid(const QByteArray& bytes) {
    // Bytes inside an invalid sequence after its first byte are continuation bytes, which never
    // start a valid sequence, so dropping one byte at a time gives the same text as dropping
    // each maximal invalid part at once.
    QByteArray valid;
    valid.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const int length = valid_sequence_length(s + i, n - i);
        if (length == 0) {
            ++i;
            continue;
        }
        valid.append(bytes.constData() + i, length);
        i += length;
    }
    return QString::fromUtf8(valid);
}
