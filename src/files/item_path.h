#pragma once

// Naming the item a request's path designates, as a folder descriptor and a final
// component, so that the operations on the item never follow that component.

#include "platform/error.h"
#include "platform/file_access.h"
#include "platform/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quillmoor {

// A path cut into the folder above its final component and that component. Trailing
// slashes are dropped first, as the platform's path operations drop them.
struct SplitPath {
    std::string folder;
    std::string name;
};

// No value when the path names no item of its own: the empty path, the root folder, or
// a final component "." or "..".
std::optional<SplitPath> split_item_path(std::string_view path);

// The item a path names: its folder, opened by resolving the path above the final
// component as the system always does, and the final component itself.
struct ItemPath {
    UniqueFd folder;
    std::string name;
};

// EINVAL when split_item_path gives no value.
ErrorOr<ItemPath> open_item_path(std::string_view path);

// Opens the folder `name` inside `dirfd` for reading, failing with ELOOP or ENOTDIR
// when `name` is a symbolic link or anything but a folder.
ErrorOr<UniqueFd> open_subfolder(int dirfd, const char* name);

// Which mount a file lies on: two items are on the same file system exactly when their
// keys are equal. A bind mount of the same device counts as another file system.
struct MountKey {
    dev_t device { 0 };
    uint64_t mount_id { 0 };
    bool operator==(const MountKey&) const = default;
};

ErrorOr<MountKey> mount_key(int fd);

}
