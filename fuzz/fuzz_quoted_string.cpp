// The OpenStep quoted-string parse and ac_replaceUnicode built on it. The input is read
// as UTF-16 code units, so unpaired surrogates and every other unit are reached. Besides
// parsing the input as it stands, the target checks two round trips: any text written
// as a quoted string, with its backslashes and double quotes escaped or with every unit
// escaped (\U, octal or the named escapes), parses back to exactly that text.

#include "fuzz_support.h"
#include "util/file_size.h"
#include "util/text.h"

#include <cstring>
#include <unicode/unistr.h>

using namespace quillmoor;
using quillmoor::fuzz::check;

namespace {

icu::UnicodeString quoted_plainly(const icu::UnicodeString& text)
{
    icu::UnicodeString out(u'"');
    for (int32_t i = 0; i < text.length(); ++i) {
        char16_t c = text[i];
        if (c == u'\\' || c == u'"')
            out.append(u'\\');
        out.append(c);
    }
    return out.append(u'"');
}

void append_hex4(icu::UnicodeString& out, char16_t c)
{
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    for (int shift = 12; shift >= 0; shift -= 4)
        out.append(kDigits[(c >> shift) & 0xF]);
}

// Every unit escaped, the form of escape chosen by `style`, which the input also holds.
icu::UnicodeString quoted_with_escapes(const icu::UnicodeString& text, uint8_t style)
{
    icu::UnicodeString out(u'"');
    for (int32_t i = 0; i < text.length(); ++i) {
        char16_t c = text[i];
        switch ((style + i) % 3) {
        case 0:
            if (c == u'\n') {
                out.append(u"\\n");
                continue;
            }
            if (c == u'\t') {
                out.append(u"\\t");
                continue;
            }
            [[fallthrough]];
        case 1:
            // Three octal digits always end the escape; ASCII only, where the NeXTSTEP
            // encoding is ASCII. Every escape is followed by another escape or the
            // closing quote, so no digit of the text can lengthen one.
            if (c < 0x80) {
                out.append(u'\\');
                out.append(static_cast<char16_t>(u'0' + ((c >> 6) & 7)));
                out.append(static_cast<char16_t>(u'0' + ((c >> 3) & 7)));
                out.append(static_cast<char16_t>(u'0' + (c & 7)));
                continue;
            }
            [[fallthrough]];
        default:
            out.append(u"\\U");
            append_hex4(out, c);
            continue;
        }
    }
    return out.append(u'"');
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t style = bytes[0];
    ++bytes;
    --size;
    icu::UnicodeString text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t unit;
        std::memcpy(&unit, bytes + i, sizeof unit);
        text.append(unit);
    }

    auto parsed = text::parse_quoted_string(text);
    if (parsed)
        check(text.length() >= 2 && text[0] == u'"' && text[text.length() - 1] == u'"', "only a quoted string parses");

    auto plain = text::parse_quoted_string(quoted_plainly(text));
    check(plain && *plain == text, "escaped backslashes and quotes parse back");
    auto escaped = text::parse_quoted_string(quoted_with_escapes(text, style));
    check(escaped && *escaped == text, "every unit escaped parses back");

    auto replaced = FileSize::ac_replaceUnicode(text);
    if (text.indexOf(u'\\') < 0)
        check(replaced.has_value() == text::to_utf8(text).has_value() && (!replaced || *replaced == text),
            "a text without backslashes comes back unchanged");
    return 0;
}
