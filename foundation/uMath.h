// Locale-independent decimal number reading with "." as the decimal separator.
// Pure functions, safe on any thread.
#pragma once

#include <limits>
#include <string>

// Leading blanks, optional sign, digits, optional "." and digits, optional exponent.
// Never fails: the empty text gives 0, malformed text the value of its longest valid
// prefix (0 when there is none).
double PointStrToFloat(const std::string& text);

// A decimal as an integer: read with PointStrToFloat, truncated toward zero and held to
// Int's range ("80.9" gives 80, "1e12" as an int32_t its largest value, letters 0), so
// that no text makes the conversion overflow.
template <typename Int>
Int TruncatedDecimal(const std::string& text)
{
    const double x = PointStrToFloat(text);
    constexpr double upper = -double(std::numeric_limits<Int>::min()); // 2^31 or 2^63
    if (!(x == x))
        return 0;
    if (x >= upper)
        return std::numeric_limits<Int>::max();
    if (x <= -upper)
        return std::numeric_limits<Int>::min();
    return Int(x);
}
