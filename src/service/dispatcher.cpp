/*
 * Turns a request buffer into one reply record by routing on its command code. cmdDispather reads
 * the header's magic, which doubles as the command code, finds the matching row in a constant
 * table, decodes the whole request only for a known code, and calls that row's handler. Most
 * handlers wrap a 32-bit outcome in a 12-byte simple reply carrying the request's magic; the
 * task-port and path-size rows build their own reply shapes.
 */
#include "service/dispatcher.h"

#include "files/dock_flag.h"
#include "files/fat_strip.h"
#include "files/path_list.h"
#include "files/path_size.h"
#include "files/replace.h"
#include "protocol/decoder.h"
#include "system/kext.h"
#include "system/launchd.h"
#include "system/processes.h"

#include <algorithm>
#include <array>

namespace quillmoor {

namespace {

ReplyRecord simple(int32_t result, const Request& request)
{
    return LEXPCFunction::cmdSimpleReply(result, request.magic);
}

// The low 32 bits of a 64-bit result, in two's complement.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// Action codes outside 1 to 5 get result -1 without touching any path; only the thin action reads
// the payload's arch field.
ReplyRecord file_action(const Request& request)
{
    auto const& p = request.as<FileActionPayload>();
    PathList paths = p.paths;
    switch (p.action) {
    case FILE_ACTION_REMOVE: return simple(remove_path_list(paths), request);
    case FILE_ACTION_STRIP_SLICES: return simple(strip_path_list(paths), request);
    case FILE_ACTION_TRASH: return simple(trash_path_list(paths), request);
    case FILE_ACTION_TRUNCATE: return simple(truncate_path_list(paths), request);
    case FILE_ACTION_THIN: return simple(thin_path_list(paths, p.arch), request);
    default: return simple(-1, request);
    }
}

// A plain function pointer is enough because every handler lambda is captureless, which lets the
// whole table stay constexpr.
struct Route {
    int32_t code;
    ReplyRecord (*handle)(const Request&);
};

// The routing table: each command code with its handler and how the handler's outcome
// becomes the reply. 8026 has no row: the service object routes it to the port survey.
constexpr std::array kRoutes = {
    Route { MCCMD_TASK_PORT, [](const Request& r) { return get_task_port(r.as<PidPayload>().pid); } },
    Route { MCCMD_KILL_PROCESS, [](const Request& r) { return simple(kill_process(r.as<PidPayload>().pid), r); } },
    Route { MCCMD_FILE_ACTION, file_action },
    // Any non-zero `hidden` counts as true, as a C boolean would.
    Route { MCCMD_SET_DOCK_HIDDEN,
        [](const Request& r) { return simple(set_dock_hidden(r.as<DockHiddenPayload>().hidden != 0) ? 0 : -1, r); } },
    Route { MCCMD_REPLACE_FILE,
        [](const Request& r) {
            auto const& p = r.as<ReplaceFilePayload>();
            return simple(replace_file(p.src_path, p.dst_path, p.mode), r);
        } },
    Route { MCCMD_LAUNCHD_UNLOAD, [](const Request& r) { return simple(unload_launchd_job(r.as<TextPayload>().text), r); } },
    Route { MCCMD_PATH_SIZE, [](const Request& r) { return measure_path_size(r.as<TextPayload>().text); } },
    Route { MCCMD_KEXT_UNINSTALL_BY_ID,
        [](const Request& r) { return simple(low32(LEKextManager::ac_uninstallKextWithBundleId(r.as<TextPayload>().text)), r); } },
    Route { MCCMD_LOGIN_ITEM_REMOVE,
        [](const Request& r) { return simple(low32(LEXPCFunction::ac_removeLoginItem(r.as<TextPayload>().text)), r); } },
    Route { MCCMD_KEXT_UNINSTALL_BY_PATH,
        [](const Request& r) { return simple(low32(LEKextManager::ac_uninstallKextWithPath(r.as<TextPayload>().text)), r); } },
    Route { MCCMD_PKG_FORGET,
        [](const Request& r) { return simple(low32(LEXPCFunction::removePkgInfoBy(r.as<TextPayload>().text)), r); } },
    Route { MCCMD_KILL_VERIFIED,
        [](const Request& r) {
            auto const& p = r.as<KillVerifiedPayload>();
            return simple(kill_process_verified(p.pid, p.name), r);
        } },
    Route { MCCMD_LAUNCHD_TOGGLE,
        [](const Request& r) {
            auto const& p = r.as<LaunchdTogglePayload>();
            return simple(toggle_launchd_job(p.action, p.label, p.plist_path), r);
        } },
    Route { MCCMD_LAUNCHD_IS_LOADED,
        [](const Request& r) { return simple(is_launchd_job_loaded(r.as<TextPayload>().text), r); } },
};

const Route* find_route(int32_t code)
{
    // Linear search over the fourteen rows; 8026 and any unknown code find nothing.
    auto it = std::ranges::find(kRoutes, code, &Route::code);
    return it == kRoutes.end() ? nullptr : &*it;
}

}

ReplyRecord LEXPCFunction::cmdSimpleReply(int32_t result, int32_t magic)
{
    auto reply = allocate_reply(kSimpleReplySize, magic);
    // result is written only on success; size and magic were already set by allocate_reply.
    if (reply)
        reply->result = result;
    return reply;
}

void LEXPCFunction::cmdDispather(std::span<const std::byte> cmd, ReplyRecord* result)
{
    if (!cmd.data() || !result)
        return;
    // Cleared first, so every early return below leaves the empty reply rather than a stale one.
    result->reset();

    // Only the header is looked at here; a buffer without a readable magic gets the empty reply.
    auto magic = peek_magic(cmd);
    if (!magic)
        return;
    auto const* route = find_route(*magic);
    // An unrouted code is answered with the empty reply, not with a -1 result.
    if (!route)
        return;

    auto request = decode_request(cmd);
    if (!request) {
        // A request whose fields run past its data is refused before any handler runs.
        *result = cmdSimpleReply(-1, *magic);
        return;
    }
    *result = route->handle(*request);
}

}
