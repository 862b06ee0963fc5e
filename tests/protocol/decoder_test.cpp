/*
 * Drives decode_request with hand-built requests: an 8-byte header (a size field the decoder
 * ignores, then the command code) followed by each command's payload. The Bytes builder appends
 * fields in host byte order. decode_exact copies the bytes into a heap block of exactly their
 * length, so the sanitizer build catches any read past the end. One parameter table lists
 * truncated or unterminated requests that must be refused with a given DecodeError. The remaining
 * tests check payload values of well-formed layouts, including the fixed 300-byte text fields that
 * keep the next field at offset 312.
 */
#include "protocol/decoder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

// Request bytes built field by field.
struct Bytes {
    std::vector<std::byte> data;

    // Copies the four bytes of v as they lie in memory, so the request is in host byte order;
    // returns the builder so that calls chain.
    Bytes& i32(int32_t v)
    {
        std::byte raw[4];
        std::memcpy(raw, &v, 4);
        data.insert(data.end(), raw, raw + 4);
        return *this;
    }
    Bytes& i8(int8_t v)
    {
        data.push_back(static_cast<std::byte>(v));
        return *this;
    }
    // Text bytes, without a NUL.
    Bytes& raw(std::string_view text)
    {
        for (char c : text)
            data.push_back(static_cast<std::byte>(c));
        return *this;
    }
    // Text followed by its terminating NUL, the form the decoder expects for every text field.
    Bytes& text(std::string_view t) { return raw(t).i8(0); }
    // A 300-byte field: the text, its NUL, zero padding.
    Bytes& field(std::string_view t)
    {
        // The start is remembered so that resize pads to exactly 300 bytes from the field's first
        // byte: for "/src" that is 4 text bytes, one NUL and 295 zeros, so the next field starts
        // 300 bytes later.
        size_t start = data.size();
        text(t);
        data.resize(start + 300, std::byte { 0 });
        return *this;
    }
    // Sets the total length to n, filling new bytes with c: after the 12 bytes of header and mode,
    // pad_to(312, 'x') fills bytes 12 to 311.
    Bytes& pad_to(size_t n, char c)
    {
        data.resize(n, static_cast<std::byte>(c));
        return *this;
    }
    // Drops bytes from the end, used to make a request exactly one byte shorter than a valid one.
    Bytes& cut(size_t bytes)
    {
        data.resize(data.size() - bytes);
        return *this;
    }
};

// The size field is left at 0 because the decoder never reads it (see SizeFieldPlaysNoPart).
Bytes header(int32_t magic) { return Bytes {}.i32(0).i32(magic); }

// Decodes from a heap block of exactly the request's length, so that the sanitizer run
// catches any read past its end.
std::expected<Request, DecodeError> decode_exact(const std::vector<std::byte>& bytes)
{
    auto block = std::make_unique<std::byte[]>(bytes.size());
    // An empty vector may have a null data(), and memcpy is not to be given a null pointer even
    // for zero bytes.
    if (!bytes.empty())
        std::memcpy(block.get(), bytes.data(), bytes.size());
    auto result = decode_request({ block.get(), bytes.size() });
    // The views point into the block: copy what the tests compare before it goes.
    return result;
}

// name becomes the test's name through the lambda at the end of the instantiation, so it must be a
// valid test-name identifier.
struct MalformedCase {
    const char* name;
    Bytes request;
    DecodeError error;
};

class DecoderMalformed : public testing::TestWithParam<MalformedCase> { };

TEST_P(DecoderMalformed, IsRefusedWithoutReadingOutside)
{
    auto result = decode_exact(GetParam().request.data);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().error);
}

std::string long_text(size_t n) { return std::string(n, 'x'); }

