#include "files/remove_tree.h"

#include "files/item_path.h"
#include "platform/system.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillmoor {

namespace {

// One folder of the walk and the names it held when it was opened. Its descriptor is
// let go while the walk is deep below it, and then taken again on the way back up.
struct Level {
    UniqueFd fd;
    dev_t device;
    ino_t inode;
    std::vector<std::string> names;
    size_t next { 0 };
};

// How many folders of one walk are held open at most, so that a deep tree does not run
// the daemon out of descriptors.
constexpr size_t kOpenLevels = 128;

// The folder above `child`, taken again through its ".." entry. It must be the very
// folder the walk left (same device and inode): a folder moved elsewhere meanwhile ends
// the walk rather than send it into another tree.
ErrorOr<UniqueFd> reopen_parent(int child, const Level& parent)
{
    auto fd = open_subfolder(child, "..");
    if (!fd)
        return std::unexpected(fd.error());
    auto st = sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (st->st_dev != parent.device || st->st_ino != parent.inode)
        return fail(ESTALE, "folder moved during removal");
    return std::move(*fd);
}

// Every folder is entered through a descriptor of the folder above it, opened with
// O_NOFOLLOW|O_DIRECTORY, and every entry is removed relative to the descriptor of its
// own folder. A folder swapped for a symbolic link while the walk runs is therefore met
// as the link, which is removed itself; no path is ever resolved again from the top.
// The levels live on the heap, so a deep tree costs no stack.
void remove_contents(UniqueFd top, const MountKey& mount)
{
    std::vector<Level> levels;
    auto top_st = sys::fstat(top.get());
    auto names = list_folder(top.get());
    if (!top_st || !names)
        return;
    levels.push_back(Level { std::move(top), top_st->st_dev, top_st->st_ino, std::move(*names) });

    while (!levels.empty()) {
        auto& level = levels.back();
        if (level.next == level.names.size()) {
            if (levels.size() == 1)
                return;
            auto& parent = levels[levels.size() - 2];
            if (!parent.fd) {
                auto fd = reopen_parent(level.fd.get(), parent);
                if (!fd)
                    return;
                parent.fd = std::move(*fd);
            }
            levels.pop_back();
            (void)sys::unlink_at(parent.fd.get(), parent.names[parent.next - 1].c_str(), AT_REMOVEDIR);
            continue;
        }

        int dirfd = level.fd.get();
        auto const* name = level.names[level.next++].c_str();
        auto st = sys::fstat_at(dirfd, name, AT_SYMLINK_NOFOLLOW);
        if (!st)
            continue;
        if (!S_ISDIR(st->st_mode)) {
            (void)sys::unlink_at(dirfd, name, 0);
            continue;
        }
        auto child = open_subfolder(dirfd, name);
        if (!child) {
            if (child.error().code == ELOOP || child.error().code == ENOTDIR)
                (void)sys::unlink_at(dirfd, name, 0);
            continue;
        }
        // A mount point inside the tree is left as it is, with everything on it.
        auto key = mount_key(child->get());
        auto child_st = sys::fstat(child->get());
        if (!key || *key != mount || !child_st)
            continue;
        auto child_names = list_folder(child->get());
        if (!child_names)
            continue;
        if (levels.size() >= kOpenLevels)
            levels[levels.size() - kOpenLevels].fd.reset();
        levels.push_back(Level { std::move(*child), child_st->st_dev, child_st->st_ino, std::move(*child_names) });
    }
}

}

ErrorOr<void> remove_item_at(int dirfd, const char* name)
{
    auto st = sys::fstat_at(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!st)
        return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode))
        return sys::unlink_at(dirfd, name, 0);

    auto top = open_subfolder(dirfd, name);
    if (!top) {
        // Replaced by something that is not a folder since the test: remove that.
        if (top.error().code == ELOOP || top.error().code == ENOTDIR)
            return sys::unlink_at(dirfd, name, 0);
        return std::unexpected(top.error());
    }
    auto mount = mount_key(top->get());
    if (!mount)
        return std::unexpected(mount.error());
    remove_contents(std::move(*top), *mount);
    return sys::unlink_at(dirfd, name, AT_REMOVEDIR);
}

ErrorOr<void> remove_item(std::string_view path)
{
    auto item = open_item_path(path);
    if (!item)
        return std::unexpected(item.error());
    return remove_item_at(item->folder.get(), item->name.c_str());
}

}
