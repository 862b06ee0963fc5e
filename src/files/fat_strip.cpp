// Placeholder until this handler family is built; answers failure everywhere.
#include "files/fat_strip.h"

namespace quillmoor {

int32_t strip_path_list(PathList) { return -1; }
uint64_t fat_removable_bytes(const char*) { return 0; }
bool strip_non_intel_slices(const std::optional<std::string>&) { return false; }

}
