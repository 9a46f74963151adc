// Strict decimal integer conversion and its error, as the run-time library of the
// design provides them. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// Raised when a text is not a valid number.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when a file cannot be created, opened, read or written.
class EInOutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The most bytes of a value (a setting's, a peer's) that a message quotes.
constexpr size_t MaxQuotedValueBytes = 64;

// The value as a message quotes it: whole up to MaxQuotedValueBytes, else its first
// MaxQuotedValueBytes bytes followed by "..." (so a huge value never fills a log).
std::string QuotableValue(const std::string& value);

// Where a number's digits begin: after leading blanks and an optional "+" or "-";
// negative tells which sign was there.
size_t SkipBlanksAndSign(const std::string& text, bool& negative);

// Optional leading blanks, an optional sign, decimal digits, 32-bit signed range;
// anything else raises EConvertError ("'12x' is not a valid integer value", the text
// as QuotableValue gives it).
int32_t StrToInt(const std::string& text);
