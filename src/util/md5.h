#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unicode/unistr.h>

namespace quillmoor {

// The data class extension.
class Md5 {
public:
    // 32 lowercase hexadecimal digits of the MD5 digest of `data`, of any length.
    // Absent only when the crypto library refuses MD5 (a FIPS-only configuration).
    static std::optional<icu::UnicodeString> ac_md5String(std::span<const uint8_t> data);
};

}
