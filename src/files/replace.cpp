// Placeholder until this handler family is built; answers failure everywhere.
#include "files/replace.h"

namespace quillmoor {

int32_t replace_file(std::string_view, std::string_view, int32_t) { return -1; }

}
