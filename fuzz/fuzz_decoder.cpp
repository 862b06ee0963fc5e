// The request decoder over every command code. Decoding only: no handler runs. Besides
// crashes and sanitizer reports, each decoded request is checked against the record
// layouts: every text lies inside the request, ends at a NUL there and inside its
// width, and a request is refused exactly when a field it needs is missing.

#include "fuzz_support.h"
#include "protocol/decoder.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

using namespace quillmoor;
using quillmoor::fuzz::check;

namespace {

// Every code with a layout, its neighbours and codes without a command. The first input
// byte picks one; a pick past the table keeps the code the bytes hold.
constexpr std::array<int32_t, 20> kCodes = { 8001, 8005, 8006, 8007, 8013, 8019, 8020, 8022, 8023, 8026, 8027, 8028,
    8029, 8040, 8041, 0, 8002, 8030, 8042, -8006 };

// A second, independent reading of the layouts: the offset just past the NUL of the text
// at `offset`, when that NUL lies inside the data and inside `width`.
std::optional<size_t> text_end(std::span<const std::byte> data, size_t offset, size_t width = SIZE_MAX)
{
    for (size_t i = offset; i < data.size() && i - offset < width; ++i) {
        if (data[i] == std::byte { 0 })
            return i + 1;
    }
    return std::nullopt;
}

bool well_formed(int32_t code, std::span<const std::byte> data)
{
    auto has = [&](size_t bytes) { return data.size() >= bytes; };
    switch (code) {
    case 8001:
    case 8005:
        return has(12);
    case 8007:
        return has(9);
    case 8029:
        return has(12) && text_end(data, 12);
    case 8013:
    case 8040:
        return has(12) && text_end(data, 12, 300) && text_end(data, 312);
    case 8019:
    case 8020:
    case 8022:
    case 8023:
    case 8027:
    case 8028:
    case 8041:
        return text_end(data, 8).has_value();
    case 8006: {
        if (!has(24))
            return false;
        int32_t count = load_le<int32_t>(data.data() + 8);
        int32_t action = load_le<int32_t>(data.data() + 12);
        if (action < 1 || action > 5)
            return true;
        size_t cursor = 24;
        for (int32_t i = 0; i < count; ++i) {
            auto end = text_end(data, cursor);
            if (!end)
                return false;
            cursor = *end;
        }
        return true;
    }
    default:
        return true;
    }
}

// `text` is a view into `data` starting at `offset`, with a NUL right behind it.
void check_text(std::span<const std::byte> data, std::string_view text, size_t offset, const char* what)
{
    auto const* base = reinterpret_cast<const char*>(data.data());
    check(text.data() == base + offset, what);
    check(offset + text.size() < data.size(), what);
    check(text.find('\0') == std::string_view::npos, what);
    check(data[offset + text.size()] == std::byte { 0 }, what);
}

void check_request(std::span<const std::byte> data, const Request& request)
{
    check(request.magic == load_le<int32_t>(data.data() + 4), "magic is bytes 4 to 7");
    auto int_at = [&](size_t offset) { return load_le<int32_t>(data.data() + offset); };
    switch (request.magic) {
    case 8001:
    case 8005:
        check(request.as<PidPayload>().pid == int_at(8), "pid is bytes 8 to 11");
        break;
    case 8007:
        check(request.as<DockHiddenPayload>().hidden == static_cast<int8_t>(data[8]), "hidden is byte 8");
        break;
    case 8029: {
        auto const& p = request.as<KillVerifiedPayload>();
        check(p.pid == int_at(8), "pid is bytes 8 to 11");
        check_text(data, p.name, 12, "name at byte 12");
        break;
    }
    case 8013: {
        auto const& p = request.as<ReplaceFilePayload>();
        check(p.mode == int_at(8), "mode is bytes 8 to 11");
        check_text(data, p.src_path, 12, "src_path at byte 12");
        check(p.src_path.size() < 300, "src_path inside its 300 bytes");
        check_text(data, p.dst_path, 312, "dst_path at byte 312");
        break;
    }
    case 8040: {
        auto const& p = request.as<LaunchdTogglePayload>();
        check(p.action == int_at(8), "action is bytes 8 to 11");
        check_text(data, p.label, 12, "label at byte 12");
        check(p.label.size() < 300, "label inside its 300 bytes");
        check_text(data, p.plist_path, 312, "plist_path at byte 312");
        break;
    }
    case 8019:
    case 8020:
    case 8022:
    case 8023:
    case 8027:
    case 8028:
    case 8041:
        check_text(data, request.as<TextPayload>().text, 8, "text at byte 8");
        break;
    case 8006: {
        auto const& p = request.as<FileActionPayload>();
        check(p.count == int_at(8) && p.action == int_at(12) && p.arch == int_at(20), "path-list header fields");
        bool read_paths = p.action >= 1 && p.action <= 5 && p.count > 0;
        check(p.paths.size() == (read_paths ? static_cast<size_t>(p.count) : 0), "one path per count");
        size_t cursor = 24;
        for (auto path : p.paths) {
            check_text(data, path, cursor, "paths back to back from byte 24");
            cursor += path.size() + 1;
        }
        break;
    }
    default:
        check(std::holds_alternative<std::monostate>(request.payload), "no payload read for other codes");
        break;
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return 0;
    // A copy of exactly the request's length, so that the sanitizer sees any read past it.
    std::vector<std::byte> data(size - 1);
    if (!data.empty())
        std::memcpy(data.data(), bytes + 1, data.size());
    if (bytes[0] < kCodes.size() && data.size() >= 8)
        store_le<int32_t>(data.data() + 4, kCodes[bytes[0]]);

    auto request = decode_request(data);
    if (data.size() < 8) {
        check(!request && request.error() == DecodeError::ShorterThanHeader, "short request refused as such");
        return 0;
    }
    int32_t code = load_le<int32_t>(data.data() + 4);
    bool expected = well_formed(code, data);
    check(request.has_value() == expected, "refused exactly when a field is missing");
    if (!request) {
        check(request.error() == DecodeError::Malformed, "a request with a header is malformed, not short");
        return 0;
    }
    check_request(data, *request);
    return 0;
}
