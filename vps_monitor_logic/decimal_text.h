#pragma once

#include <QString>

// The value in fixed notation with the given number of decimals, rounded as printf's "%.*f"
// rounds: from the exact binary value, a tie to the even digit (12.25 gives "12.2", 0.125 with
// two decimals "0.12"), where QString::number rounds ties up. Always a point, whatever the
// locale.
QString fixed_decimals(double value, int decimals);
