#pragma once

// Copying an item and everything in it without following a symbolic link.

#include "platform/error.h"

namespace quillmoor {

// Copies the item `src_name` in the open folder `src_dirfd` to the new name `dst_name`
// in the open folder `dst_dirfd`: a regular file with its contents, a symbolic link as
// a link, a folder with everything in it. Modes, owners (when the daemon may set them)
// and modification times are kept. Nothing is ever written through an existing name:
// when something already exists at `dst_name` the copy fails with EEXIST. A file takes
// its name only once it is whole, where the file system has unnamed files. Any other
// item (a device, a pipe, a socket) makes the copy fail, and a failed copy removes what
// it had made.
ErrorOr<void> copy_item_at(int src_dirfd, const char* src_name, int dst_dirfd, const char* dst_name);

}
