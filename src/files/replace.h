#pragma once

// Command 8013: putting one item in the place of another.

#include <cstdint>
#include <string_view>

namespace quillmoor {

int32_t replace_file(std::string_view src_path, std::string_view dst_path, int32_t mode);

}
