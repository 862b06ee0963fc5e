#include "files/replace.h"

#include "files/copy_tree.h"
#include "files/item_path.h"
#include "files/remove_tree.h"
#include "platform/system.h"
#include "platform/utf8.h"

#include <cstdio>
#include <fcntl.h>

namespace quillmoor {

namespace {

// The source takes the destination's place in one rename and keeps its own metadata. A
// rename cannot put an item over a folder that holds anything, nor over an item of
// another kind; then the two change places in one exchange and the old item, now at the
// source's name, is removed, so that no backup remains. Across file systems nothing
// moves: the rename fails with EXDEV and both items stay as they were.
ErrorOr<void> replace_by_rename(const std::string& src_path, const std::string& dst_path)
{
    auto from = open_item_path(src_path);
    if (!from)
        return std::unexpected(from.error());
    auto to = open_item_path(dst_path);
    if (!to)
        return std::unexpected(to.error());

    auto renamed = sys::rename_at2(from->folder.get(), from->name.c_str(), to->folder.get(), to->name.c_str(), 0);
    if (renamed)
        return {};
    switch (renamed.error().code) {
    case EISDIR:
    case ENOTDIR:
    case ENOTEMPTY:
    case EEXIST:
        break;
    default:
        return renamed;
    }
    auto exchanged = sys::rename_at2(from->folder.get(), from->name.c_str(), to->folder.get(), to->name.c_str(),
        RENAME_EXCHANGE);
    if (!exchanged)
        return exchanged;
    return remove_item_at(from->folder.get(), from->name.c_str());
}

ErrorOr<void> replace_by_copy(const std::string& src_path, const std::string& dst_path)
{
    auto to = open_item_path(dst_path);
    if (!to)
        return std::unexpected(to.error());
    // The existence test follows a link at the destination; the removal then takes the
    // link itself, never what it points to.
    if (sys::fstat_at(to->folder.get(), to->name.c_str(), 0)) {
        if (auto removed = remove_item_at(to->folder.get(), to->name.c_str()); !removed)
            return removed;
    }
    auto from = open_item_path(src_path);
    if (!from)
        return std::unexpected(from.error());
    return copy_item_at(from->folder.get(), from->name.c_str(), to->folder.get(), to->name.c_str());
}

}

int32_t replace_file(std::string_view src_path, std::string_view dst_path, int32_t mode)
{
    if (mode != 1 && mode != 2)
        return -1;
    auto src = decode_utf8(src_path);
    auto dst = decode_utf8(dst_path);
    if (!src || !dst)
        return -1;
    auto replaced = mode == 1 ? replace_by_rename(*src, *dst) : replace_by_copy(*src, *dst);
    return replaced ? 0 : -1;
}

}