// Worked lengths: header_minus_one is 7 bytes; pid_minus_one is 8 + 4 - 1 = 11, past the header
// but short of the pid; file_action_23_bytes is the 24 bytes of header and four ints less one. In
// replace_src_fills_width, bytes 12 to 311 are all 'x', so the source field has no NUL inside its
// width. In toggle_300_byte_label_nul_at_312, the label's NUL falls at 312, one byte past the
// field.
INSTANTIATE_TEST_SUITE_P(Requests, DecoderMalformed,
    testing::Values(MalformedCase { "empty", Bytes {}, DecodeError::ShorterThanHeader },
        MalformedCase { "header_minus_one", header(8002).cut(1), DecodeError::ShorterThanHeader },
        MalformedCase { "pid_minus_one", header(8005).i32(7).cut(1), DecodeError::Malformed },
        MalformedCase { "task_port_header_only", header(8001), DecodeError::Malformed },
        MalformedCase { "dock_hidden_header_only", header(8007), DecodeError::Malformed },
        MalformedCase { "kill_verified_no_name", header(8029).i32(7), DecodeError::Malformed },
        MalformedCase { "kill_verified_name_without_nul", header(8029).i32(7).raw("sleep"), DecodeError::Malformed },
        MalformedCase { "text_without_nul", header(8020).raw("/tmp"), DecodeError::Malformed },
        MalformedCase { "text_missing", header(8041), DecodeError::Malformed },
        MalformedCase { "file_action_23_bytes", header(8006).i32(0).i32(1).i32(0).i32(0).cut(1), DecodeError::Malformed },
        MalformedCase { "file_action_count_past_end", header(8006).i32(3).i32(1).i32(0).i32(0).text("a").text("b"),
            DecodeError::Malformed },
        MalformedCase { "file_action_last_without_nul", header(8006).i32(2).i32(4).i32(0).i32(0).text("a").raw("b"),
            DecodeError::Malformed },
        MalformedCase { "file_action_huge_count", header(8006).i32(INT32_MAX).i32(1).i32(0).i32(0).text("a"),
            DecodeError::Malformed },
        MalformedCase { "replace_src_fills_width", header(8013).i32(1).pad_to(312, 'x').text("/dst"),
            DecodeError::Malformed },
        MalformedCase { "replace_no_dst", header(8013).i32(1).field("/src"), DecodeError::Malformed },
        MalformedCase { "replace_dst_without_nul", header(8013).i32(1).field("/src").raw("/dst"),
            DecodeError::Malformed },
        MalformedCase { "replace_src_cut_inside_width", header(8013).i32(1).raw("/src"), DecodeError::Malformed },
        MalformedCase { "toggle_label_fills_width", header(8040).i32(1).pad_to(312, 'l').text("/p.plist"),
            DecodeError::Malformed },
        MalformedCase { "toggle_300_byte_label_nul_at_312",
            header(8040).i32(1).raw(long_text(300)).text("/p.plist"), DecodeError::Malformed }),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// The cases that compare text decode straight from a vector that stays in scope, because the
// decoded text views point into the bytes they were given.
TEST(Decoder, ReadsEveryLayout)
{
    {
        auto r = decode_exact(header(8001).i32(-5).data);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->magic, 8001);
        EXPECT_EQ(r->as<PidPayload>().pid, -5);
    }
    {
        auto bytes = header(8029).i32(42).text("Quill moor").data;
        auto r = decode_request(bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->as<KillVerifiedPayload>().pid, 42);
        EXPECT_EQ(r->as<KillVerifiedPayload>().name, "Quill moor");
    }
    {
        // hidden is a single signed byte, so i8(-3) reads back as -3 rather than as part of a
        // wider integer.
        auto r = decode_exact(header(8007).i8(-3).data);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->as<DockHiddenPayload>().hidden, -3);
    }
    {
        auto bytes = header(8013).i32(2).field("/src").text("/dst").data;
        auto r = decode_request(bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->as<ReplaceFilePayload>().mode, 2);
        EXPECT_EQ(r->as<ReplaceFilePayload>().src_path, "/src");
        EXPECT_EQ(r->as<ReplaceFilePayload>().dst_path, "/dst");
    }
    {
        // A lone NUL is a well-formed empty text; without it the request is refused (the
        // text_missing case).
        auto bytes = header(8041).text("").data;
        auto r = decode_request(bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->as<TextPayload>().text, "");
    }
}

