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
//   peer_probe session SOCKET          connect and print "ready" (or "refused"); then for
//                                      each request hex read from standard input print
//                                      the reply as hex, or "closed" and stop
//   peer_probe send-report SOCKET HEX  connect, send the request, print "sent", then the
//                                      reply as hex or "closed"
//   peer_probe send-raw SOCKET HEX     connect, then write HEX as it stands (a frame or a
//                                      piece of one); print "pending" once the daemon
//                                      has taken in every byte, then wait for a line (or
//                                      the end) on standard input and go away
//   peer_probe serve-fd FD HEX         answer the challenge on the inherited, already
//                                      connected socket FD and send the request; print
//                                      the reply as hex, "refused" when no byte came, or
//                                      "closed"
//   peer_probe soak SOCKET THREADS TOTAL REQUEST=REPLY...
//                                      THREADS connections send TOTAL requests in all,
//                                      cycling through the pairs (hex; an empty REPLY is
//                                      the empty reply) and checking every reply; when
//                                      every connection has done a tenth, and again at
//                                      the end, print "checkpoint N" and wait for a line
//                                      on standard input; finally print the figures
//   peer_probe seccomp-exec ERRNO PROGRAM ARGS
//                                      run PROGRAM with no_new_privs, its getsockopt of
//                                      SO_PEERPIDFD failing with ERRNO (a number), as on
//                                      a kernel that cannot give that descriptor
//   peer_probe long-hello SOCKET       take the challenge, announce a hello of 4 GiB and
//                                      send its first byte; print "closed" when the
//                                      daemon drops the connection, "open" when it still
//                                      holds it after ten seconds
//   peer_probe mount-exec FOLDER OVER PROGRAM ARGS
//                                      run PROGRAM in a mount namespace of its own where
//                                      FOLDER is bound over the folder OVER (needs root)
//
// Exit status 0 when the daemon answered, 3 when it closed the connection.

#include "protocol/transport.h"
#include "quillmoor_client.h"

#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <optional>
#include <sched.h>
#include <span>
#include <string>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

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


void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Blocks until a line (or the end) arrives on standard input.
void wait_for_line()
{
    std::string line;
    std::getline(std::cin, line);
}

int session(const std::string& socket)
{
    auto connection = Connection::open(socket);
    if (!connection) {
        say("refused");
        return 3;
    }
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        auto bytes = from_hex(line);
        if (!bytes)
            return 2;
        auto reply = connection->send(*bytes);
        if (!reply) {
            say("closed");
            return 3;
        }
        say(to_hex(*reply).c_str());
    }
    return 0;
}

int send_report(const std::string& socket, const std::string& hex)
{
    auto bytes = from_hex(hex);
    if (!bytes)
        return 2;
    auto connection = Connection::open(socket);
    if (!connection) {
        say("refused");
        return 3;
    }
    Bytes body { std::byte { transport::kSendDataToDaemon } };
    body.insert(body.end(), bytes->begin(), bytes->end());
    if (!connection->write_frame(body)) {
        say("closed");
        return 3;
    }
    say("sent");
    auto reply = connection->read_frame();
    say(reply ? to_hex(*reply).c_str() : "closed");
    return reply ? 0 : 3;
}

bool write_all_fd(int fd, std::span<const std::byte> data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data = data.subspan(static_cast<size_t>(n));
    }
    return true;
}

int long_hello(const std::string& socket)
{
    auto connection = Connection::connect_only(socket);
    if (!connection)
        return 2;
    if (!connection->read_frame()) {
        say("refused");
        return 3;
    }
    const Bytes announce { std::byte { 0xff }, std::byte { 0xff }, std::byte { 0xff }, std::byte { 0xff },
        std::byte { transport::kHello } };
    if (!write_all_fd(connection->fd(), announce)) {
        say("closed");
        return 3;
    }
    pollfd ready { connection->fd(), POLLIN, 0 };
    char byte = 0;
    if (::poll(&ready, 1, 10000) == 1 && ::recv(connection->fd(), &byte, 1, 0) == 0) {
        say("closed");
        return 3;
    }
    say("open");
    return 0;
}

