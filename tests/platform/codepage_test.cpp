#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Codepage, ConvertsAndReportsBytesWritten)
{
    char out[16];
    // "中" is E4 B8 AD in UTF-8 and D6 D0 in GBK.
    EXPECT_EQ(2, codepage_convert("UTF-8", "GBK", "\xE4\xB8\xAD", 3, out, sizeof out));
    EXPECT_EQ(0, memcmp(out, "\xD6\xD0", 2));
    EXPECT_EQ(3, codepage_convert("GBK", "UTF-8", "\xD6\xD0", 2, out, sizeof out));
    EXPECT_EQ(0, memcmp(out, "\xE4\xB8\xAD", 3));
    EXPECT_EQ(0, codepage_convert("UTF-8", "UTF-16LE", "", 0, out, sizeof out));
}

TEST(Codepage, RefusesWhatDoesNotFitOrIsInvalid)
{
    char out[16];
    EXPECT_EQ(4, codepage_convert("UTF-8", "UTF-16LE", "ab", 2, out, 4)); // exact fit
    EXPECT_EQ(-1, codepage_convert("UTF-8", "UTF-16LE", "ab", 2, out, 3));
    EXPECT_EQ(-1, codepage_convert("UTF-8", "UTF-16LE", "a\xFF", 2, out, sizeof out));
    EXPECT_EQ(-1, codepage_convert("UTF-8", "UTF-16LE", "a\xE4\xB8", 3, out, sizeof out)); // cut short
    // Unmappable: no '?' or other substitute.
    EXPECT_EQ(-1, codepage_convert("UTF-8", "ISO-8859-1", "\xE4\xB8\xAD", 3, out, sizeof out));
    EXPECT_EQ(-1, codepage_convert("UTF-8", "NO-SUCH-CHARSET", "a", 1, out, sizeof out));
    EXPECT_EQ(-1, codepage_convert(nullptr, "UTF-8", "a", 1, out, sizeof out));
}

TEST(Codepage, Known)
{
    EXPECT_EQ(1, codepage_known("UTF-8"));
    EXPECT_EQ(1, codepage_known("GBK"));
    EXPECT_EQ(1, codepage_known("gb18030"));
    EXPECT_EQ(0, codepage_known("NO-SUCH-CHARSET"));
    EXPECT_EQ(0, codepage_known(""));
    EXPECT_EQ(0, codepage_known(nullptr));
}

TEST(Codepage, ValidUtf8IsStrict)
{
    struct {
        std::string bytes;
        int valid;
    } cases[] = {
        {"", 1},
        {"plain ascii", 1},
        {"\xE4\xB8\xAD\xE6\x96\x87", 1},     // 中文
        {"\xF0\x9F\x98\x80", 1},             // U+1F600
        {"\xF4\x8F\xBF\xBF", 1},             // U+10FFFF
        {"\xEF\xBF\xBF", 1},                 // U+FFFF
        {"\xED\x9F\xBF", 1},                 // U+D7FF, just below the surrogates
        {std::string("a\0b", 3), 1},         // NUL is a character
        {"\x80", 0},                         // stray continuation
        {"\xC0\x80", 0},                     // overlong NUL
        {"\xC1\xBF", 0},                     // overlong
        {"\xE0\x9F\xBF", 0},                 // overlong three-byte
        {"\xF0\x8F\xBF\xBF", 0},             // overlong four-byte
        {"\xED\xA0\x80", 0},                 // U+D800
        {"\xED\xBF\xBF", 0},                 // U+DFFF
        {"\xF4\x90\x80\x80", 0},             // U+110000
        {"\xF5\x80\x80\x80", 0},
        {"\xFF", 0},
        {"\xE4\xB8", 0},                     // cut short at the end
        {"\xE4\x41\xAD", 0},                 // bad continuation
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(c.valid, codepage_valid_utf8(c.bytes.data(), c.bytes.size()));
    }
    // Only the given length counts.
    EXPECT_EQ(1, codepage_valid_utf8("ab\xFF", 2));
    EXPECT_EQ(0, codepage_valid_utf8("\xE4\xB8\xAD", 2));
}

} // namespace
