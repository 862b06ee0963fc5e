#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace quillmoor {

// Called exactly once per request with the reply data (empty for the empty reply).
using ReplyBlock = std::function<void(std::span<const std::byte>)>;

// The interface the daemon exports on every accepted connection.
class LEDaemonXPCProtocol {
public:
    virtual ~LEDaemonXPCProtocol() = default;
    virtual void buildXPCConnectChannel() = 0;
    virtual void sendDataToDaemon(std::span<const std::byte> data, const ReplyBlock& reply) = 0;
};

// The interface the companion exports to the daemon. The daemon only names it as a
// connection's remote interface; it never calls it.
class LECorvaneXPCProtocol {
public:
    virtual ~LECorvaneXPCProtocol() = default;
    virtual void sendDataToCorvane(std::span<const std::byte> data, const ReplyBlock& reply) = 0;
    virtual void sendDictionaryToCorvane(std::span<const std::byte> dictionary, const ReplyBlock& reply) = 0;
};

// One per accepted connection; it holds no state.
class LEDaemonXPCService final : public LEDaemonXPCProtocol {
public:
    void buildXPCConnectChannel() override;
    void sendDataToDaemon(std::span<const std::byte> data, const ReplyBlock& reply) override;
};

}
