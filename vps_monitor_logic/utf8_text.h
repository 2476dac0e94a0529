#pragma once

#include <QByteArray>
#include <QString>

// Decodes UTF-8, dropping every byte that is not part of a valid sequence (a truncated sequence,
// a stray continuation byte, an overlong form, a surrogate or a code point above U+10FFFF);
// the valid text around such bytes is kept.
QString decode_utf8_dropping_invalid(const QByteArray& bytes);
