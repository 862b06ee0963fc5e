// Placeholder until this handler family is built; answers failure everywhere.
#include "files/dock_flag.h"

namespace quillmoor {

bool set_dock_hidden(bool) { return false; }
bool set_dock_hidden(bool, const std::string&) { return false; }

}
