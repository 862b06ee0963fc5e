/*
 * Checks UTF-8 one sequence at a time: the lead byte gives the length and the smallest allowed
 * code point, continuation bytes are folded in, and the result is range-checked.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace quillmoor {

bool is_valid_utf8(std::string_view bytes)
{
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
    auto const* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t length;
        uint32_t min;
        uint32_t cp;
        // For example, C3 A9 gives cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least
        // 0x80. C0 80 gives 0, is overlong and fails.
        if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the data fails.
        if (static_cast<size_t>(end - p) < length)
            return false;
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

std::optional<std::string> decode_utf8(std::string_view bytes)
{
    if (!is_valid_utf8(bytes))
        return std::nullopt;
    return std::string(bytes);
}

}
