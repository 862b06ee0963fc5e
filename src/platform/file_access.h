#pragma once

// Opening and listing what lies inside an open folder without following symbolic links.

#include "platform/error.h"
#include "platform/unique_fd.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillmoor {

// A regular file opened without following a final symbolic link, with its status.
// O_NONBLOCK, so that a pipe put in the file's place never holds the thread; anything
// but a regular file fails with EINVAL. `access` is O_RDONLY or O_RDWR.
struct RegularFile {
    UniqueFd fd;
    struct stat st;
};

ErrorOr<RegularFile> open_regular_file(int dirfd, const char* name, int access);

// The names in the open folder `fd`, "." and ".." left out.
ErrorOr<std::vector<std::string>> list_folder(int fd);

}
