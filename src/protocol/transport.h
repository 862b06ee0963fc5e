#pragma once

// The transport under the records: a Unix-domain stream socket carrying frames, each a
// 4-byte little-endian body length followed by the body.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmoor::transport {

// The first byte of every client body.
enum Selector : uint8_t {
    kHello = 0,                  // followed by the 16-byte challenge; the first frame
    kBuildXPCConnectChannel = 1, // nothing follows, nothing is answered
    kSendDataToDaemon = 2,       // the request record follows; one reply frame comes back
};

inline constexpr size_t kChallengeSize = 16;
inline constexpr size_t kFrameHeaderSize = 4;

inline std::array<std::byte, kFrameHeaderSize> frame_header(uint32_t body_length)
{
    return { std::byte(body_length & 0xff), std::byte((body_length >> 8) & 0xff), std::byte((body_length >> 16) & 0xff),
        std::byte((body_length >> 24) & 0xff) };
}

inline uint32_t frame_length(const std::byte* header)
{
    return uint32_t(header[0]) | (uint32_t(header[1]) << 8) | (uint32_t(header[2]) << 16) | (uint32_t(header[3]) << 24);
}

}
