// Placeholder until this handler family is built; answers failure everywhere.
#include "service/dispatcher.h"

namespace quillmoor {

void LEXPCFunction::cmdForStatPort(std::span<const std::byte>, ReplyRecord* result)
{
    if (result)
        result->reset();
}

}
