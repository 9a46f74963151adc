// An ordered list of name/value pairs that owns them, counted from 1. Duplicates are
// kept; there is no lookup by name. Used by one thread at a time.
#pragma once

#include "uOneHeader.h"

#include <memory>
#include <vector>

class TWebClient_Header {
public:
    // Appends the pair; the list takes ownership.
    void Add(std::unique_ptr<TOneHeader> header);
    int Count() const { return int(items_.size()); }
    // 1-based; an index outside 1..Count() raises std::out_of_range.
    TOneHeader* Items(int index) const;
    // The pair appended last; raises std::out_of_range on an empty list.
    TOneHeader* Last() const;
    void Clear() { items_.clear(); }

private:
    std::vector<std::unique_ptr<TOneHeader>> items_;
};
