// Gzip bodies joined from pieces compressed apart, and which requests accept gzip.
#include "TestSupport.h"
#include "uGzip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A journal-like text: many short lines that repeat with small differences.
std::string Lines(int count, int seed)
{
    // The text depends only on count and seed, so a failure can be repeated. With seed 5 the first
    // two lines are "ap5|0|5" and "ap12|1|6".
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "ap" + std::to_string((i * 7 + seed) % 20) + "|" + std::to_string(i % 13) + "|"
                + std::to_string(seed + i) + "\r\n";
    return text;
}

TEST(Gzip, PiecesCompressedApartJoinIntoOneBodyOfTheirTexts)
{
    const std::string big = Lines(3000, 5);
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> pieces; // each inner list is compressed as one piece
    } cases[] = {
        {"one text", {{"data\r\n"}}},
        {"an empty piece", {{""}}},
        {"no piece at all", {}},
        {"texts of one piece", {{"data\r\n", Lines(10, 1), Lines(10, 2)}}},
        {"pieces apart", {{"data\r\n"}, {Lines(100, 3)}, {""}, {big}, {Lines(5, 9)}}},
        {"bytes of every value", {{std::string("\0\x01\xff\x80", 4)}, {std::string(70000, '\xfe')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A body is the header, then the pieces, then the trailer. With no pieces the header and
        // trailer alone must still unpack to an empty text.
        std::string body(TGzipSum::Header());
        std::string expected;
        TGzipSum sum;
        for (const auto& texts : c.pieces) {
            // The views point into the strings of the case table, which outlive the call.
            std::vector<std::string_view> views(texts.begin(), texts.end());
            const TDeflated piece = Deflated(views, GzipLevels::OneAnswer);
            // The sum must receive the pieces in the order their bytes are appended, because a
            // gzip trailer holds the CRC and length of the whole joined text.
            sum.Add(piece);
            body += piece.Bytes;
            for (const auto& text : texts)
                expected += text;
        }
        body += sum.Trailer();
        EXPECT_EQ(Gunzipped(body), expected);
    }
    // Compressed once at the shared level, a journal's text shrinks as the lines repeat.
    EXPECT_LT(Deflated(big, GzipLevels::Shared).Bytes.size(), big.size() / 3);
    // The one-call form must give a complete body that unpacks without a separate header or
    // trailer.
    EXPECT_EQ(Gunzipped(Gzipped(big, GzipLevels::Shared)), big);
}

TEST(Gzip, StoredTextsJoinWithCompressedPieces)
{
    // Stored texts are framed in blocks of at most 65535 bytes; the text itself is sent as it is.
    const std::vector<std::string> texts = {"data\r\n", Lines(20, 4), std::string(150000, 'z'), "", "tc\r\n"};
    std::string body(TGzipSum::Header());
    std::string expected;
    TGzipSum sum;
    for (size_t i = 0; i < texts.size(); ++i) {
        expected += texts[i];
        // Odd entries are compressed and even ones stored, so the two kinds alternate within one
        // body. The empty text at index 3 takes the compressed path.
        if (i % 2 == 1) {
            const TDeflated piece = Deflated(texts[i], GzipLevels::Shared);
            sum.Add(piece);
            body += piece.Bytes;
            continue;
        }
        const TStored stored = Stored(texts[i]);
        // The block count is the length divided by the block limit, rounded up: 150000 bytes need
        // three blocks, 6 bytes need one.
        EXPECT_EQ(stored.Headers.size(),
                  (texts[i].size() + TStored::MaxStoredBytes - 1) / TStored::MaxStoredBytes);
        // Checksum and length cover the text alone; the block headers are framing and don't count.
        sum.Add(stored.Crc, stored.Length);
        // Each header goes directly before its slice. For 150000 bytes the slices are 65535, 65535
        // and 18930, as substr shortens the last one.
        for (size_t block = 0; block < stored.Headers.size(); ++block)
            body +=
                stored.Headers[block] + texts[i].substr(block * TStored::MaxStoredBytes, TStored::MaxStoredBytes);
    }
    body += sum.Trailer();
    EXPECT_EQ(Gunzipped(body), expected);
}

TEST(Gzip, AcceptEncodingValues)
{
    // Names match whole and in any letter case, so "gzipx" and "notgzip" fail, while "x-gzip" and
    // "*" count as gzip. A q of zero refuses however it is written, as in "q=0.000", and blanks
    // around the semicolon don't matter.
    const struct {
        const char* value;
        bool accepts;
    } cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"*", true},
        {"gzip, deflate, br", true},
        {"deflate, gzip;q=0.5", true},
        {"br ; q=1, gzip ; q=1.0", true},
        {"", false},
        {"deflate", false},
        {"br, identity", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0, *;q=0", false},
        {"gzipx", false},
        {"notgzip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(AcceptsGzip(c.value), c.accepts);
    }
}

} // namespace
