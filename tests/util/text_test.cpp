#include "unicode_print.h"
#include "util/file_size.h"
#include "util/text.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using quillmoor::FileSize;
using quillmoor::test::u;
namespace text = quillmoor::text;

namespace {

// Held as std::u16string rather than a char16_t pointer so that rows built with the s suffix keep
// an embedded NUL in their length.
struct EscapeCase {
    std::u16string receiver;
    std::optional<std::u16string> expected;
};

// Turns an optional table value into the optional ICU text that ac_replaceUnicode returns, so that
// nullopt maps to nullopt and the two sides compare directly.
std::optional<icu::UnicodeString> as_text(const std::optional<std::u16string>& s)
{
    if (!s)
        return std::nullopt;
    // Built from data and size rather than from a terminated pointer, so an embedded NUL stays in
    // the text; ICU lengths are int32_t.
    return icu::UnicodeString(s->data(), static_cast<int32_t>(s->size()));
}

TEST(ReplaceUnicode, ResolvesEscapes)
{
    using namespace std::string_literals;
    const std::vector<EscapeCase> cases {
        { u"caf\\u00e9", u"caf\u00e9" },
        { u"caf\\U00E9", u"caf\u00e9" },
        { u"say \"hi\"", u"say \"hi\"" },
        { u"a\\nb", u"a\nb" },
        { u"a\\\\r\\\\nb", u"a\nb" },
        { u"a\\r\\nb", u"a\r\nb" },
        { u"a\\\\nb", u"a\\nb" },
        { u"\\\\", u"\\" },
        { u"\\\"", std::nullopt },
        { u"", u"" },
        { u"plain text", u"plain text" },
        { u"\\a\\b\\f\\t\\v\\r", u"\a\b\f\t\v\r" },
        { u"\\q\\/\\'", u"q/'" },
        { u"a\\\nb", u"a\nb" },
        // \U takes up to four hex digits; fewer end at the first other character.
        { u"\\u41", u"A" },
        { u"\\u0041BC", u"ABC" },
        { u"\\u00411", u"A1" },
        { u"\\u004g", u"\u0004g" },
        { u"\\uzz"s, u"\0zz"s },
        { u"\\ud83d\\ude00!", u"\U0001F600!" },
        { u"\\ud83d", u"\xD83D" },
        { u"\\ude00x", u"\xDE00x" },
        // "\\u" is an escaped backslash followed by a u, which becomes U first.
        { u"\\\\u00e9", u"\\U00e9" },
        // Octal escapes: up to three digits naming a NeXTSTEP byte.
        { u"\\101", u"A" },
        { u"\\1012", u"A2" },
        { u"\\0"s, u"\0"s },
        { u"\\7x", u"\ax" },
        { u"\\12", u"\n" },
        { u"\\200", u"\u00A0" },
        { u"\\351", u"\u00D8" },
        { u"\\256", u"\uFB01" },
        { u"\\375", u"\u00FF" },
        { u"\\376", u"\uFFFD" },
        { u"\\777", u"\uFFFD" },
        { u"\\501", u"A" },
        { u"\\8", u"8" },
        // Characters outside the escapes pass through, also outside the BMP.
        { u"\U0001F600 \u00e9", u"\U0001F600 \u00e9" },
        { u"\\\U0001F600", u"\U0001F600" },
        { u"tab\there", u"tab\there" },
        // Texts that do not make one quoted string.
        { u"abc\\", std::nullopt },
        { u"\\", std::nullopt },
        { u"a\\\"b", std::nullopt },
        { u"a\\\" /*", std::nullopt },
        { u"a\\\\\\", std::nullopt },
        // A text without a UTF-8 form is never parsed.
        { u"a\xD800"s + u"b", std::nullopt },
        { u"\xDC00"s, std::nullopt },
    };
    for (auto const& c : cases) {
        // Same explicit-length construction as as_text, so a NUL inside the input is not cut off.
        icu::UnicodeString receiver(c.receiver.data(), static_cast<int32_t>(c.receiver.size()));
        ::testing::Message where;
        where << ::testing::PrintToString(receiver);
        // Comparing the optionals checks presence as well as content, so a row expecting nullopt
        // fails if any text comes back.
        EXPECT_EQ(FileSize::ac_replaceUnicode(receiver), as_text(c.expected)) << where;
    }
}

// An empty input must give a present but empty result, while a lone backslash must give no result
// at all.
TEST(ReplaceUnicode, AbsentDiffersFromEmpty)
{
    std::optional<icu::UnicodeString> empty = FileSize::ac_replaceUnicode(u"");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_FALSE(FileSize::ac_replaceUnicode(u"\\").has_value());
}

// Two escaped halves must join into one supplementary character: U+1F600 takes 2 UTF-16 code units
// but counts as 1 code point.
TEST(ReplaceUnicode, SurrogatePairBecomesOneCharacter)
{
    auto result = FileSize::ac_replaceUnicode(u"\\uD83D\\uDE00");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->length(), 2);
    EXPECT_EQ(result->countChar32(), 1);
    EXPECT_EQ(result->char32At(0), 0x1F600);
}

// Plain pointers are enough here because no row holds an embedded NUL.
struct QuotedCase {
    const char16_t* quoted;
    const char16_t* expected; // nullptr: does not parse
};

