/*
 * Sets up the daemon's listening Unix socket and serves each accepted connection on its own
 * thread. XPCListener takes the socket from the service manager or binds one itself, turns on
 * credential passing, then accepts forever; serve_connection identifies the peer and lets the
 * delegate vet and equip the connection, after which XPCConnection::serve runs the challenge
 * handshake and a loop of framed requests. Under that loop, CredentialedReader accepts bytes only
 * from the process that connected, and send_frame writes whole frames across partial sends.
 */
#include "service/listener.h"

#include "platform/system.h"
#include "protocol/transport.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillmoor {

namespace {

// Compared with the last path component of the peer's executable; a match adds the companion's
// remote interface to the connection.
constexpr std::string_view kCompanionExecutableName = "Quillmoor";

// Reads the stream and checks, for every piece received, that the process that sent it
// is the process that connected: a socket handed to another process is dropped.
class CredentialedReader {
public:
    CredentialedReader(int socket, pid_t peer) : m_socket(socket), m_peer(peer) {}

    // Appends exactly `count` bytes to `out`; false on end of stream, error or a foreign
    // sender. The buffer grows only as bytes arrive.
    bool read_exact(std::vector<std::byte>& out, size_t count)
    {
        // Bytes left from an earlier recvmsg are used before another is issued, so one received
        // piece can feed several frames; each piece was checked when it arrived.
        while (count > 0) {
            if (m_pos == m_end && !fill())
                return false;
            size_t take = std::min(count, m_end - m_pos);
            out.insert(out.end(), m_buffer.begin() + static_cast<ptrdiff_t>(m_pos),
                m_buffer.begin() + static_cast<ptrdiff_t>(m_pos + take));
            m_pos += take;
            count -= take;
        }
        return true;
    }

private:
    // Replaces the buffer with one recvmsg of at most 65536 bytes and keeps it only when its
    // credentials name the peer pid. End of stream, an error, truncated control data, any passed
    // descriptor, or missing or foreign credentials all fail.
    bool fill()
    {
        // Sized for one credentials message; anything larger sets MSG_CTRUNC and is refused below.
        alignas(struct cmsghdr) std::array<char, CMSG_SPACE(sizeof(struct ucred))> control {};
        struct iovec iov { m_buffer.data(), m_buffer.size() };
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        ssize_t n;
        do {
            // MSG_CMSG_CLOEXEC marks any received descriptor close-on-exec for the short time
            // before it is closed.
            n = ::recvmsg(m_socket, &msg, MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        if (msg.msg_flags & MSG_CTRUNC)
            return false;
        bool sender_checked = false;
        for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                struct ucred cred {};
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                if (cred.pid != m_peer)
                    return false;
                sender_checked = true;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // Descriptors are never expected; close any that arrive and drop the peer.
                size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < fds; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    // The temporary UniqueFd closes the descriptor as it is destroyed at the end
                    // of this statement.
                    UniqueFd { fd };
                }
                return false;
            }
        }
        if (!sender_checked)
            return false;
        m_pos = 0;
        m_end = static_cast<size_t>(n);
        return true;
    }

    int m_socket;
    pid_t m_peer;
    std::array<std::byte, 65536> m_buffer;
    size_t m_pos { 0 };
    size_t m_end { 0 };
};

// Sends the 4-byte length header and the body as one gathered sendmsg per attempt, resuming after
// partial sends; MSG_NOSIGNAL makes a vanished peer an error return instead of a signal.
bool send_frame(int socket, std::span<const std::byte> body)
{
    auto header = transport::frame_header(static_cast<uint32_t>(body.size()));
    struct iovec iov[2] = { { header.data(), header.size() }, { const_cast<std::byte*>(body.data()), body.size() } };
    size_t total = header.size() + body.size();
    size_t sent = 0;
    while (sent < total) {
        struct msghdr msg {};
        // Skip what is already sent.
        struct iovec rest[2];
        int count = 0;
        // With a 4-byte header, a 10-byte body and 6 bytes sent, the header is skipped whole and
        // the body resumes at its byte 2.
        size_t skip = sent;
        for (auto& part : iov) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            rest[count++] = { static_cast<char*>(part.iov_base) + skip, part.iov_len - skip };
            skip = 0;
        }
        msg.msg_iov = rest;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte send counts as failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads one frame; a frame announced longer than `max_length` is not read at all.
bool read_frame(CredentialedReader& reader, std::vector<std::byte>& body, size_t max_length = SIZE_MAX)
{
    std::vector<std::byte> header;
    if (!reader.read_exact(header, transport::kFrameHeaderSize))
        return false;
    auto length = transport::frame_length(header.data());
    if (length > max_length)
        return false;
    // read_exact appends, so the previous frame's bytes are dropped first.
    body.clear();
    return reader.read_exact(body, length);
}

// An empty UniqueFd means nothing was passed and the caller binds its own socket; sd_listen_fds(1)
// also unsets the LISTEN_ variables so children do not inherit them.
ErrorOr<UniqueFd> passed_socket()
{
    int n = sd_listen_fds(1);
    if (n < 0)
        return fail(-n, "sd_listen_fds");
    if (n == 0)
        return UniqueFd {};
    if (n != 1)
        return fail(EINVAL, "the service manager passed more than one socket");
    int fd = SD_LISTEN_FDS_START;
    // Any path is accepted, but the descriptor must be a listening Unix stream socket.
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0)
        return fail(EINVAL, "the passed socket is not a listening Unix stream socket");
    return UniqueFd(fd);
}

