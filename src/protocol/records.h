#pragma once

// The request and reply records exchanged with the companion application. Integers
// are little-endian, records are byte-packed, texts are NUL-terminated UTF-8.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

static_assert(std::endian::native == std::endian::little, "the records are read and written in host order");

namespace quillmoor {

enum CommandCode : int32_t {
    MCCMD_TASK_PORT = 8001,
    MCCMD_KILL_PROCESS = 8005,
    MCCMD_FILE_ACTION = 8006,
    MCCMD_SET_DOCK_HIDDEN = 8007,
    MCCMD_REPLACE_FILE = 8013,
    MCCMD_LAUNCHD_UNLOAD = 8019,
    MCCMD_PATH_SIZE = 8020,
    MCCMD_KEXT_UNINSTALL_BY_ID = 8022,
    MCCMD_LOGIN_ITEM_REMOVE = 8023,
    MCCMD_PORT_STAT = 8026,
    MCCMD_KEXT_UNINSTALL_BY_PATH = 8027,
    MCCMD_PKG_FORGET = 8028,
    MCCMD_KILL_VERIFIED = 8029,
    MCCMD_LAUNCHD_TOGGLE = 8040,
    MCCMD_LAUNCHD_IS_LOADED = 8041,
};

enum FileAction : int32_t {
    FILE_ACTION_REMOVE = 1,
    FILE_ACTION_STRIP_SLICES = 2,
    FILE_ACTION_TRASH = 3,
    FILE_ACTION_TRUNCATE = 4,
    FILE_ACTION_THIN = 5,
};

// The name of a command code ("MCCMD_TASK_PORT"), or an empty view for a code that
// names no command.
std::string_view command_name(int32_t code);

// The request header. The payload follows at byte 8.
struct mc_pipe_cmd {
    int32_t size;
    int32_t magic;
};

// The reply header. Longer reply shapes carry extra fields from byte 12.
struct mc_pipe_result {
    int32_t size;
    int32_t magic;
    int32_t result;
};

static_assert(sizeof(mc_pipe_cmd) == 8);
static_assert(sizeof(mc_pipe_result) == 12);

// One entry of the port-survey reply.
struct mc_port_record {
    int32_t state;
    int32_t pid;
    uint8_t reserved1[100];
    int32_t port;
    uint8_t reserved2[300];
};

static_assert(sizeof(mc_port_record) == 412);

inline constexpr size_t kSimpleReplySize = 12;
inline constexpr size_t kTaskPortReplySize = 16;
inline constexpr size_t kSizeReplySize = 20;
inline constexpr size_t kPortReplyHeaderSize = 20;
inline constexpr size_t kPortRecordSize = sizeof(mc_port_record);
inline constexpr size_t kTextFieldWidth = 300;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A reply record in a block of exactly `size` bytes from the system allocator.
using ReplyRecord = std::unique_ptr<mc_pipe_result, FreeDeleter>;

// A zero-filled reply record of `size` bytes with `size` and `magic` set; null when the
// allocator has nothing to give (the call is then answered with the empty reply).
ReplyRecord allocate_reply(size_t size, int32_t magic);

// The bytes of a reply record: its first `size` bytes.
std::span<const std::byte> reply_bytes(const mc_pipe_result& reply);

// Little-endian field access at a byte offset, for the fields behind the headers.
template<typename T>
inline T load_le(const std::byte* at)
{
    T value;
    __builtin_memcpy(&value, at, sizeof value);
    return value;
}

template<typename T>
inline void store_le(std::byte* at, T value)
{
    __builtin_memcpy(at, &value, sizeof value);
}

inline std::byte* reply_data(mc_pipe_result* reply) { return reinterpret_cast<std::byte*>(reply); }

}
