#include "decimal_text.h"

#include <array>
#include <charconv>

QString fixed_decimals(double value, int decimals) {
    // std::to_chars rounds as printf does in the C locale; printf itself would follow the
    // process's locale, which Qt sets from the environment, and could write a comma.
    // 309 digits of the largest double, a sign, a point and the decimals fit.
    std::array<char, 384> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return QString::number(value, 'f', decimals); // only for more decimals than ever asked
    return QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
}
