#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The daemon's "decode a request text into a string": the text itself when it is valid
// UTF-8, no string otherwise.
std::optional<std::string> decode_utf8(std::string_view bytes);

}
