// Locale-independent decimal number reading with "." as the decimal separator.
// Pure functions, safe on any thread.
#pragma once

#include <string>

// Leading blanks, optional sign, digits, optional "." and digits, optional exponent.
// Never fails: the empty text gives 0, malformed text the value of its longest valid
// prefix (0 when there is none).
double PointStrToFloat(const std::string& text);
