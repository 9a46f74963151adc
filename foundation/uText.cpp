/*
 * Trims, recases, compares and picks byte strings without consulting the locale; each result is a
 * new string.
 */
#include "uText.h"

std::string Trim(const std::string& text)
{
    size_t first = 0;
    size_t last = text.size();
    // Without the cast, bytes from 128 up could be negative where char is signed and pass for
    // blanks. A text of blanks only ends with first equal to last and gives "".
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
        --last;
    return text.substr(first, last - first);
}

std::string LowerCase(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::string UpperCase(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

bool StartsText(const std::string& prefix, const std::string& text)
{
    // The length test comes first, so a text shorter than the prefix fails before anything is
    // copied.
    return text.size() >= prefix.size() && UpperCase(text.substr(0, prefix.size())) == UpperCase(prefix);
}

std::string ChooseStr(bool condition, const std::string& whenTrue, const std::string& whenFalse)
{
    return condition ? whenTrue : whenFalse;
}
