#include "md5.h"

#include <array>
#include <openssl/evp.h>

namespace quillmoor {

std::optional<icu::UnicodeString> Md5::ac_md5String(std::span<const uint8_t> data)
{
    // EVP_Digest takes the count as size_t, so data of 4 GiB and more is digested whole.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int digest_length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &digest_length, EVP_md5(), nullptr) != 1 || digest_length != 16)
        return std::nullopt;
    static constexpr char16_t hex_digits[] = u"0123456789abcdef";
    icu::UnicodeString hex;
    for (unsigned int i = 0; i < digest_length; ++i)
        hex.append(hex_digits[digest[i] >> 4]).append(hex_digits[digest[i] & 0x0F]);
    return hex;
}

}