int send_raw(const std::string& socket, const std::string& hex)
{
    auto bytes = from_hex(hex);
    if (!bytes)
        return 2;
    auto connection = Connection::open(socket);
    if (!connection) {
        say("refused");
        return 3;
    }
    if (!write_all_fd(connection->fd(), *bytes)) {
        say("closed");
        return 3;
    }
    // What is still queued on a Unix socket has not been read by the daemon yet.
    for (;;) {
        int queued = 0;
        if (::ioctl(connection->fd(), SIOCOUTQ, &queued) < 0)
            return 2;
        if (queued == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    say("pending");
    wait_for_line();
    return 0;
}

// Reads exactly `count` bytes; the number read when the stream ends early.
size_t read_exact_fd(int fd, Bytes& out, size_t count)
{
    size_t got = 0;
    std::array<std::byte, 4096> buffer;
    while (got < count) {
        ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), count - got), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        got += static_cast<size_t>(n);
    }
    return got;
}

std::optional<Bytes> read_frame_fd(int fd, size_t& header_bytes)
{
    Bytes header;
    header_bytes = read_exact_fd(fd, header, transport::kFrameHeaderSize);
    if (header_bytes != transport::kFrameHeaderSize)
        return std::nullopt;
    Bytes body;
    size_t length = transport::frame_length(header.data());
    if (read_exact_fd(fd, body, length) != length)
        return std::nullopt;
    return body;
}

bool write_frame_fd(int fd, std::span<const std::byte> body)
{
    auto header = transport::frame_header(static_cast<uint32_t>(body.size()));
    Bytes frame(header.begin(), header.end());
    frame.insert(frame.end(), body.begin(), body.end());
    return write_all_fd(fd, frame);
}

int serve_fd(int fd, const std::string& hex)
{
    auto bytes = from_hex(hex);
    if (!bytes)
        return 2;
    size_t header_bytes = 0;
    auto challenge = read_frame_fd(fd, header_bytes);
    if (!challenge) {
        say(header_bytes == 0 ? "refused" : "closed");
        return 3;
    }
    Bytes hello { std::byte { transport::kHello } };
    hello.insert(hello.end(), challenge->begin(), challenge->end());
    Bytes body { std::byte { transport::kSendDataToDaemon } };
    body.insert(body.end(), bytes->begin(), bytes->end());
    if (!write_frame_fd(fd, hello) || !write_frame_fd(fd, body)) {
        say("closed");
        return 3;
    }
    auto reply = read_frame_fd(fd, header_bytes);
    say(reply ? to_hex(*reply).c_str() : "closed");
    return reply ? 0 : 3;
}

struct SoakPair {
    Bytes request;
    Bytes reply;
};

