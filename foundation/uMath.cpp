/*
 * Finds by hand the longest prefix that forms a decimal number, then passes just that range to
 * std::from_chars, which ignores the locale.
 */
#include "uMath.h"

#include "Convert.h"

#include <charconv>

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

double PointStrToFloat(const std::string& text)
{
    bool negative;
    size_t i = SkipBlanksAndSign(text, negative);
    // The sign is kept apart because from_chars takes no leading "+".
    const size_t start = i;
    size_t digits = 0;
    while (i < text.size() && IsDigit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return 0;
    // The exponent counts only when it has a digit: "12e+" ends after 12, "12e+1x" after the 1.
    size_t end = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        if (j < text.size() && IsDigit(text[j])) {
            while (j < text.size() && IsDigit(text[j]))
                ++j;
            end = j;
        }
    }
    double value = 0;
    std::from_chars(text.data() + start, text.data() + end, value);
    return negative ? -value : value;
}
