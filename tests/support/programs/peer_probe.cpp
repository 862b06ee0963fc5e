// A test peer. The end-to-end tests run a daemon whose configured peer executable is
// this program, and use its modes to play the companion or a misbehaving peer:
//
//   peer_probe request SOCKET HEX      hello, send the request, print the reply as hex
//   peer_probe count-bytes SOCKET      connect, print how many bytes arrive before the
//                                      daemon closes ("bytes=N")
//   peer_probe fork-handoff SOCKET HEX connect and take the challenge, then let a forked
//                                      child send the hello and the request; print what
//                                      the child saw ("closed" or the reply as hex)
//   peer_probe early-request SOCKET HEX
//                                      write the request before the challenge has
//                                      arrived; print "closed" when the daemon drops it
//   peer_probe drain-fd FD             read the inherited descriptor FD to its end and
//                                      print "bytes=N"
//   peer_probe nnp-exec PROGRAM ARGS   run PROGRAM with no_new_privs (set-group-ID ignored)
//
// Exit status 0 when the daemon answered, 3 when it closed the connection.

#include "protocol/transport.h"
#include "quillmoor_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillmoor;
using namespace quillmoor::client;

namespace {

int request(const std::string& socket, const std::string& hex)
{
    auto bytes = from_hex(hex);
    if (!bytes)
        return 2;
    auto connection = Connection::open(socket);
    if (!connection) {
        std::printf("refused\n");
        return 3;
    }
    auto reply = connection->send(*bytes);
    if (!reply) {
        std::printf("closed\n");
        return 3;
    }
    std::printf("%s\n", to_hex(*reply).c_str());
    return 0;
}

int count_bytes(const std::string& socket)
{
    auto connection = Connection::connect_only(socket);
    if (!connection)
        return 2;
    size_t total = 0;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(connection->fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
        // An accepted peer gets the 20-byte challenge frame and then waits: stop there.
        if (total >= transport::kFrameHeaderSize + transport::kChallengeSize)
            break;
    }
    std::printf("bytes=%zu\n", total);
    return total == 0 ? 3 : 0;
}

int fork_handoff(const std::string& socket, const std::string& hex)
{
    auto bytes = from_hex(hex);
    auto connection = Connection::connect_only(socket);
    if (!bytes || !connection)
        return 2;
    auto challenge = connection->read_frame();
    if (!challenge) {
        std::printf("refused\n");
        return 3;
    }
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        Bytes hello { std::byte { transport::kHello } };
        hello.insert(hello.end(), challenge->begin(), challenge->end());
        if (!connection->write_frame(hello)) {
            std::printf("closed\n");
            ::_exit(3);
        }
        auto reply = connection->send(*bytes);
        if (!reply) {
            std::printf("closed\n");
            std::fflush(stdout);
            ::_exit(3);
        }
        std::printf("%s\n", to_hex(*reply).c_str());
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

int early_request(const std::string& socket, const std::string& hex)
{
    auto bytes = from_hex(hex);
    auto connection = Connection::connect_only(socket);
    if (!bytes || !connection)
        return 2;
    Bytes body { std::byte { transport::kSendDataToDaemon } };
    body.insert(body.end(), bytes->begin(), bytes->end());
    if (!connection->write_frame(body))
        return 2;
    if (!connection->read_frame()) {
        std::printf("refused\n");
        return 3;
    }
    // The challenge arrived; the request written before it must not have been run, and
    // the daemon closes the connection.
    auto next = connection->read_frame();
    std::printf("%s\n", next ? to_hex(*next).c_str() : "closed");
    return next ? 0 : 3;
}

int drain_fd(int fd)
{
    size_t total = 0;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    std::printf("bytes=%zu\n", total);
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    if (mode == "request" && argc == 4)
        return request(argv[2], argv[3]);
    if (mode == "count-bytes" && argc == 3)
        return count_bytes(argv[2]);
    if (mode == "fork-handoff" && argc == 4)
        return fork_handoff(argv[2], argv[3]);
    if (mode == "early-request" && argc == 4)
        return early_request(argv[2], argv[3]);
    if (mode == "drain-fd" && argc == 3)
        return drain_fd(std::atoi(argv[2]));
    if (mode == "nnp-exec" && argc >= 3) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
            return 2;
        ::execv(argv[2], argv + 2);
        return 127;
    }
    std::fprintf(stderr, "peer_probe: unknown mode\n");
    return 2;
}