int soak(const std::string& socket, int threads, uint64_t total, const std::vector<SoakPair>& pairs)
{
    std::atomic<uint64_t> served { 0 };
    std::atomic<uint64_t> wrong { 0 };
    std::atomic<uint64_t> lost { 0 };
    std::atomic<int> refused { 0 };
    auto checkpoint = [](int n) noexcept {
        std::printf("checkpoint %d\n", n);
        std::fflush(stdout);
        wait_for_line();
    };
    auto first_tenth = [&]() noexcept { checkpoint(1); };
    auto last_tenth = [&]() noexcept { checkpoint(10); };
    std::barrier first(threads, first_tenth);
    std::barrier last(threads, last_tenth);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        auto n = static_cast<uint64_t>(threads);
        uint64_t quota = total / n + (static_cast<uint64_t>(t) < total % n ? 1 : 0);
        workers.emplace_back([&, t, quota] {
            auto connection = Connection::open(socket);
            bool alive = connection.has_value();
            if (!alive)
                ++refused;
            for (uint64_t i = 0; i < quota; ++i) {
                if (i == quota / 10)
                    first.arrive_and_wait();
                if (!alive) {
                    ++lost;
                    continue;
                }
                auto const& pair = pairs[(static_cast<size_t>(t) + i) % pairs.size()];
                auto reply = connection->send(pair.request);
                if (!reply) {
                    alive = false;
                    ++lost;
                } else if (*reply != pair.reply) {
                    if (wrong++ == 0)
                        std::fprintf(stderr, "request %s: reply %s, expected %s\n", to_hex(pair.request).c_str(),
                            to_hex(*reply).c_str(), to_hex(pair.reply).c_str());
                } else {
                    ++served;
                }
            }
            if (quota == 0)
                first.arrive_and_wait();
            last.arrive_and_wait();
        });
    }
    for (auto& w : workers)
        w.join();
    std::printf("requests=%llu served=%llu wrong=%llu lost=%llu refused=%d\n", static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(served.load()), static_cast<unsigned long long>(wrong.load()),
        static_cast<unsigned long long>(lost.load()), refused.load());
    std::fflush(stdout);
    return served == total ? 0 : 1;
}

int soak_main(int argc, char** argv)
{
    int threads = std::atoi(argv[3]);
    uint64_t total = std::strtoull(argv[4], nullptr, 10);
    std::vector<SoakPair> pairs;
    for (int i = 5; i < argc; ++i) {
        std::string pair = argv[i];
        auto eq = pair.find('=');
        if (eq == std::string::npos)
            return 2;
        auto request = from_hex(pair.substr(0, eq));
        auto reply = from_hex(pair.substr(eq + 1));
        if (!request || !reply)
            return 2;
        pairs.push_back({ std::move(*request), std::move(*reply) });
    }
    if (threads < 1 || pairs.empty())
        return 2;
    return soak(argv[2], threads, total, pairs);
}

// Makes getsockopt(..., SOL_SOCKET, SO_PEERPIDFD, ...) fail with `error`; every other
// call passes.
bool deny_peer_pidfd(int error)
{
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getsockopt, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The low halves of the level and option arguments (both machines are little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_PEERPIDFD, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
    };
    struct sock_fprog program { static_cast<unsigned short>(std::size(filter)), filter };
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

int mount_exec(const char* folder, const char* over, char** program)
{
    if (::unshare(CLONE_NEWNS) < 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0
        || ::mount(folder, over, nullptr, MS_BIND, nullptr) < 0) {
        std::fprintf(stderr, "peer_probe: mount namespace: %s\n", std::strerror(errno));
        return 2;
    }
    ::execv(program[0], program);
    return 127;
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
    if (mode == "session" && argc == 3)
        return session(argv[2]);
    if (mode == "send-report" && argc == 4)
        return send_report(argv[2], argv[3]);
    if (mode == "long-hello" && argc == 3)
        return long_hello(argv[2]);
    if (mode == "send-raw" && argc == 4)
        return send_raw(argv[2], argv[3]);
    if (mode == "serve-fd" && argc == 4)
        return serve_fd(std::atoi(argv[2]), argv[3]);
    if (mode == "soak" && argc >= 6)
        return soak_main(argc, argv);
    if (mode == "seccomp-exec" && argc >= 4) {
        if (!deny_peer_pidfd(std::atoi(argv[2])))
            return 2;
        ::execv(argv[3], argv + 3);
        return 127;
    }
    if (mode == "mount-exec" && argc >= 5)
        return mount_exec(argv[2], argv[3], argv + 4);
    if (mode == "nnp-exec" && argc >= 3) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
            return 2;
        ::execv(argv[2], argv + 2);
        return 127;
    }
    std::fprintf(stderr, "peer_probe: unknown mode\n");
    return 2;
}
