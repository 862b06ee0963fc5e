// Placeholder until this handler family is built; answers failure everywhere.
#include "files/path_size.h"
#include "service/dispatcher.h"

namespace quillmoor {

ReplyRecord measure_path_size(std::string_view) { return nullptr; }
uint64_t LEXPCFunction::fastFolderSizeAtFSRef(const std::string&, bool) { return 0; }

}
