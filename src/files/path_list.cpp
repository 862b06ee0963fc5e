// Placeholder until this handler family is built; answers failure everywhere.
#include "files/path_list.h"

namespace quillmoor {

int32_t remove_path_list(PathList) { return -1; }
int32_t trash_path_list(PathList) { return -1; }
bool move_to_user_trash(const std::string&, const std::string&) { return false; }
int32_t truncate_path_list(PathList) { return -1; }
int32_t thin_path_list(PathList, int32_t) { return -1; }
bool lipo_thin_file(const std::optional<std::string>&, int32_t) { return false; }

}
