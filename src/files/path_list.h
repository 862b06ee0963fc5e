#pragma once

// Path-list actions of command 8006: remove, trash, truncate, thin.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmoor {

// The strings of a request's path list, in order, each without its NUL.
using PathList = std::span<const std::string_view>;

int32_t remove_path_list(PathList paths);
// Whether a path names the root folder, in any spelling (see remove_path_list).
bool names_root_folder(const std::string& path);
int32_t trash_path_list(PathList paths);
bool move_to_user_trash(const std::string& source, const std::string& user);
int32_t truncate_path_list(PathList paths);
int32_t thin_path_list(PathList paths, int32_t arch);
bool lipo_thin_file(const std::optional<std::string>& path, int32_t arch);

}
