#pragma once

#include <QByteArray>
#include <QString>

// Decodes UTF-8, dropping every byte that is not part of a valid sequence (a truncated sequence,
// a stray continuation byte, an overlong form, a surrogate or a code point above U+10FFFF);
// the valid text around such bytes is kept.
QString decode_utf8_dropping_invalid(const QByteArray& bytes);

// Names on the server are bytes, and not every server writes them in UTF-8. These two keep them
// exact: valid UTF-8 decodes as usual, and each byte outside a valid sequence becomes the lone
// surrogate U+DC00 + byte. Valid UTF-8 never gives a lone surrogate, so encode_utf8_exact gives
// back exactly the bytes that decode_utf8_exact was given, and text joined from decoded parts
// (a folder, "/", a name) encodes to the parts' bytes joined.
QString decode_utf8_exact(const QByteArray& bytes);
// UTF-8 of the text, with each lone surrogate U+DC80..U+DCFF written as its byte. Any other
// lone surrogate, which no decoding gives, is written as U+FFFD.
QByteArray encode_utf8_exact(const QString& text);

// Text from decode_utf8_exact as a person reads it: each byte that was not valid UTF-8 shows as
// its Latin-1 character (what such names most often are) when that is a visible one, otherwise
// as "\xNN". Only for showing: operations take the exact text.
QString readable_text(const QString& exact);
