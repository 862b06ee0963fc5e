#pragma once

// The client side of the helper's transport: connect, answer the challenge, send
// request records, receive replies. Typed builders for every request and a parser for
// every reply shape.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmoor::client {

using Bytes = std::vector<std::byte>;

template<typename T>
using Result = std::expected<T, std::string>;

// The socket path compiled into this program.
std::string default_socket_path();

class Connection {
public:
    // Connects, waits for the daemon's challenge and answers it with the hello.
    static Result<Connection> open(const std::string& socket_path);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // sendDataToDaemon:withReply: one request record out, its reply data back (empty
    // for the empty reply).
    Result<Bytes> send(std::span<const std::byte> request);
    // buildXPCConnectChannel: nothing is answered.
    Result<void> build_channel();

    // The raw transport, for tests and tools.
    Result<void> write_frame(std::span<const std::byte> body);
    Result<Bytes> read_frame();
    int fd() const { return m_fd; }

    // Connects without the hello, for tests that play a misbehaving peer.
    static Result<Connection> connect_only(const std::string& socket_path);

private:
    explicit Connection(int fd) : m_fd(fd) {}
    int m_fd { -1 };
};

// Request builders. Each returns the whole record with `size` set to its length.
Bytes header_request(int32_t code);
Bytes pid_request(int32_t code, int32_t pid);
Bytes kill_verified_request(int32_t pid, std::string_view name);
Bytes file_action_request(int32_t action, std::span<const std::string> paths, int32_t arch = 0);
Bytes dock_hidden_request(int8_t hidden);
// The first text must fit its 300-byte field with its NUL.
Result<Bytes> replace_file_request(int32_t mode, std::string_view src_path, std::string_view dst_path);
Bytes text_request(int32_t code, std::string_view text);
Result<Bytes> launchd_toggle_request(int32_t action, std::string_view label, std::string_view plist_path);

// Reply shapes.
struct EmptyReply { };
struct SimpleReply {
    int32_t size;
    int32_t magic;
    int32_t result;
};
struct TaskPortReply : SimpleReply {
    uint32_t task_port;
};
struct SizeReply : SimpleReply {
    uint64_t byte_count;
};
struct PortEntry {
    int32_t state;
    int32_t pid;
    int32_t port;
};
struct PortSurveyReply : SimpleReply {
    int32_t count;
    int32_t data_size;
    std::vector<PortEntry> entries;
};
using Reply = std::variant<EmptyReply, SimpleReply, TaskPortReply, SizeReply, PortSurveyReply>;

// Reads reply data by its length and the request's command code.
Result<Reply> parse_reply(std::span<const std::byte> data, int32_t request_magic);

std::string to_hex(std::span<const std::byte> data);
Result<Bytes> from_hex(std::string_view hex);

}
