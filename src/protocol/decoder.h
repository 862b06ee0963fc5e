#pragma once

// The one place that reads request bytes. Every read is checked against the length of
// the request data (the `size` field plays no part), so no request makes the daemon
// read outside it. Handlers get typed views into the request, which stays in place.

#include "protocol/records.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmoor {

// 8001, 8005.
struct PidPayload {
    int32_t pid;
};

// 8029.
struct KillVerifiedPayload {
    int32_t pid;
    std::string_view name;
};

// 8006. `paths` holds the `count` strings of the path list (without their NULs); it is
// empty when `count` is 0 or less and when `action` is outside 1 to 5, whose paths are
// not read.
struct FileActionPayload {
    int32_t count;
    int32_t action;
    int32_t arch;
    std::vector<std::string_view> paths;
};

// 8007.
struct DockHiddenPayload {
    int8_t hidden;
};

// 8013.
struct ReplaceFilePayload {
    int32_t mode;
    std::string_view src_path;
    std::string_view dst_path;
};

// 8019, 8020, 8022, 8023, 8027, 8028, 8041: one text at byte 8.
struct TextPayload {
    std::string_view text;
};

// 8040.
struct LaunchdTogglePayload {
    int32_t action;
    std::string_view label;
    std::string_view plist_path;
};

// Codes whose payload is not read: 8026 and every code without a command.
using Payload = std::variant<std::monostate, PidPayload, KillVerifiedPayload, FileActionPayload, DockHiddenPayload,
    ReplaceFilePayload, TextPayload, LaunchdTogglePayload>;

struct Request {
    int32_t magic;
    Payload payload;

    template<typename T>
    const T& as() const { return std::get<T>(payload); }
};

enum class DecodeError {
    // Fewer than the 8 bytes of the header: answered with the empty reply.
    ShorterThanHeader,
    // The header is there but a field the command reads is not, or a text has no NUL
    // inside the data or inside its 300-byte width: answered with a simple reply -1.
    Malformed,
};

std::expected<Request, DecodeError> decode_request(std::span<const std::byte> data);

// The `magic` of a request of at least 8 bytes.
std::expected<int32_t, DecodeError> peek_magic(std::span<const std::byte> data);

}
