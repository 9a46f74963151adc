// Small text routines on byte strings (Windows-1252): ASCII-only case changes,
// trimming and choosing. Pure functions, safe on any thread.
#pragma once

#include <string>

// Removes leading and trailing blanks and control characters (bytes up to 32).
std::string Trim(const std::string& text);

// Changes the case of the ASCII letters only.
std::string LowerCase(const std::string& text);
std::string UpperCase(const std::string& text);

// Whether text begins with prefix, the ASCII letters compared in any case.
bool StartsText(const std::string& prefix, const std::string& text);

// whenTrue if condition holds, else whenFalse.
std::string ChooseStr(bool condition, const std::string& whenTrue, const std::string& whenFalse);
