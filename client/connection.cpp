/*
 * Wraps one Unix stream socket that it owns and closes, and that can be moved but not copied.
 * Every message is a frame: a header from the transport code, then the body. write_frame sends
 * both in one buffer, and read_frame reads the header and then exactly the body length it names.
 * open connects, expects a challenge frame of the set size and sends it back behind the hello
 * byte, while send puts the send byte before a request and waits for one reply frame.
 */
#include "quillmoor_client.h"

#include "platform/settings.h"
#include "protocol/transport.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace quillmoor::client {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Result<void> write_all(int fd, std::span<const std::byte> data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE; a
        // partial send only shrinks the span.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_text("send"));
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

Result<void> read_exact(int fd, Bytes& out, size_t count)
{
    // Data goes through a 64 KiB stack buffer and is appended to out, so a large body arrives in
    // chunks; on failure out keeps what was read so far.
    std::array<std::byte, 65536> buffer;
    while (count > 0) {
        ssize_t n = ::recv(fd, buffer.data(), std::min(count, buffer.size()), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_text("recv"));
        // A zero-byte read means the peer shut the socket before count reached zero.
        if (n == 0)
            return std::unexpected(std::string("the daemon closed the connection"));
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        count -= static_cast<size_t>(n);
    }
    return {};
}

}

std::string default_socket_path() { return build_settings().socket_path(); }

// The moved-from object holds -1, so its destructor closes nothing and the descriptor is closed
// exactly once.
Connection::Connection(Connection&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept
{
    // Self-assignment is skipped, because closing m_fd first would lose the only descriptor.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Connection::~Connection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<Connection> Connection::connect_only(const std::string& socket_path)
{
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the NUL, so a path of exactly its size is refused.
    if (socket_path.size() >= sizeof addr.sun_path)
        return std::unexpected("socket path too long: " + socket_path);
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(errno_text("socket"));
    // Wrapped before connect, so the destructor closes the descriptor when connect fails.
    Connection connection(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        return std::unexpected(errno_text(("connect " + socket_path).c_str()));
    return connection;
}

Result<Connection> Connection::open(const std::string& socket_path)
{
    auto connection = connect_only(socket_path);
    if (!connection)
        return connection;
    auto challenge = connection->read_frame();
    if (!challenge)
        return std::unexpected("refused by the daemon (" + challenge.error() + ")");
    // A frame of any other length is refused without an answer, and the connection closes on
    // return.
    if (challenge->size() != transport::kChallengeSize)
        return std::unexpected(std::string("the daemon sent no valid challenge"));
    // The hello is the hello byte followed by the challenge bytes, unchanged.
    Bytes hello { std::byte { transport::kHello } };
    hello.insert(hello.end(), challenge->begin(), challenge->end());
    if (auto sent = connection->write_frame(hello); !sent)
        return std::unexpected(sent.error());
    return connection;
}

Result<void> Connection::write_frame(std::span<const std::byte> body)
{
    Bytes frame;
    // Header and body are joined in one buffer so that they go out through a single write_all.
    frame.reserve(transport::kFrameHeaderSize + body.size());
    auto header = transport::frame_header(static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), body.begin(), body.end());
    return write_all(m_fd, frame);
}

Result<Bytes> Connection::read_frame()
{
    Bytes header;
    if (auto r = read_exact(m_fd, header, transport::kFrameHeaderSize); !r)
        return std::unexpected(r.error());
    Bytes body;
    // The length comes from the header just read; a length of zero reads nothing and yields an
    // empty body.
    if (auto r = read_exact(m_fd, body, transport::frame_length(header.data())); !r)
        return std::unexpected(r.error());
    return body;
}

Result<Bytes> Connection::send(std::span<const std::byte> request)
{
    Bytes body { std::byte { transport::kSendDataToDaemon } };
    body.insert(body.end(), request.begin(), request.end());
    if (auto sent = write_frame(body); !sent)
        return std::unexpected(sent.error());
    // The reply frame is returned raw; parse_reply interprets it with the request's code.
    return read_frame();
}

Result<void> Connection::build_channel()
{
    // Writes a one-byte frame and reads nothing back.
    std::array<std::byte, 1> body { std::byte { transport::kBuildXPCConnectChannel } };
    return write_frame(body);
}

}
