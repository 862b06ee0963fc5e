#include "files/item_path.h"

#include "platform/system.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quillmoor {

std::optional<SplitPath> split_item_path(std::string_view path)
{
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

ErrorOr<RegularFile> open_regular_file(int dirfd, const char* name, int access)
{
    auto fd = sys::open_at(dirfd, name, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd)
        return std::unexpected(fd.error());
    auto st = sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode))
        return fail(EINVAL, "not a regular file");
    return RegularFile { std::move(*fd), *st };
}

ErrorOr<std::vector<std::string>> list_folder(int fd)
{
    // A descriptor of its own, so that reading the entries moves no offset of `fd`.
    auto reader = sys::open_at(fd, ".", O_RDONLY | O_DIRECTORY);
    if (!reader)
        return std::unexpected(reader.error());

    // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
    constexpr size_t kReclenOffset = 16;
    constexpr size_t kNameOffset = 19;
    std::vector<std::string> names;
    std::array<std::byte, 32768> buffer;
    for (;;) {
        auto n = sys::getdents64(reader->get(), buffer);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return names;
        for (size_t offset = 0; offset + kNameOffset < *n;) {
            uint16_t reclen = 0;
            std::memcpy(&reclen, buffer.data() + offset + kReclenOffset, sizeof reclen);
            if (reclen <= kNameOffset || offset + reclen > *n)
                return fail(EIO, "malformed directory entry");
            auto const* name = reinterpret_cast<const char*>(buffer.data() + offset + kNameOffset);
            std::string_view entry(name, ::strnlen(name, reclen - kNameOffset));
            if (entry != "." && entry != "..")
                names.emplace_back(entry);
            offset += reclen;
        }
    }
}

ErrorOr<MountKey> mount_key(int fd)
{
    auto stx = sys::statx_at(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID);
    if (!stx)
        return std::unexpected(stx.error());
    MountKey key;
    key.device = makedev(stx->stx_dev_major, stx->stx_dev_minor);
    if (stx->stx_mask & STATX_MNT_ID)
        key.mount_id = stx->stx_mnt_id;
    return key;
}

}
