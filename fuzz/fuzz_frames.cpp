// The transport's frame reader: the daemon's real XPCConnection::serve() over a socket
// pair. The harness plays the peer: it reads the challenge, answers the hello, writes
// the input as the stream that follows and closes its side. The exported object only
// records its calls and echoes each request back, so nothing real is done. The calls
// that serve() makes, and the reply frames, are compared with an independent reading of
// the input's frames.

#include "fuzz_support.h"
#include "protocol/transport.h"
#include "service/listener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quillmoor;
using quillmoor::fuzz::check;
using quillmoor::fuzz::fail;

namespace {

using Bytes = std::vector<std::byte>;

struct Call {
    bool build_channel;
    Bytes request;
    bool operator==(const Call&) const = default;
};

class RecordingService final : public LEDaemonXPCProtocol {
public:
    explicit RecordingService(std::vector<Call>& calls) : m_calls(calls) {}
    void buildXPCConnectChannel() override { m_calls.push_back({ true, {} }); }
    void sendDataToDaemon(std::span<const std::byte> data, const ReplyBlock& reply) override
    {
        m_calls.push_back({ false, Bytes(data.begin(), data.end()) });
        reply(data);
    }

private:
    std::vector<Call>& m_calls;
};

void append_frame(Bytes& out, std::span<const std::byte> body)
{
    auto header = transport::frame_header(static_cast<uint32_t>(body.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
}

// The calls a conforming reader makes for `stream`, and the reply frames it sends.
void expected_calls(std::span<const std::byte> stream, std::vector<Call>& calls, Bytes& replies)
{
    size_t at = 0;
    while (stream.size() - at >= transport::kFrameHeaderSize) {
        uint32_t length = transport::frame_length(stream.data() + at);
        at += transport::kFrameHeaderSize;
        if (stream.size() - at < length || length == 0)
            return;
        auto body = stream.subspan(at, length);
        at += length;
        if (body[0] == std::byte { transport::kBuildXPCConnectChannel }) {
            calls.push_back({ true, {} });
        } else if (body[0] == std::byte { transport::kSendDataToDaemon }) {
            calls.push_back({ false, Bytes(body.begin() + 1, body.end()) });
            append_frame(replies, body.subspan(1));
        } else {
            return;
        }
    }
}

void read_exact(int fd, std::byte* out, size_t count)
{
    while (count > 0) {
        ssize_t n = ::read(fd, out, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("the challenge did not arrive");
        out += n;
        count -= static_cast<size_t>(n);
    }
}

// Writes `stream` and reads what comes back until the daemon's side is shut, both at
// once, so that neither side can stall the other on a full socket buffer.
Bytes exchange(int fd, std::span<const std::byte> stream)
{
    Bytes received;
    size_t written = 0;
    bool write_open = true;
    if (stream.empty()) {
        ::shutdown(fd, SHUT_WR);
        write_open = false;
    }
    std::array<std::byte, 65536> buffer;
    for (;;) {
        struct pollfd p { fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0 };
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (write_open && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::send(fd, stream.data() + written, stream.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                written += static_cast<size_t>(n);
            // The daemon may stop reading early (a bad selector); the rest is never read.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stream.size()) {
                ::shutdown(fd, SHUT_WR);
                write_open = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0)
                return received;
            if (n > 0)
                received.insert(received.end(), buffer.begin(), buffer.begin() + n);
            else if (errno != EAGAIN && errno != EINTR)
                return received;
        }
    }
}

// One thread for the whole run serves each input's connection in turn: starting a thread
// per input would cost more than the input itself.
class ServerThread {
public:
    ServerThread() : m_thread([this] { loop(); }) { }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

    // Runs `job` on the server thread; `wait` returns once it has finished.
    void start(std::function<void()> job)
    {
        std::lock_guard lock(m_mutex);
        m_job = std::move(job);
        m_changed.notify_all();
    }

    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_job; });
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || static_cast<bool>(m_job); });
                if (m_stop)
                    return;
                job = m_job;
            }
            job();
            std::lock_guard lock(m_mutex);
            m_job = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_stop { false };
    std::thread m_thread;
};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
        fail("socketpair");
    UniqueFd daemon_end(fds[0]);
    UniqueFd peer_end(fds[1]);
    int one = 1;
    if (::setsockopt(daemon_end.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0)
        fail("SO_PASSCRED");

    std::vector<Call> calls;
    PeerIdentity peer;
    peer.pid = ::getpid();
    XPCConnection connection(std::move(daemon_end), std::move(peer));
    connection.setExportedInterface(XPCInterface::interfaceWithProtocol<LEDaemonXPCProtocol>());
    connection.setExportedObject(std::make_unique<RecordingService>(calls));
    connection.resume();

    static ServerThread server;
    server.start([&] {
        connection.serve();
        // The peer learns that the daemon is done as it would when the connection closes.
        ::shutdown(connection.socket(), SHUT_RDWR);
    });

    std::array<std::byte, transport::kFrameHeaderSize + transport::kChallengeSize> challenge;
    read_exact(peer_end.get(), challenge.data(), challenge.size());
    check(transport::frame_length(challenge.data()) == transport::kChallengeSize, "the challenge frame's length");

    Bytes stream;
    Bytes hello { std::byte { transport::kHello } };
    hello.insert(hello.end(), challenge.begin() + transport::kFrameHeaderSize, challenge.end());
    append_frame(stream, hello);
    auto input = std::as_bytes(std::span(bytes, size));
    stream.insert(stream.end(), input.begin(), input.end());

    Bytes received = exchange(peer_end.get(), stream);
    server.wait();

    std::vector<Call> expected;
    Bytes replies;
    expected_calls(input, expected, replies);
    check(calls == expected, "serve() made exactly the calls the frames ask for");
    check(received == replies, "one reply frame per request, holding the reply data");
    return 0;
}
