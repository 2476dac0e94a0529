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

// Text from decode_utf8_exact as a person reads it, in a form where no name can pass for
// another: every character that would not show, or would move or hide what is around it, shows
// as a visible escape, and the escapes' own lead characters are escaped when they stand for
// themselves. Only for showing: operations take the exact text.
// - A byte that was not valid UTF-8 shows as its Latin-1 character (what such names most often
//   are) when that is a visible one, otherwise as "\xNN" (two lower-case hex digits).
// - Tab, line feed and carriage return show as "\t", "\n" and "\r"; the other C0 controls and
//   DEL as "\xNN" too: the byte's escape, as a character below 0x80 is its byte.
// - C1 controls (U+0080..U+009F), line and paragraph separators (U+2028, U+2029) and format
//   characters (category Cf: the direction controls such as U+202E, zero-width ones such as
//   U+200B, U+FEFF, the soft hyphen) show as "<U+XXXX>", at least four upper-case hex digits.
// - A backslash shows as "\\", and a "<" that begins "<U+" as "\<", so that a name holding the
//   text of an escape never reads like one holding the character.
QString readable_text(const QString& exact);
// The longest name that a question or the status line shows whole.
constexpr qsizetype SHORT_NAME_LENGTH = 64;
// readable_text cut in its middle to at most `limit` characters, the cut marked by "…", for the
// texts that hold a name in a sentence (questions, the status line). Escapes and characters
// outside the BMP are kept whole, so the result may be a few characters shorter.
QString readable_text_elided(const QString& exact, qsizetype limit = SHORT_NAME_LENGTH);
// Text from the server that is not a name (a table cell, a service's description): controls and
// invisible characters escaped as readable_text does, but backslashes and "<" as themselves, as
// such text uses them in its own way (a systemd unit's "\x2d").
QString visible_text(const QString& text);
// A name for a local copy of the entry: each control or invisible character that readable_text
// shows as an escape, and "/", becomes "_" (a backslash stays); a byte that was not valid UTF-8
// becomes its Latin-1 character when that is a visible one, otherwise "_". Plain names stay as they
// are.
QString local_file_name(const QString& exact);
