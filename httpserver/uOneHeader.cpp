/*
 * Copies both strings into a heap-allocated pair that the caller owns.
 */
#include "uOneHeader.h"

std::unique_ptr<TOneHeader> NewOneHeader(const std::string& name, const std::string& value)
{
    auto header = std::make_unique<TOneHeader>();
    header->Name = name;
    header->Value = value;
    return header;
}