ErrorOr<UniqueFd> bind_socket(const std::string& path)
{
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL inside sun_path.
    if (path.size() >= sizeof addr.sun_path)
        return fail(ENAMETOOLONG, "socket path");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_errno("socket");
    UniqueFd socket(fd);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(EEXIST, "something that is not a socket is at the socket path");
        // Replace a stale socket only when nothing answers on it.
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A successful connect means a live listener, so the path is left alone; if the probe
        // socket or the connect fails, the old entry is unlinked.
        if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fail(EADDRINUSE, "another daemon is serving this socket");
        ::unlink(path.c_str());
    }
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        return fail_errno("bind");
    // Anyone may connect: the peer check, not the file mode, decides who is served.
    if (::chmod(path.c_str(), 0666) < 0)
        return fail_errno("chmod socket");
    if (::listen(socket.get(), SOMAXCONN) < 0)
        return fail_errno("listen");
    return socket;
}

// On refusal or failed identification the function returns and the socket closes with the
// connection object.
void serve_connection(LEDaemonListenerDelegate* delegate, XPCListener* listener, UniqueFd socket)
{
    auto peer = identify_peer(socket.get());
    if (!peer)
        return;
    XPCConnection connection(std::move(socket), std::move(*peer));
    if (!delegate->shouldAcceptNewConnection(*listener, connection))
        return;
    connection.serve();
}

}

ErrorOr<XPCListener> XPCListener::initWithMachServiceName(const Settings& settings)
{
    auto passed = passed_socket();
    if (!passed)
        return std::unexpected(passed.error());
    UniqueFd socket = std::move(*passed);
    if (!socket) {
        auto bound = bind_socket(settings.socket_path());
        if (!bound)
            return std::unexpected(bound.error());
        socket = std::move(*bound);
    }
    // Every frame then carries its sender's credentials.
    int one = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0)
        return fail_errno("SO_PASSCRED");
    return XPCListener(std::move(socket));
}

void XPCListener::resume()
{
    sd_notify(0, "READY=1");
    for (;;) {
        int fd = ::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Descriptor or memory exhaustion is waited out for 10 ms so the loop does not spin;
            // other errors are retried at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        UniqueFd socket(fd);
        int one = 1;
        // Without credentials the reader would refuse every piece, so such a socket is closed at
        // once.
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0)
            continue;
        try {
            // The thread keeps raw pointers to the delegate and this listener; both live in main,
            // which never gets past resume.
            std::thread(serve_connection, m_delegate, this, std::move(socket)).detach();
        } catch (const std::system_error&) { // NOLINT(bugprone-empty-catch): nothing else to do.
            // No thread to serve it: the thread's copy of the socket is destroyed with the
            // failed start, so the connection is closed unanswered.
        }
    }
}

// Refuses the connection when the peer check fails; otherwise equips it with the daemon interface
// and a new service object and marks it resumed, which serve requires. An unreadable executable
// path only leaves out the remote interface.
bool LEDaemonListenerDelegate::shouldAcceptNewConnection(XPCListener&, XPCConnection& connection)
{
    if (!check_peer_requirement(connection.peer(), m_settings))
        return false;

    connection.setExportedInterface(XPCInterface::interfaceWithProtocol<LEDaemonXPCProtocol>());
    connection.setExportedObject(std::make_unique<LEDaemonXPCService>());

    if (auto path = process_executable_path(connection.processIdentifier())) {
        auto slash = path->find_last_of('/');
        auto name = slash == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(slash + 1);
        if (name == kCompanionExecutableName)
            connection.setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<LECorvaneXPCProtocol>());
    }
    connection.resume();
    return true;
}

void XPCConnection::serve()
{
    // A connection the delegate did not resume or equip is closed without a word.
    if (!m_resumed || !m_exported_object)
        return;

    // The challenge: the first frame must echo these bytes, so that nothing the process
    // wrote before it was checked (for instance before it exec'd the companion) runs.
    std::array<std::byte, transport::kChallengeSize> challenge {};
    // A short or failed read of random bytes ends the connection before anything is sent.
    if (::getrandom(challenge.data(), challenge.size(), 0) != static_cast<ssize_t>(challenge.size()))
        return;
    if (!send_frame(m_socket.get(), challenge))
        return;

    // The hello has a fixed length: a peer that announces more is dropped before the
    // daemon buffers anything for it.
    CredentialedReader reader(m_socket.get(), m_peer.pid);
    std::vector<std::byte> body;
    // 1 + 16 = 17 bytes: the selector byte plus the echoed challenge.
    if (!read_frame(reader, body, 1 + challenge.size()))
        return;
    if (body.size() != 1 + challenge.size() || body[0] != std::byte { transport::kHello }
        || std::memcmp(body.data() + 1, challenge.data(), challenge.size()) != 0)
        return;

    for (;;) {
        // Later frames have no length cap; an empty frame or any read failure ends the connection.
        if (!read_frame(reader, body) || body.empty())
            return;
        switch (static_cast<uint8_t>(body[0])) {
        case transport::kBuildXPCConnectChannel:
            m_exported_object->buildXPCConnectChannel();
            break;
        case transport::kSendDataToDaemon: {
            // A request the service never answers leaves sent false and ends the connection, as
            // does a failed send.
            bool sent = false;
            m_exported_object->sendDataToDaemon(std::span(body).subspan(1), [&](std::span<const std::byte> reply) {
                sent = send_frame(m_socket.get(), reply);
            });
            if (!sent)
                return;
            break;
        }
        // An unknown selector, or a second hello, ends the connection.
        default:
            return;
        }
    }
}

}
