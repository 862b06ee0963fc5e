/*
 * Builds expected reply buffers for tests by hand: put32 copies each field as a native-order
 * 32-bit value to a fixed byte offset.
 */
#include "support/replies.h"

#include <cstring>

namespace quillmoor::test {

namespace {

void put32(client::Bytes& out, size_t at, int64_t value)
{
    auto v = static_cast<int32_t>(value);
    std::memcpy(out.data() + at, &v, sizeof v);
}

}

client::Bytes simple_reply(int32_t magic, int32_t result)
{
    client::Bytes out(12);
    put32(out, 0, 12);
    put32(out, 4, magic);
    put32(out, 8, result);
    return out;
}

client::Bytes survey_reply(const std::vector<SurveyRow>& rows)
{
    size_t n = rows.size();
    // Even with no rows the buffer has room for one zeroed 412-byte row, so it is 432 bytes; two
    // rows give 20 + 824 = 844.
    client::Bytes out(20 + 412 * (n == 0 ? 1 : n));
    put32(out, 0, static_cast<int64_t>(out.size()));
    put32(out, 4, 8026);
    put32(out, 8, static_cast<int64_t>(n));
    // In the empty reply, offsets 12 and 16 stay zero.
    if (n > 0) {
        put32(out, 12, static_cast<int64_t>(n));
        put32(out, 16, static_cast<int64_t>(412 * n));
    }
    for (size_t i = 0; i < n; ++i) {
        put32(out, 20 + 412 * i, rows[i].state);
        put32(out, 20 + 412 * i + 4, rows[i].pid);
        put32(out, 20 + 412 * i + 108, rows[i].port);
    }
    return out;
}

}
