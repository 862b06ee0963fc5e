#pragma once

// Command 8020: the disk usage of one file or folder.

#include "protocol/records.h"

#include <string_view>

namespace quillmoor {

// The size reply, or the simple reply -1 when nothing exists at the path.
ReplyRecord measure_path_size(std::string_view path);

}
