/*
 * Appends to and reads an owning list, shifting the checked 1-based index to the vector's 0-based
 * one.
 */
#include "uWebClient_Header.h"

#include <stdexcept>
#include <string>

void TWebClient_Header::Add(std::unique_ptr<TOneHeader> header)
{
    items_.push_back(std::move(header));
}

TOneHeader* TWebClient_Header::Items(int index) const
{
    if (index < 1 || index > Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    return items_[size_t(index - 1)].get();
}

TOneHeader* TWebClient_Header::Last() const
{
    // An empty list asks for index 0, which Items rejects.
    return Items(Count());
}
