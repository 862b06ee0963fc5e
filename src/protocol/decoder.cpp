/*
 * Turns raw request bytes into a Request. peek_magic reads the code at byte 4 once the header is
 * whole, and layout_of maps that code to the fields its command uses. decode_payload then reads
 * those fields through Reader, which checks the bounds of the data on every access. A missing
 * field or a text without its NUL makes the whole request Malformed. Texts are views into the
 * caller's bytes, so those bytes must outlive the Request.
 */
#include "protocol/decoder.h"

#include <cstring>
#include <optional>

namespace quillmoor {

namespace {

// A bounds-checked reader over the request data.
class Reader {
public:
    explicit Reader(std::span<const std::byte> data) : m_data(data) {}

    std::optional<int32_t> int32_at(size_t offset) const
    {
        // The check is written as a subtraction so that offset + 4 cannot overflow; 10 bytes of
        // data allow offsets 0 to 6.
        if (offset > m_data.size() || m_data.size() - offset < sizeof(int32_t))
            return std::nullopt;
        return load_le<int32_t>(m_data.data() + offset);
    }

    std::optional<int8_t> int8_at(size_t offset) const
    {
        if (offset >= m_data.size())
            return std::nullopt;
        return static_cast<int8_t>(m_data[offset]);
    }

    // The text from `offset` to its NUL, which must lie inside the data and, when a
    // width is given, inside that width.
    std::optional<std::string_view> text_at(size_t offset, size_t width = SIZE_MAX) const
    {
        // The NUL search stops at the smaller of the width and the bytes left, so a field with no
        // NUL inside its width fails even when a NUL follows later.
        if (offset >= m_data.size())
            return std::nullopt;
        size_t limit = std::min(width, m_data.size() - offset);
        auto const* start = reinterpret_cast<const char*>(m_data.data() + offset);
        auto const* nul = static_cast<const char*>(std::memchr(start, 0, limit));
        if (!nul)
            return std::nullopt;
        return std::string_view(start, static_cast<size_t>(nul - start));
    }

private:
    std::span<const std::byte> m_data;
};

enum class Layout { None, Pid, KillVerified, FileAction, DockHidden, ReplaceFile, Text, LaunchdToggle };

// Codes that share a layout read the same offsets; any code not listed gets None, and its payload
// is not read.
Layout layout_of(int32_t code)
{
    switch (code) {
    case MCCMD_TASK_PORT:
    case MCCMD_KILL_PROCESS:
        return Layout::Pid;
    case MCCMD_FILE_ACTION:
        return Layout::FileAction;
    case MCCMD_SET_DOCK_HIDDEN:
        return Layout::DockHidden;
    case MCCMD_REPLACE_FILE:
        return Layout::ReplaceFile;
    case MCCMD_LAUNCHD_UNLOAD:
    case MCCMD_PATH_SIZE:
    case MCCMD_KEXT_UNINSTALL_BY_ID:
    case MCCMD_LOGIN_ITEM_REMOVE:
    case MCCMD_KEXT_UNINSTALL_BY_PATH:
    case MCCMD_PKG_FORGET:
    case MCCMD_LAUNCHD_IS_LOADED:
        return Layout::Text;
    case MCCMD_KILL_VERIFIED:
        return Layout::KillVerified;
    case MCCMD_LAUNCHD_TOGGLE:
        return Layout::LaunchdToggle;
    default:
        return Layout::None;
    }
}

// Reads count at 8, action at 12 and arch at 20. Paths are read only for actions from
// FILE_ACTION_REMOVE to FILE_ACTION_THIN.
std::optional<FileActionPayload> decode_file_action(const Reader& in)
{
    auto count = in.int32_at(8);
    auto action = in.int32_at(12);
    auto arch = in.int32_at(20);
    if (!count || !action || !arch)
        return std::nullopt;
    FileActionPayload payload { *count, *action, *arch, {} };
    if (*action < FILE_ACTION_REMOVE || *action > FILE_ACTION_THIN)
        return payload;
    // Paths follow one another from byte 24, each ended by its NUL; "a" then "bc" start at 24 and
    // 26. A count of 0 or less reads none.
    size_t cursor = 24;
    for (int32_t i = 0; i < *count; ++i) {
        auto text = in.text_at(cursor);
        if (!text)
            return std::nullopt;
        payload.paths.push_back(*text);
        cursor += text->size() + 1;
    }
    return payload;
}

std::optional<Payload> decode_payload(Layout layout, const Reader& in)
{
    switch (layout) {
    case Layout::None:
        return Payload {};
    case Layout::Pid:
        if (auto pid = in.int32_at(8))
            return PidPayload { *pid };
        return std::nullopt;
    case Layout::KillVerified: {
        auto pid = in.int32_at(8);
        auto name = in.text_at(12);
        if (!pid || !name)
            return std::nullopt;
        return KillVerifiedPayload { *pid, *name };
    }
    case Layout::FileAction:
        if (auto payload = decode_file_action(in))
            return std::move(*payload);
        return std::nullopt;
    case Layout::DockHidden:
        if (auto hidden = in.int8_at(8))
            return DockHiddenPayload { *hidden };
        return std::nullopt;
    case Layout::ReplaceFile: {
        auto mode = in.int32_at(8);
        // The source must end inside its fixed width; the destination may run to the end of the
        // data.
        auto src = in.text_at(12, kTextFieldWidth);
        auto dst = in.text_at(312);
        if (!mode || !src || !dst)
            return std::nullopt;
        return ReplaceFilePayload { *mode, *src, *dst };
    }
    case Layout::Text:
        if (auto text = in.text_at(8))
            return TextPayload { *text };
        return std::nullopt;
    case Layout::LaunchdToggle: {
        auto action = in.int32_at(8);
        auto label = in.text_at(12, kTextFieldWidth);
        auto plist = in.text_at(312);
        if (!action || !label || !plist)
            return std::nullopt;
        return LaunchdTogglePayload { *action, *label, *plist };
    }
    }
    return std::nullopt;
}

}

std::expected<int32_t, DecodeError> peek_magic(std::span<const std::byte> data)
{
    // Bytes 0 to 3 are not read.
    if (data.size() < sizeof(mc_pipe_cmd))
        return std::unexpected(DecodeError::ShorterThanHeader);
    return load_le<int32_t>(data.data() + 4);
}

std::expected<Request, DecodeError> decode_request(std::span<const std::byte> data)
{
    auto magic = peek_magic(data);
    if (!magic)
        return std::unexpected(magic.error());
    Reader in(data);
    // An unknown code still decodes, with an empty payload, so the caller decides how to answer
    // it.
    auto payload = decode_payload(layout_of(*magic), in);
    if (!payload)
        return std::unexpected(DecodeError::Malformed);
    return Request { *magic, std::move(*payload) };
}

}
