#include "unicode_print.h"
#include "util/file_size.h"
#include "util/md5.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

using quillmoor::FileSize;
using quillmoor::Md5;
using quillmoor::test::u;

namespace {

std::span<const uint8_t> bytes_of(const std::string& s)
{
    return { reinterpret_cast<const uint8_t*>(s.data()), s.size() };
}

struct DigestCase {
    std::string message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const std::vector<DigestCase> rfc1321_suite {
    { "", "d41d8cd98f00b204e9800998ecf8427e" },
    { "a", "0cc175b9c0f1b6a831c399e269772661" },
    { "abc", "900150983cd24fb0d6963f7d28e17f72" },
    { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
    { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
    { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f" },
    { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
        "57edf4a22be3c955ac49da2e2107b67a" },
};

TEST(Md5Data, Rfc1321Suite)
{
    for (auto const& c : rfc1321_suite)
        EXPECT_EQ(Md5::ac_md5String(bytes_of(c.message)), u(c.digest)) << c.message;
}

TEST(Md5Text, Rfc1321SuiteThroughTheTextForm)
{
    for (auto const& c : rfc1321_suite)
        EXPECT_EQ(FileSize::ac_md5String(u(c.message.c_str())), u(c.digest)) << c.message;
}

TEST(Md5Text, TextFormDigestsTheUtf8Bytes)
{
    std::string utf8 = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    auto from_text = FileSize::ac_md5String(u(utf8.c_str()));
    auto from_data = Md5::ac_md5String(bytes_of(utf8));
    ASSERT_TRUE(from_text.has_value());
    EXPECT_EQ(from_text, from_data);
    // printf 'caf\xc3\xa9 \xf0\x9f\x98\x80' | md5sum
    EXPECT_EQ(from_text, u"77363a4752ff4d95e47ec96c6b215330");

    // A NUL code unit is one zero byte of the UTF-8 form.
    icu::UnicodeString with_nul(u"a\0b", 3);
    std::string bytes("a\0b", 3);
    EXPECT_EQ(FileSize::ac_md5String(with_nul), Md5::ac_md5String(bytes_of(bytes)));
}

TEST(Md5Text, UnpairedSurrogateHasNoDigest)
{
    EXPECT_EQ(FileSize::ac_md5String(icu::UnicodeString(u"abc\xD800")), std::nullopt);
    EXPECT_EQ(FileSize::ac_md5String(icu::UnicodeString(u"\xDC00" u"abc")), std::nullopt);
    EXPECT_EQ(FileSize::ac_md5String(icu::UnicodeString(u"\xDE00\xD83D")), std::nullopt);
    // The same units in the right order are one character and have a digest.
    EXPECT_TRUE(FileSize::ac_md5String(icu::UnicodeString(u"\xD83D\xDE00")).has_value());
}

struct Unmap {
    size_t length;
    void operator()(void* p) const { munmap(p, length); }
};

TEST(Md5Data, DigestsDataBeyondFourGiB)
{
    // 2^32 + 1 zero bytes: a 32-bit byte count would digest one byte only. A read-only
    // anonymous mapping is backed by the shared zero page and uses no memory; populating
    // it up front saves a million page faults.
    constexpr size_t length = (size_t { 1 } << 32) + 1;
    void* mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_POPULATE, -1, 0);
    if (mapping == MAP_FAILED)
        GTEST_SKIP() << "cannot map 4 GiB of address space";
    std::unique_ptr<void, Unmap> guard(mapping, Unmap { length });
    auto digest = Md5::ac_md5String({ static_cast<const uint8_t*>(mapping), length });
    // head -c 4294967297 /dev/zero | md5sum
    EXPECT_EQ(digest, u"f18c798ff5d450dfe4d3acdc12b621ff");
}

}
