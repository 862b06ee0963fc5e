// Placeholder until this handler family is built; answers failure everywhere.
#include "service/dispatcher.h"

namespace quillmoor {

int64_t LEXPCFunction::ac_removeLoginItem(std::string_view) { return -1; }
int64_t LEXPCFunction::removePkgInfoBy(std::string_view) { return -2; }

}
