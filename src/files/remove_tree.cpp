#include "files/remove_tree.h"

#include "files/item_path.h"
#include "platform/system.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillmoor {

namespace {

// One open folder of the walk and the names it held when it was opened.
struct Level {
    UniqueFd fd;
    std::vector<std::string> names;
    size_t next { 0 };
};

// Every folder is entered through a descriptor of the folder above it, opened with
// O_NOFOLLOW|O_DIRECTORY, and every entry is removed relative to the descriptor of its
// own folder. A folder swapped for a symbolic link while the walk runs is therefore met
// as the link, which is removed itself; no path is ever resolved again from the top.
// The walk keeps its levels on the heap, so a deep tree costs descriptors, not stack.
void remove_contents(UniqueFd top, const MountKey& mount)
{
    std::vector<Level> levels;
    auto names = list_folder(top.get());
    if (!names)
        return;
    levels.push_back(Level { std::move(top), std::move(*names) });

    while (!levels.empty()) {
        auto& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            if (!levels.empty()) {
                auto& parent = levels.back();
                (void)sys::unlink_at(parent.fd.get(), parent.names[parent.next - 1].c_str(), AT_REMOVEDIR);
            }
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
        if (!key || *key != mount)
            continue;
        auto child_names = list_folder(child->get());
        if (!child_names)
            continue;
        levels.push_back(Level { std::move(*child), std::move(*child_names) });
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
