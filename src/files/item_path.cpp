/*
 * Cuts a request's path into an opened folder and a final component, so that later operations act
 * on that component without resolving it. It also opens subfolders relative to a folder descriptor
 * and builds the mount keys used to compare file systems.
 */
#include "files/item_path.h"

#include "platform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quillmoor {

std::optional<SplitPath> split_item_path(std::string_view path)
{
    // A lone "/" is kept, so "a/b//" becomes "a/b" while "/" still reaches the root test below.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty() || path == "/")
        return std::nullopt;

    SplitPath split;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        split.folder = ".";
        split.name = path;
    } else {
        // "/etc" gives folder "/" and name "etc"; "a/b" gives folder "a" and name "b".
        split.folder = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
        split.name = path.substr(slash + 1);
    }
    if (split.name == "." || split.name == "..")
        return std::nullopt;
    return split;
}

ErrorOr<ItemPath> open_item_path(std::string_view path)
{
    auto split = split_item_path(path);
    if (!split)
        return fail(EINVAL, "path names no item of its own");
    auto folder = sys::open_at(AT_FDCWD, split->folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (!folder)
        return std::unexpected(folder.error());
    return ItemPath { std::move(*folder), std::move(split->name) };
}

ErrorOr<UniqueFd> open_subfolder(int dirfd, const char* name)
{
    return sys::open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
}

ErrorOr<MountKey> mount_key(int fd)
{
    auto stx = sys::statx_at(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID);
    if (!stx)
        return std::unexpected(stx.error());
    MountKey key;
    key.device = makedev(stx->stx_dev_major, stx->stx_dev_minor);
    // When the kernel reports no mount id, it stays 0, so keys then compare by device alone.
    if (stx->stx_mask & STATX_MNT_ID)
        key.mount_id = stx->stx_mnt_id;
    return key;
}

}
