/*
 * Names command codes and builds reply records: each reply is a zero-filled block from the system
 * allocator whose header holds its own size and magic, and the bytes sent for a reply are read
 * back from that size field.
 */
#include "protocol/records.h"

#include <cstring>

namespace quillmoor {

std::string_view command_name(int32_t code)
{
    switch (code) {
    case MCCMD_TASK_PORT: return "MCCMD_TASK_PORT";
    case MCCMD_KILL_PROCESS: return "MCCMD_KILL_PROCESS";
    case MCCMD_FILE_ACTION: return "MCCMD_FILE_ACTION";
    case MCCMD_SET_DOCK_HIDDEN: return "MCCMD_SET_DOCK_HIDDEN";
    case MCCMD_REPLACE_FILE: return "MCCMD_REPLACE_FILE";
    case MCCMD_LAUNCHD_UNLOAD: return "MCCMD_LAUNCHD_UNLOAD";
    case MCCMD_PATH_SIZE: return "MCCMD_PATH_SIZE";
    case MCCMD_KEXT_UNINSTALL_BY_ID: return "MCCMD_KEXT_UNINSTALL_BY_ID";
    case MCCMD_LOGIN_ITEM_REMOVE: return "MCCMD_LOGIN_ITEM_REMOVE";
    case MCCMD_PORT_STAT: return "MCCMD_PORT_STAT";
    case MCCMD_KEXT_UNINSTALL_BY_PATH: return "MCCMD_KEXT_UNINSTALL_BY_PATH";
    case MCCMD_PKG_FORGET: return "MCCMD_PKG_FORGET";
    case MCCMD_KILL_VERIFIED: return "MCCMD_KILL_VERIFIED";
    case MCCMD_LAUNCHD_TOGGLE: return "MCCMD_LAUNCHD_TOGGLE";
    case MCCMD_LAUNCHD_IS_LOADED: return "MCCMD_LAUNCHD_IS_LOADED";
    default: return {};
    }
}

ReplyRecord allocate_reply(size_t size, int32_t magic)
{
    // calloc zero-fills the block, so result and any field a handler leaves unset read as 0.
    auto* block = static_cast<mc_pipe_result*>(std::calloc(1, size));
    if (!block)
        return nullptr;
    block->size = static_cast<int32_t>(size);
    block->magic = magic;
    return ReplyRecord(block);
}

std::span<const std::byte> reply_bytes(const mc_pipe_result& reply)
{
    // A negative size gives an empty span rather than a huge length; a size of -1 yields zero
    // bytes.
    auto size = reply.size < 0 ? 0 : static_cast<size_t>(reply.size);
    return { reinterpret_cast<const std::byte*>(&reply), size };
}

}
