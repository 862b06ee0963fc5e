#pragma once

// Action 2 of command 8006: cutting the non-Intel slices out of universal files.

#include "files/path_list.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmoor {

int32_t strip_path_list(PathList paths);
uint64_t fat_removable_bytes(const char* path);
bool strip_non_intel_slices(const std::optional<std::string>& path);

}
