#include "text.h"

#include <array>
#include <limits>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace quillmoor::text {

std::optional<std::string> to_utf8(const icu::UnicodeString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, text.getBuffer(), text.length(), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::nullopt;
    std::string bytes(static_cast<size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(bytes.data(), length, nullptr, text.getBuffer(), text.length(), &status);
    // An unpaired surrogate has no UTF-8 form: u_strToUTF8 reports U_INVALID_CHAR_FOUND.
    if (U_FAILURE(status))
        return std::nullopt;
    return bytes;
}

int64_t integer_value(const icu::UnicodeString& text)
{
    int32_t i = 0;
    int32_t const length = text.length();
    while (i < length) {
        UChar32 c = text.char32At(i);
        if (!u_isUWhiteSpace(c))
            break;
        i += U16_LENGTH(c);
    }
    bool negative = false;
    if (i < length && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Accumulate toward the sign so that INT64_MIN is reachable without overflow.
    int64_t value = 0;
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    for (; i < length && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        int digit = text[i] - u'0';
        if (negative) {
            if (value < (min + digit) / 10)
                return min;
            value = value * 10 - digit;
        } else {
            if (value > (max - digit) / 10)
                return max;
            value = value * 10 + digit;
        }
    }
    return value;
}

std::vector<icu::UnicodeString> split(const icu::UnicodeString& text, char16_t separator)
{
    std::vector<icu::UnicodeString> pieces;
    int32_t start = 0;
    while (true) {
        int32_t found = text.indexOf(separator, start);
        if (found < 0) {
            pieces.emplace_back(text, start);
            return pieces;
        }
        pieces.emplace_back(text, start, found - start);
        start = found + 1;
    }
}

std::vector<icu::UnicodeString> path_components(const icu::UnicodeString& path)
{
    std::vector<icu::UnicodeString> components;
    if (path.startsWith(u"/"))
        components.emplace_back(u"/");
    int32_t const length = path.length();
    int32_t i = 0;
    while (i < length) {
        while (i < length && path[i] == u'/')
            ++i;
        int32_t start = i;
        while (i < length && path[i] != u'/')
            ++i;
        if (i > start)
            components.emplace_back(path, start, i - start);
    }
    return components;
}

icu::UnicodeString parent_path(const icu::UnicodeString& path)
{
    int32_t end = path.length();
    while (end > 1 && path[end - 1] == u'/')
        --end;
    if (end == 1 && path[0] == u'/')
        return icu::UnicodeString(u"/");
    int32_t slash = path.lastIndexOf(u'/', 0, end);
    if (slash < 0)
        return icu::UnicodeString();
    while (slash > 0 && path[slash - 1] == u'/')
        --slash;
    if (slash == 0)
        return icu::UnicodeString(u"/");
    return icu::UnicodeString(path, 0, slash);
}

namespace {

// Octal escapes name a byte of the NeXTSTEP encoding. Its lower half is ASCII; this is
// the upper half, 0x80 to 0xFF. 0xFE and 0xFF are unassigned and give U+FFFD.
constexpr std::array<char16_t, 128> nextstep_upper_half {
    0x00A0, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C7, // 0x80
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, // 0x88
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D9, // 0x90
    0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00B5, 0x00D7, 0x00F7, // 0x98
    0x00A9, 0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192, 0x00A7, // 0xA0
    0x00A4, 0x2019, 0x201C, 0x00AB, 0x2039, 0x203A, 0xFB01, 0xFB02, // 0xA8
    0x00AE, 0x2013, 0x2020, 0x2021, 0x00B7, 0x00A6, 0x00B6, 0x2022, // 0xB0
    0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0x00AC, 0x00BF, // 0xB8
    0x00B9, 0x02CB, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, // 0xC0
    0x00A8, 0x00B2, 0x02DA, 0x00B8, 0x00B3, 0x02DD, 0x02DB, 0x02C7, // 0xC8
    0x2014, 0x00B1, 0x00BC, 0x00BD, 0x00BE, 0x00E0, 0x00E1, 0x00E2, // 0xD0
    0x00E3, 0x00E4, 0x00E5, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, // 0xD8
    0x00EC, 0x00C6, 0x00ED, 0x00AA, 0x00EE, 0x00EF, 0x00F0, 0x00F1, // 0xE0
    0x0141, 0x00D8, 0x0152, 0x00BA, 0x00F2, 0x00F3, 0x00F4, 0x00F5, // 0xE8
    0x00F6, 0x00E6, 0x00F9, 0x00FA, 0x00FB, 0x0131, 0x00FC, 0x00FD, // 0xF0
    0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x00FF, 0xFFFD, 0xFFFD, // 0xF8
};

bool is_octal_digit(char16_t c) { return c >= u'0' && c <= u'7'; }

int hex_value(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

}

std::optional<icu::UnicodeString> parse_quoted_string(const icu::UnicodeString& quoted)
{
    int32_t const length = quoted.length();
    if (length < 2 || quoted[0] != u'"')
        return std::nullopt;
    icu::UnicodeString content;
    int32_t i = 1;
    while (i < length && quoted[i] != u'"') {
        char16_t c = quoted[i++];
        if (c != u'\\') {
            content.append(c);
            continue;
        }
        if (i >= length)
            return std::nullopt;
        c = quoted[i++];
        if (is_octal_digit(c)) {
            unsigned value = c - u'0';
            for (int digits = 1; digits < 3 && i < length && is_octal_digit(quoted[i]); ++digits)
                value = value * 8 + (quoted[i++] - u'0');
            // Three octal digits can exceed a byte; the escape names one byte, so only
            // the low eight bits count.
            value &= 0xFF;
            content.append(value < 0x80 ? static_cast<char16_t>(value) : nextstep_upper_half[value - 0x80]);
            continue;
        }
        switch (c) {
        case u'U': {
            // Up to four hex digits make one UTF-16 code unit, so a surrogate pair is
            // written as two escapes. Without a digit the unit is U+0000.
            unsigned value = 0;
            for (int digits = 0; digits < 4 && i < length && hex_value(quoted[i]) >= 0; ++digits)
                value = value * 16 + static_cast<unsigned>(hex_value(quoted[i++]));
            content.append(static_cast<char16_t>(value));
            break;
        }
        case u'a':
            content.append(u'\a');
            break;
        case u'b':
            content.append(u'\b');
            break;
        case u'f':
            content.append(u'\f');
            break;
        case u'n':
            content.append(u'\n');
            break;
        case u'r':
            content.append(u'\r');
            break;
        case u't':
            content.append(u'\t');
            break;
        case u'v':
            content.append(u'\v');
            break;
        default:
            // Every other escaped unit stands for itself: \" \\ and a backslash before a
            // line end among them.
            content.append(c);
            break;
        }
    }
    // The closing quote must be there and must be the last unit.
    if (i != length - 1)
        return std::nullopt;
    return content;
}

}
