/*
 * Checks the three text converters against one shared contract: a null source or destination
 * returns null, and a capacity of zero writes nothing. Otherwise the destination is returned
 * holding the converted units and a terminator. The capacity cases show that when the converted
 * text is exactly capacity units long, its last unit gives way to the terminator; when it is
 * longer, the result is empty rather than cut. Further tests cover multi-byte and surrogate-pair
 * text, invalid input that yields an empty string, embedded NULs and empty sources.
 */
#include "util/text_conv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Each conversion member seen through one signature: narrow or wide source
// given as bytes, result read back as a vector of units up to and including
// the first terminator (or the whole buffer when there is none).
enum class Member { Ansi, Utf8, ToAnsi };

// Gives the names used both in each SCOPED_TRACE and as the suffix of every instantiated test
// name.
const char *member_name(Member m)
{
    switch (m) {
    case Member::Ansi: return "ansi_to_unicode";
    case Member::Utf8: return "ansi_utf8_to_unicode";
    default: return "unicode_to_ansi_gpk";
    }
}

struct FitCase {
    int capacity;
    size_t expect_len; // units before the terminator
};

class ConversionFit : public ::testing::TestWithParam<Member> {};

// Five units of ASCII text against capacities around the boundary.
TEST_P(ConversionFit, AsciiFitsExactlyOrNot)
{
    // Worked through for five units: capacity 6 holds the text plus terminator, and capacity 5
    // equals the length, so the terminator takes the fifth slot and four units remain. Capacities
    // 4 and 1 are too small and give an empty string.
    const FitCase cases[] = {{256, 5}, {6, 5}, {5, 4}, {4, 0}, {1, 0}};
    for (const FitCase &c : cases) {
        SCOPED_TRACE(std::string(member_name(GetParam())) + " capacity " + std::to_string(c.capacity));
        if (GetParam() == Member::ToAnsi) {
            // Filling with 'X' makes a missing terminator or a stray write visible when the buffer
            // is read back as a string.
            std::vector<char> dst(c.capacity, 'X');
            ASSERT_EQ(dst.data(), unicode_to_ansi_gpk(u"hello", 5, dst.data(), c.capacity));
            EXPECT_EQ(std::string("hello", c.expect_len), std::string(dst.data()));
        } else {
            std::vector<char16_t> dst(c.capacity, u'X');
            char16_t *r = GetParam() == Member::Ansi ? ansi_to_unicode("hello", 5, dst.data(), c.capacity)
                                                     : ansi_utf8_to_unicode("hello", 5, dst.data(), c.capacity);
            ASSERT_EQ(dst.data(), r);
            EXPECT_EQ(std::u16string(u"hello", c.expect_len), std::u16string(dst.data()));
        }
    }
}

TEST_P(ConversionFit, CapacityZeroLeavesDestinationUntouched)
{
    // Capacity 0 leaves no room even for a terminator, so the call returns the destination but
    // must not write a single unit.
    char16_t wide[4] = {u'X', u'X', u'X', u'X'};
    char narrow[4] = {'X', 'X', 'X', 'X'};
    switch (GetParam()) {
    case Member::Ansi: EXPECT_EQ(wide, ansi_to_unicode("ab", 2, wide, 0)); break;
    case Member::Utf8: EXPECT_EQ(wide, ansi_utf8_to_unicode("ab", 2, wide, 0)); break;
    case Member::ToAnsi: EXPECT_EQ(narrow, unicode_to_ansi_gpk(u"ab", 2, narrow, 0)); break;
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(u'X', wide[i]);
        EXPECT_EQ('X', narrow[i]);
    }
}

TEST_P(ConversionFit, NullSourceOrDestinationGivesNull)
{
    // Only element 0 is set to 'X' here; the rest start at zero, so just the first unit is checked
    // for being untouched.
    char16_t wide[8] = {u'X'};
    char narrow[8] = {'X'};
    switch (GetParam()) {
    case Member::Ansi:
        EXPECT_EQ(nullptr, ansi_to_unicode(nullptr, 2, wide, 8));
        EXPECT_EQ(nullptr, ansi_to_unicode("ab", 2, nullptr, 8));
        break;
    case Member::Utf8:
        EXPECT_EQ(nullptr, ansi_utf8_to_unicode(nullptr, 2, wide, 8));
        EXPECT_EQ(nullptr, ansi_utf8_to_unicode("ab", 2, nullptr, 8));
        break;
    case Member::ToAnsi:
        EXPECT_EQ(nullptr, unicode_to_ansi_gpk(nullptr, 2, narrow, 8));
        EXPECT_EQ(nullptr, unicode_to_ansi_gpk(u"ab", 2, nullptr, 8));
        break;
    }
    EXPECT_EQ(u'X', wide[0]);
    EXPECT_EQ('X', narrow[0]);
}

INSTANTIATE_TEST_SUITE_P(AllMembers, ConversionFit,
                         ::testing::Values(Member::Ansi, Member::Utf8, Member::ToAnsi),
                         [](const auto &info) { return std::string(member_name(info.param)); });

