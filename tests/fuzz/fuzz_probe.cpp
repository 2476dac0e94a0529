// Fuzz entry over everything that reads a server's probe output: the UTF-8 decoding of the
// channel's bytes, the framing of every section and the whole parse, twice in a row so that the
// network-rate state of one poll feeds the next.

#include "probe_script.h"
#include "probe_sections.h"
#include "stats_parser.h"
#include "utf8_text.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString output = decode_utf8_dropping_invalid(bytes);
    for (const QStringView name : probe::section::ALL)
        probe::get_blob(output, name);
    const ParsedPoll first = parse_probe_output(output, NetRateState{}, 1000.0);
    const ParsedPoll second = parse_probe_output(output, first.state, 1002.5);
    second.snapshot.to_json();
    return 0;
}
