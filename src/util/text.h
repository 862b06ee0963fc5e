#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unicode/unistr.h>
#include <vector>

// Pieces of the platform string class's behaviour that the FileSize operations build on.
namespace quillmoor::text {

// The UTF-8 form of `text`; none when it holds an unpaired surrogate.
std::optional<std::string> to_utf8(const icu::UnicodeString& text);

// The 64-bit integer reading of a text: leading white space skipped, an optional sign,
// then ASCII digits up to the first other character; 0 without digits, clamped to the
// 64-bit range on overflow.
int64_t integer_value(const icu::UnicodeString& text);

// `text` cut at every `separator`, empty pieces kept: "/a" gives "" and "a".
std::vector<icu::UnicodeString> split(const icu::UnicodeString& text, char16_t separator);

// "/" first for an absolute path, then the pieces between runs of separators.
std::vector<icu::UnicodeString> path_components(const icu::UnicodeString& path);

// The path without its last component and the separators before it: "/a/b" gives
// "/a", "/a" and "/" give "/", "a" gives the empty text.
icu::UnicodeString parent_path(const icu::UnicodeString& path);

// The content of one OpenStep quoted string ("..." with backslash escapes resolved)
// making up all of `quoted`; none when `quoted` is anything else.
std::optional<icu::UnicodeString> parse_quoted_string(const icu::UnicodeString& quoted);

}