// Only input that is exactly one quoted string parses, with no text before or after it; an escaped
// quote inside is kept as a bare quote.
TEST(QuotedString, OnlyOneWholeQuotedStringParses)
{
    const std::vector<QuotedCase> cases {
        { u"\"\"", u"" },
        { u"\"abc\"", u"abc" },
        { u"\"a\\\"b\"", u"a\"b" },
        { u"", nullptr },
        { u"\"", nullptr },
        { u"abc", nullptr },
        { u"\"abc", nullptr },
        { u"\"abc\" ", nullptr },
        { u"\"a\"\"b\"", nullptr },
        { u" \"a\"", nullptr },
        { u"\"a\\\"", nullptr },
    };
    for (auto const& c : cases) {
        std::optional<icu::UnicodeString> expected;
        // A null expected pointer becomes nullopt, meaning the parse must fail.
        if (c.expected)
            expected = icu::UnicodeString(c.expected);
        EXPECT_EQ(text::parse_quoted_string(icu::UnicodeString(c.quoted)), expected) << ::testing::PrintToString(icu::UnicodeString(c.quoted));
    }
}

struct IntegerCase {
    const char16_t* text;
    int64_t expected;
};

// The rows expect integer_value to skip leading whitespace, including U+00A0, and to take one
// optional sign. It reads ASCII digits up to the first other character and returns 0 when there
// are none. A fullwidth digit gives 0. Overflow clamps: 9223372036854775808 is one past the
// maximum and yields max.
TEST(TextHelpers, IntegerValue)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    const std::vector<IntegerCase> cases {
        { u"10", 10 },
        { u"7b", 7 },
        { u"b7", 0 },
        { u"", 0 },
        { u"007", 7 },
        { u"  42", 42 },
        { u"\t\n 42", 42 },
        { u"\u00A042", 42 },
        { u"+5", 5 },
        { u"-5", -5 },
        { u"- 5", 0 },
        { u"+-5", 0 },
        { u"4 2", 4 },
        { u"\uFF15", 0 },
        { u"9223372036854775807", max },
        { u"9223372036854775808", max },
        { u"99999999999999999999999", max },
        { u"-9223372036854775808", min },
        { u"-9223372036854775809", min },
    };
    for (auto const& c : cases)
        EXPECT_EQ(text::integer_value(icu::UnicodeString(c.text)), c.expected) << ::testing::PrintToString(icu::UnicodeString(c.text));
}

struct ComponentsCase {
    const char16_t* path;
    std::vector<const char16_t*> components;
};

// A leading slash becomes its own "/" component, and the empty pieces from repeated or trailing
// slashes are dropped, so an empty path yields no components.
TEST(TextHelpers, PathComponents)
{
    const std::vector<ComponentsCase> cases {
        { u"/Users/alice", { u"/", u"Users", u"alice" } },
        { u"a//b", { u"a", u"b" } },
        { u"", {} },
        { u"/", { u"/" } },
        { u"//", { u"/" } },
        { u"a", { u"a" } },
        { u"/a/", { u"/", u"a" } },
    };
    for (auto const& c : cases) {
        // Widens the expected pointer list into ICU texts so the vectors compare element by
        // element.
        std::vector<icu::UnicodeString> expected(c.components.begin(), c.components.end());
        EXPECT_EQ(text::path_components(icu::UnicodeString(c.path)), expected) << ::testing::PrintToString(icu::UnicodeString(c.path));
    }
}

// Unlike path_components, split keeps empty fields: n separators give n+1 fields, so "1..2."
// yields four fields and "" yields one empty field.
TEST(TextHelpers, Split)
{
    using V = std::vector<icu::UnicodeString>;
    EXPECT_EQ(text::split(u"/Users/alice", u'/'), (V { u"", u"Users", u"alice" }));
    EXPECT_EQ(text::split(u"", u'.'), (V { u"" }));
    EXPECT_EQ(text::split(u"1..2.", u'.'), (V { u"1", u"", u"2", u"" }));
}

struct ParentCase {
    const char16_t* path;
    const char16_t* parent;
};

// Trailing and repeated slashes are ignored before the last component is removed. The parent of
// the root is the root, and a single relative component has the empty text as its parent.
TEST(TextHelpers, ParentPath)
{
    const std::vector<ParentCase> cases {
        { u"/a/b", u"/a" },
        { u"/a", u"/" },
        { u"/", u"/" },
        { u"//", u"/" },
        { u"a", u"" },
        { u"a/", u"" },
        { u"", u"" },
        { u"a/b/", u"a" },
        { u"/a//b", u"/a" },
        { u"//a", u"/" },
        { u"a//b//", u"a" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(text::parent_path(icu::UnicodeString(c.path)), icu::UnicodeString(c.parent)) << ::testing::PrintToString(icu::UnicodeString(c.path));
}

// Valid text converts to its UTF-8 bytes, for example U+00E9 to C3 A9. A lone high or low
// surrogate gives nullopt instead of a replacement byte sequence.
TEST(TextHelpers, Utf8FormOnlyWithoutUnpairedSurrogates)
{
    EXPECT_EQ(text::to_utf8(u"caf\u00e9"), std::optional<std::string>("caf\xC3\xA9"));
    EXPECT_EQ(text::to_utf8(u"\U0001F600"), std::optional<std::string>("\xF0\x9F\x98\x80"));
    EXPECT_EQ(text::to_utf8(u""), std::optional<std::string>(""));
    EXPECT_EQ(text::to_utf8(icu::UnicodeString(u"a\xD800")), std::nullopt);
    EXPECT_EQ(text::to_utf8(icu::UnicodeString(u"\xDE00z")), std::nullopt);
}

}
