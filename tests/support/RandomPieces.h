// Bytes cut into pieces of random length, as a socket may deliver them: for the tests and
// the fuzz targets that feed a parser whole and in pieces and compare the two. Header
// only (the fuzz targets include it without the test support library); any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The data cut into pieces of 1 to maxPiece bytes; the same seed gives the same cuts.
inline std::vector<std::string> RandomPieces(std::string_view data, size_t maxPiece, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<size_t> length(1, maxPiece);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min(length(random), data.size() - at);
        pieces.emplace_back(data.substr(at, n));
        at += n;
    }
    return pieces;
}
