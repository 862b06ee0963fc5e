/*
 * Builds request records and reads reply records, copying values through memcpy in host byte
 * order. Every builder starts with a zero size word and the command code, appends its fields, and
 * finish then writes the final length into that size word. Texts end with a NUL; a fixed field
 * pads with zeros to kTextFieldWidth and refuses a text that leaves no room for its NUL.
 * parse_reply checks a reply's size word and code against its length and the request before it
 * picks a shape.
 */
#include "quillmoor_client.h"

#include "protocol/records.h"

#include <cstring>

namespace quillmoor::client {

namespace {

void put_int32(Bytes& out, int32_t value)
{
    // Copies the value's bytes as they lie in memory, so the record uses the host's byte order.
    std::byte raw[4];
    std::memcpy(raw, &value, sizeof value);
    out.insert(out.end(), raw, raw + 4);
}

void put_text(Bytes& out, std::string_view text)
{
    auto const* p = reinterpret_cast<const std::byte*>(text.data());
    out.insert(out.end(), p, p + text.size());
    out.push_back(std::byte { 0 });
}

// A 300-byte field: the text, its NUL, zeros up to the width.
bool put_fixed_text(Bytes& out, std::string_view text)
{
    // A text of kTextFieldWidth bytes or more leaves no room for its NUL, and then nothing is
    // appended.
    if (text.size() >= kTextFieldWidth)
        return false;
    size_t start = out.size();
    put_text(out, text);
    // Padding is counted from the field's start: with a width of 300, "ab" takes its 3 bytes plus
    // 297 zeros.
    out.resize(start + kTextFieldWidth, std::byte { 0 });
    return true;
}

Bytes start(int32_t code)
{
    Bytes out;
    put_int32(out, 0);
    put_int32(out, code);
    return out;
}

// Must be the last step, because the size written is the record's whole length including these
// four bytes; for header_request that is 8.
Bytes finish(Bytes out)
{
    int32_t size = static_cast<int32_t>(out.size());
    std::memcpy(out.data(), &size, sizeof size);
    return out;
}

// memcpy reads at any offset without needing alignment; callers check the length before each read.
template<typename T>
T get(std::span<const std::byte> data, size_t offset)
{
    T value;
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

}

Bytes header_request(int32_t code) { return finish(start(code)); }

Bytes pid_request(int32_t code, int32_t pid)
{
    auto out = start(code);
    put_int32(out, pid);
    return finish(std::move(out));
}

// Example: pid 4 bytes and name "ab" with its NUL 3 bytes, giving 8 + 4 + 3 = 15 bytes.
Bytes kill_verified_request(int32_t pid, std::string_view name)
{
    auto out = start(MCCMD_KILL_VERIFIED);
    put_int32(out, pid);
    put_text(out, name);
    return finish(std::move(out));
}

Bytes file_action_request(int32_t action, std::span<const std::string> paths, int32_t arch)
{
    auto out = start(MCCMD_FILE_ACTION);
    // Four words follow the code: count, action, a zero word and arch, so the paths start at byte
    // 24, back to back. With "/a" and "/bc" the record is 24 + 3 + 4 = 31 bytes.
    put_int32(out, static_cast<int32_t>(paths.size()));
    put_int32(out, action);
    put_int32(out, 0);
    put_int32(out, arch);
    for (auto const& path : paths)
        put_text(out, path);
    return finish(std::move(out));
}

Bytes dock_hidden_request(int8_t hidden)
{
    auto out = start(MCCMD_SET_DOCK_HIDDEN);
    // A single byte, not a word, so this record is 9 bytes long.
    out.push_back(static_cast<std::byte>(hidden));
    return finish(std::move(out));
}

Result<Bytes> replace_file_request(int32_t mode, std::string_view src_path, std::string_view dst_path)
{
    // Mode takes bytes 8 to 11 and the source field 12 to 311, so the destination starts at 312;
    // source "a" and destination "b" give 314 bytes.
    auto out = start(MCCMD_REPLACE_FILE);
    put_int32(out, mode);
    if (!put_fixed_text(out, src_path))
        return std::unexpected(std::string("the source path takes more than 299 bytes"));
    put_text(out, dst_path);
    return finish(std::move(out));
}

Bytes text_request(int32_t code, std::string_view text)
{
    auto out = start(code);
    put_text(out, text);
    return finish(std::move(out));
}

Result<Bytes> launchd_toggle_request(int32_t action, std::string_view label, std::string_view plist_path)
{
    // The replace-file layout again: an action word, the label in the fixed field from byte 12,
    // then the plist path from byte 312.
    auto out = start(MCCMD_LAUNCHD_TOGGLE);
    put_int32(out, action);
    if (!put_fixed_text(out, label))
        return std::unexpected(std::string("the label takes more than 299 bytes"));
    put_text(out, plist_path);
    return finish(std::move(out));
}

Result<Reply> parse_reply(std::span<const std::byte> data, int32_t request_magic)
{
    // Zero bytes is the empty reply and needs no further checks.
    if (data.empty())
        return EmptyReply {};
    if (data.size() < kSimpleReplySize)
        return std::unexpected("reply of " + std::to_string(data.size()) + " bytes is shorter than a reply record");
    SimpleReply simple { get<int32_t>(data, 0), get<int32_t>(data, 4), get<int32_t>(data, 8) };
    // A negative size field is refused before the cast, which would otherwise turn it into a huge
    // length.
    if (simple.size < 0 || static_cast<size_t>(simple.size) != data.size())
        return std::unexpected("reply size field " + std::to_string(simple.size) + " differs from its length "
            + std::to_string(data.size()));
    if (simple.magic != request_magic)
        return std::unexpected("reply magic " + std::to_string(simple.magic) + " differs from the request's");
    // A reply of exactly the simple size is a simple reply whatever the code.
    if (data.size() == kSimpleReplySize)
        return simple;
    if (request_magic == MCCMD_TASK_PORT && data.size() == kTaskPortReplySize)
        return TaskPortReply { simple, get<uint32_t>(data, 12) };
    if (request_magic == MCCMD_PATH_SIZE && data.size() == kSizeReplySize)
        return SizeReply { simple, get<uint64_t>(data, 12) };
    if (request_magic == MCCMD_PORT_STAT && data.size() >= kPortReplyHeaderSize) {
        PortSurveyReply survey { simple, get<int32_t>(data, 12), get<int32_t>(data, 16), {} };
        // The survey needs data_size to equal count times kPortRecordSize and the data to hold
        // that many bytes after the header. Each entry then reads state at offset 0, pid at 4 and
        // port at 108 of its record.
        if (survey.count < 0 || survey.data_size != survey.count * static_cast<int32_t>(kPortRecordSize)
            || data.size() < kPortReplyHeaderSize + static_cast<size_t>(survey.data_size))
            return std::unexpected(std::string("port-survey reply with inconsistent counts"));
        for (int32_t i = 0; i < survey.count; ++i) {
            size_t at = kPortReplyHeaderSize + static_cast<size_t>(i) * kPortRecordSize;
            survey.entries.push_back({ get<int32_t>(data, at), get<int32_t>(data, at + 4), get<int32_t>(data, at + 108) });
        }
        return survey;
    }
    return std::unexpected("unexpected reply of " + std::to_string(data.size()) + " bytes");
}

std::string to_hex(std::span<const std::byte> data)
{
    // Lowercase, high nibble first: the byte 0x3f becomes "3f".
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out += kHex[static_cast<uint8_t>(b) >> 4];
        out += kHex[static_cast<uint8_t>(b) & 0xf];
    }
    return out;
}

Result<Bytes> from_hex(std::string_view hex)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // An odd length is refused before any digit is looked at.
    if (hex.size() % 2)
        return std::unexpected(std::string("hex text has an odd number of digits"));
    Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]);
        int lo = digit(hex[i + 1]);
        // The position given is that of the first bad digit in the pair: "0g" reports position 1,
        // and "g0" position 0.
        if (hi < 0 || lo < 0)
            return std::unexpected("not a hex digit at position " + std::to_string(hi < 0 ? i : i + 1));
        out.push_back(std::byte(hi * 16 + lo));
    }
    return out;
}

}
