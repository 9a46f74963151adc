/*
 * Parses signed 32-bit decimal text by accumulating in 64 bits and checking the range at the end.
 */
#include "Convert.h"

std::string QuotableValue(const std::string& value)
{
    if (value.size() <= MaxQuotedValueBytes)
        return value;
    return value.substr(0, MaxQuotedValueBytes) + "...";
}

size_t SkipBlanksAndSign(const std::string& text, bool& negative)
{
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return i;
}

int32_t StrToInt(const std::string& text)
{
    bool negative;
    size_t i = SkipBlanksAndSign(text, negative);
    const size_t firstDigit = i;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        // One past INT32_MAX is let through because the sign is applied later: "-2147483648"
        // reaches 2147483648 here and negates to INT32_MIN. Stopping above that keeps a long digit
        // run from overflowing the 64-bit value, and leaves i short of the end, so the check below
        // rejects it.
        if (value > int64_t(INT32_MAX) + 1)
            break;
    }
    if (negative)
        value = -value;
    if (i == firstDigit || i != text.size() || value < INT32_MIN || value > INT32_MAX)
        throw EConvertError("'" + QuotableValue(text) + "' is not a valid integer value");
    return int32_t(value);
}
