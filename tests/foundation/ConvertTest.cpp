/*
 * Checks how text becomes numbers, with a strict and a lenient way side by side. StrToInt takes
 * the text as a whole and throws EConvertError when it is malformed or outside 32 bits, while
 * PointStrToFloat reads the number at the front and gives 0 when there is none. TruncatedDecimal
 * drops the fraction and clamps to the range of its integer type instead of failing. The last test
 * covers the small text helpers.
 */
#include "Convert.h"
#include "uMath.h"
#include "uText.h"

#include <gtest/gtest.h>

#include <optional>

TEST(StrToInt, AcceptsOnlyStrictDecimalIntegers)
{
    const struct {
        const char* text;
        // An empty optional means that the call must throw. Leading spaces are accepted, but a
        // leading tab or a trailing space is not.
        std::optional<int32_t> value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"-7", -7},
        {"+5", 5},
        {"  12", 12},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"12x", std::nullopt},
        {"12 ", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"\t3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value)
            EXPECT_EQ(StrToInt(c.text), *c.value);
        else
            EXPECT_THROW(StrToInt(c.text), EConvertError);
    }
}

TEST(StrToInt, ErrorNamesTheText)
{
    try {
        StrToInt("12x");
        // Reached only when nothing was thrown, which would otherwise let the test pass unnoticed.
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'12x' is not a valid integer value");
    }
    // A long text is quoted by its first 64 bytes, then "...".
    for (const size_t size : {size_t(64), size_t(65), size_t(10) * 1024 * 1024}) {
        SCOPED_TRACE(size);
        // Every size is all digits but far too large for 32 bits, so an overflow must give the
        // same message as malformed text. At 64 bytes the text is quoted whole, at 65 it is cut
        // and gets "...".
        const std::string text(size, '7');
        try {
            StrToInt(text);
            FAIL();
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.what(),
                      "'" + std::string(64, '7') + (size > 64 ? "..." : "") + "' is not a valid integer value");
        }
    }
}

TEST(PointStrToFloat, ReadsDecimalNumbersWithAPoint)
{
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"", 0},       {"80.9", 80.9},   {"81.7", 81.7}, {"  -3.5", -3.5}, {"+2", 2},
        {"1e3", 1000}, {"2.5E-1", 0.25}, {"200", 200},   {"abc", 0},       {"12x", 12},
        {"1,5", 1},    {".5", 0.5},      {"-", 0},       {"1e", 1},
    };
    // Reading stops at the first character that doesn't fit: "1,5" gives 1, and "1e" gives 1
    // because the exponent has no digits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(PointStrToFloat(c.text), c.value);
    }
}

TEST(PointStrToFloat, TruncatedDecimalIsHeldToTheIntegersRange)
{
    // The edges of both widths: a value just inside stays, one at or beyond the edge clamps.
    const struct {
        const char* text;
        int64_t value;
    } wide[] = {
        {"12.9", 12},
        {"-12.9", -12},
        {"9.3e18", INT64_MAX},
        {"-9.3e18", INT64_MIN},
        {"-9223372036854775808", INT64_MIN},
        {"1e300", INT64_MAX},
        {"-1e300", INT64_MIN},
        {"x", 0},
    };
    // Truncation goes towards zero, so "-12.9" gives -12, not -13. 9.3e18 lies just above the
    // 64-bit maximum of about 9.22e18 and clamps.
    for (const auto& c : wide) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TruncatedDecimal<int64_t>(c.text), c.value);
    }
    const struct {
        const char* text;
        int32_t value;
    } narrow[] = {
        {"2147483647.5", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648.9", INT32_MIN},
        {"-2147483647.9", -2147483647},
    };
    // "-2147483647.9" must stay one above INT32_MIN, which rounding down would miss.
    for (const auto& c : narrow) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TruncatedDecimal<int32_t>(c.text), c.value);
    }
}

TEST(Text, TrimAndAsciiCase)
{
    // Only the ends are trimmed; the blank between the words stays.
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(LowerCase("AbC\xC4"), "abc\xC4"); // only A-Z change
    EXPECT_EQ(UpperCase("aBc\xE4"), "ABC\xE4");
    EXPECT_EQ(ChooseStr(true, "a", "b"), "a");
    EXPECT_EQ(ChooseStr(false, "a", "b"), "b");
}
