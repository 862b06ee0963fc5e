#pragma once

// Replies written out field by field at the offsets the companion reads, apart from the
// daemon's own encoder, for tests to compare the daemon's bytes with.

#include "quillmoor_client.h"

#include <cstdint>
#include <vector>

namespace quillmoor::test {

// The 12-byte simple reply.
client::Bytes simple_reply(int32_t magic, int32_t result);

struct SurveyRow {
    int32_t pid;
    int32_t state;
    int32_t port;
};

// The port-survey reply: 20 + 412 bytes a row, or the 432-byte empty reply.
client::Bytes survey_reply(const std::vector<SurveyRow>& rows);

}