// "中文" is 6 bytes of UTF-8 and 2 units of UTF-16; U+1F600 is 4 bytes and
// a surrogate pair.
TEST(TextConv, ChineseThroughUtf8AndUtf16)
{
    const char *zh = "\xE4\xB8\xAD\xE6\x96\x87";
    char16_t wide[8];
    EXPECT_EQ(std::u16string(u"中文"), ansi_utf8_to_unicode(zh, 6, wide, 8));
    EXPECT_EQ(std::u16string(u"中文"), ansi_to_unicode(zh, 6, wide, 8));
    // Two units into capacity 2 hits the exact-fit rule, keeping one unit; capacity 1 keeps none.
    EXPECT_EQ(std::u16string(u"中"), ansi_utf8_to_unicode(zh, 6, wide, 2));
    EXPECT_EQ(std::u16string(u""), ansi_utf8_to_unicode(zh, 6, wide, 1));

    char narrow[8];
    EXPECT_STREQ(zh, unicode_to_ansi_gpk(u"中文", 2, narrow, 8));
    // Six bytes plus the terminator fit capacity 7 exactly.
    EXPECT_STREQ(zh, unicode_to_ansi_gpk(u"中文", 2, narrow, 7));
    // Filling 6 bytes exactly costs the last byte, even inside a character.
    EXPECT_STREQ("\xE4\xB8\xAD\xE6\x96", unicode_to_ansi_gpk(u"中文", 2, narrow, 6));
    EXPECT_STREQ("", unicode_to_ansi_gpk(u"中文", 2, narrow, 5));

    // One code point above U+FFFF becomes two UTF-16 units, which is why the reverse call passes a
    // length of 2.
    EXPECT_EQ(std::u16string(u"\U0001F600"), ansi_utf8_to_unicode("\xF0\x9F\x98\x80", 4, wide, 8));
    EXPECT_STREQ("\xF0\x9F\x98\x80", unicode_to_ansi_gpk(u"\U0001F600", 2, narrow, 8));

    // Round trip of a longer mixed name.
    const char *name = "in/2024/录音 01.wav";
    char16_t w2[64];
    char back[64];
    // The narrow name is widened, then narrowed back; w2 is terminated by the first call, so its
    // length can be taken from it.
    ansi_to_unicode(name, (int)strlen(name), w2, 64);
    EXPECT_STREQ(name, unicode_to_ansi_gpk(w2, (int)std::char_traits<char16_t>::length(w2), back, 64));
}

TEST(TextConv, InvalidInputGivesEmptyNeverSubstitute)
{
    struct {
        const char *bytes;
        int len;
    } bad_utf8[] = {
        {"ab\xFF", 3},                // not UTF-8 at all
        {"\xC0\xAF", 2},              // overlong '/'
        {"\xED\xA0\x80", 3},          // encoded surrogate
        {"\xF4\x90\x80\x80", 4},      // beyond U+10FFFF
        {"ab\xE4\xB8", 4},            // cut short
    };
    for (const auto &b : bad_utf8) {
        SCOPED_TRACE(b.len);
        char16_t wide[16];
        std::fill(std::begin(wide), std::end(wide), u'X');
        // Each invalid sequence, including the cut-short one that starts with valid letters, must
        // leave the destination empty rather than partly converted or holding a replacement
        // character.
        EXPECT_EQ(wide, ansi_utf8_to_unicode(b.bytes, b.len, wide, 16));
        EXPECT_EQ(u'\0', wide[0]);
        std::fill(std::begin(wide), std::end(wide), u'X');
        ansi_to_unicode(b.bytes, b.len, wide, 16);
        EXPECT_EQ(u'\0', wide[0]);
    }

    // A lone high surrogate between valid letters empties the whole result, and so does a lone low
    // surrogate.
    const char16_t lone_high[] = {u'a', 0xD800, u'b'};
    const char16_t lone_low[] = {0xDC00};
    char narrow[16];
    memset(narrow, 'X', sizeof narrow);
    EXPECT_STREQ("", unicode_to_ansi_gpk(lone_high, 3, narrow, 16));
    memset(narrow, 'X', sizeof narrow);
    EXPECT_STREQ("", unicode_to_ansi_gpk(lone_low, 1, narrow, 16));
}

// Length, not a NUL, ends the source: the embedded NUL is converted like any other unit, the
// terminator lands right after the third unit, and index 4 shows nothing is written beyond it.
TEST(TextConv, NulInSourceIsConvertedLikeAnyUnit)
{
    char16_t wide[8];
    std::fill(std::begin(wide), std::end(wide), u'X');
    ansi_utf8_to_unicode("a\0b", 3, wide, 8);
    EXPECT_EQ(u'a', wide[0]);
    EXPECT_EQ(u'\0', wide[1]);
    EXPECT_EQ(u'b', wide[2]);
    EXPECT_EQ(u'\0', wide[3]);
    EXPECT_EQ(u'X', wide[4]);

    char narrow[8];
    memset(narrow, 'X', sizeof narrow);
    const char16_t src[] = {u'a', 0, u'b'};
    unicode_to_ansi_gpk(src, 3, narrow, 8);
    EXPECT_EQ(0, memcmp("a\0b\0X", narrow, 5));
}

// An empty source writes just the terminator; wide[1] keeping 'X' shows nothing else is touched.
TEST(TextConv, EmptySourceGivesEmptyString)
{
    char16_t wide[4] = {u'X', u'X', u'X', u'X'};
    EXPECT_EQ(wide, ansi_to_unicode("", 0, wide, 4));
    EXPECT_EQ(u'\0', wide[0]);
    EXPECT_EQ(u'X', wide[1]);
    char narrow[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(narrow, unicode_to_ansi_gpk(u"", 0, narrow, 4));
    EXPECT_EQ('\0', narrow[0]);
}

} // namespace