// Lengths: 8 header + 4 mode + 299 label + 1 NUL = 312, where the plist path starts; "/job.plist"
// is 10 bytes plus its NUL, hence 312 + 11.
TEST(Decoder, TextFieldOf299BytesIsWellFormedAndNextFieldStaysAt312)
{
    auto label = long_text(299);
    auto bytes = header(8040).i32(1).raw(label).i8(0).text("/job.plist").data;
    ASSERT_EQ(bytes.size(), 312u + 11u);
    auto r = decode_request(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as<LaunchdTogglePayload>().label, label);
    EXPECT_EQ(r->as<LaunchdTogglePayload>().plist_path, "/job.plist");
}

// The label's NUL is at byte 17; bytes 18 to 311 are '#'. The decoder must still take the plist
// path from 312 and stop the label at its NUL.
TEST(Decoder, BytesBehindTheNulOfAFixedFieldAreNotLookedAt)
{
    // A 5-byte label, then garbage up to byte 311 (no NUL needed there).
    auto bytes = header(8040).i32(2).text("label").pad_to(312, '#').text("/p").data;
    auto r = decode_request(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as<LaunchdTogglePayload>().label, "label");
    EXPECT_EQ(r->as<LaunchdTogglePayload>().plist_path, "/p");
}

// A count of 3 takes exactly three strings, the empty middle one included; the fourth is left
// unread. The 77 in the third int has no effect on the list.
TEST(Decoder, PathListReadsCountStringsAndIgnoresWhatFollows)
{
    auto bytes = header(8006).i32(3).i32(1).i32(77).i32(0).text("a").text("").text("c").text("ignored").data;
    auto r = decode_request(bytes);
    ASSERT_TRUE(r);
    auto const& p = r->as<FileActionPayload>();
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(p.action, 1);
    ASSERT_EQ(p.paths.size(), 3u);
    EXPECT_EQ(p.paths[0], "a");
    EXPECT_EQ(p.paths[1], "");
    EXPECT_EQ(p.paths[2], "c");
}

// A count of 50 with no strings at all would be refused for action 1, so success here shows the
// list is skipped, not read.
TEST(Decoder, PathListOfActionOutsideTheTableIsNotRead)
{
    // Action 6 with a count that would run past the end: still well-formed, no paths.
    for (int32_t action : { 0, 6, -1 }) {
        auto r = decode_exact(header(8006).i32(50).i32(action).i32(0).i32(0).data);
        ASSERT_TRUE(r) << action;
        EXPECT_TRUE(r->as<FileActionPayload>().paths.empty());
    }
}

// INT32_MIN is included so that a negative count that would overflow if negated or widened
// carelessly still gives an empty list.
TEST(Decoder, NonPositiveCountIsAnEmptyList)
{
    for (int32_t count : { 0, -1, INT32_MIN }) {
        auto r = decode_exact(header(8006).i32(count).i32(1).i32(0).i32(0).data);
        ASSERT_TRUE(r) << count;
        EXPECT_TRUE(r->as<FileActionPayload>().paths.empty());
    }
}

// The codes are neighbours of routed ones, gaps between them and the int32 extremes; each must
// decode to a payload-less request from the 8-byte header alone.
TEST(Decoder, CodesWithoutAPayloadNeedOnlyTheHeader)
{
    for (int32_t code : { 0, 7999, 8002, 8026, 8030, 8039, 8042, INT32_MAX, INT32_MIN }) {
        auto r = decode_exact(header(code).data);
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(r->magic, code);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(r->payload));
    }
}

// The first request claims 1 << 30 bytes but has 12; the second claims 4, less than the header.
// Both decode from their real length.
TEST(Decoder, SizeFieldPlaysNoPart)
{
    auto bytes = Bytes {}.i32(1 << 30).i32(8005).i32(9).data;
    auto r = decode_exact(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as<PidPayload>().pid, 9);
    auto lying = Bytes {}.i32(4).i32(8020).text("/x").data;
    ASSERT_TRUE(decode_exact(lying));
}

}
}
