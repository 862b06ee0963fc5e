#pragma once

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <unicode/unistr.h>

// Lets GoogleTest show texts readably: printable ASCII as it is, every other code unit
// as \uXXXX, so that an unpaired surrogate or a stray NUL is visible in a failure.
U_NAMESPACE_BEGIN
inline void PrintTo(const UnicodeString& text, std::ostream* out)
{
    *out << '"';
    for (int32_t i = 0; i < text.length(); ++i) {
        char16_t c = text[i];
        if (c >= 0x20 && c < 0x7F && c != u'\\' && c != u'"') {
            *out << static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            *out << escaped;
        }
    }
    *out << '"';
}
U_NAMESPACE_END

namespace quillmoor::test {

// Expected values in tables: a UTF-8 literal, or none for an absent result.
inline std::optional<icu::UnicodeString> text_or_absent(const char* utf8)
{
    if (utf8 == nullptr)
        return std::nullopt;
    return icu::UnicodeString::fromUTF8(utf8);
}

inline icu::UnicodeString u(const char* utf8) { return icu::UnicodeString::fromUTF8(utf8); }

}
