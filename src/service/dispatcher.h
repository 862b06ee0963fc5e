#pragma once

#include "protocol/records.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmoor {

// The command class: class methods only, no state. The methods are defined next to
// the subsystem they belong to (the port survey in system/, the folder walk in files/).
class LEXPCFunction {
public:
    LEXPCFunction() = delete;

    // A new 12-byte simple reply; null when the allocator has nothing to give.
    static ReplyRecord cmdSimpleReply(int32_t result, int32_t magic);

    // Turns one request into at most one reply record. On return `*result` is null (the
    // empty reply) or the reply record. A null request or result pointer writes nothing.
    static void cmdDispather(std::span<const std::byte> cmd, ReplyRecord* result);

    // 8026, routed here by the service object, never by the dispatcher.
    static void cmdForStatPort(std::span<const std::byte> cmd, ReplyRecord* result);

    static uint64_t fastFolderSizeAtFSRef(const std::string& path, bool diskMode);

    // 8023 and 8028: the request's text at byte 8.
    static int64_t ac_removeLoginItem(std::string_view item_name);
    static int64_t removePkgInfoBy(std::string_view package_id);
};

}
