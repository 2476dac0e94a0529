// Long runs of digits, of white space, of markers and of separators in the probe's output.

#include "large_inputs.h"

namespace {

// Frames a body as one section: its marker line, the body, then a line end.
QByteArray section(const char* name, const QByteArray& body) {
    return QByteArray("[[") + name + "]]\n" + body + "\n";
}

} // namespace

QList<QByteArray> large_inputs() {
    constexpr qsizetype BIG = 1 << 20;
    const QByteArray digits(BIG, '7');
    const QByteArray spaces(BIG, ' ');
    // The repeat counts divide by the unit's length, so the last three inputs are 1,048,576 bytes
    // each: "\n[[MEM]]" is 8 bytes, taken 131,072 times. The last repeats the first half of a
    // four-byte UTF-8 character, so none is ever complete.
    return {
        section("CPU", digits + " i" + digits + " wa"),
        section("CPU", QByteArray(BIG, ',') + " id"),
        section("CPU", "1" + spaces + "x id"),
        section("MEM", "MemTotal:" + spaces + "MemTotal:" + digits),
        section("STATIC", "k\n" + QByteArray(BIG, '"') + "\n1"),
        section("NET", "eth0:" + QByteArray(BIG, ':')),
        section("PROCESSES", spaces + "a b c d e f g h i j k" + spaces),
        section("DOCKER", QByteArray(BIG, '|')),
        QByteArray("[[").repeated(BIG / 2),
        QByteArray("\n[[MEM]]").repeated(BIG / 8),
        QByteArray("\xf0\x9f", 2).repeated(BIG / 2),
    };
}
