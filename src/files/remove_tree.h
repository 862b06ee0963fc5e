#pragma once

// Removing an item and everything in it without following a symbolic link.

#include "platform/error.h"

#include <string_view>

namespace quillmoor {

// Removes the item `name` in the open folder `dirfd`: a file or a symbolic link itself,
// a folder with everything in it. Succeeds when the item itself is gone; a part of the
// tree that cannot be removed makes the removal of the folders above it fail.
ErrorOr<void> remove_item_at(int dirfd, const char* name);

// The same for the item a path names (see open_item_path).
ErrorOr<void> remove_item(std::string_view path);

}
