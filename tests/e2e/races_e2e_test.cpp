// Peers that race the daemon: a pid handed to a new process, floods of refused
// connections, a frame length of 4 GiB, and peers that go away in the middle of a frame
// or of a long command.

#include "peer_session.h"
#include "protocol/transport.h"
#include "quillmoor_client.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

using client::Bytes;
using client::to_hex;

const std::string kKillReply = "0c000000451f0000ffffffff";

// Kill of pid 0: refused by the handler, answered -1, and cheap.
std::string kill_request() { return to_hex(client::pid_request(8005, 0)); }

std::string removal_request(const fs::path& victim)
{
    std::vector<std::string> paths { victim.string() };
    return to_hex(client::file_action_request(1, paths));
}

sockaddr_un socket_address(const std::string& path)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A daemon whose peer is peer_probe, with a session peer connected to it.
class ProbeDaemon {
public:
    explicit ProbeDaemon(const EnvOverrides& env = {}) : m_daemon(env, test_binary_path("quillmoor-helperd-probe"))
    {
    }

    DaemonProcess& daemon() { return m_daemon; }

    std::unique_ptr<PeerSession> session()
    {
        auto s = std::make_unique<PeerSession>(std::vector<std::string> { test_binary_path("peer_probe"), "session",
            m_daemon.socket_path() });
        EXPECT_EQ(s->read_line(), "ready");
        return s;
    }

private:
    DaemonProcess m_daemon;
};

// Asks over the session for a kill of pid 0 and checks the exact reply.
void expect_served(PeerSession& session)
{
    session.write_line(kill_request());
    EXPECT_EQ(session.read_line(), kKillReply);
}

// --- pid reuse -------------------------------------------------------------------------

struct CloneArgs {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
    uint64_t set_tid;
    uint64_t set_tid_size;
    uint64_t cgroup;
};

struct ReuseOutcome {
    std::string printed;    // what the process that ran peer_probe printed
    pid_t connected { -1 }; // the process that called connect
    pid_t runner { -1 };    // the process that then used the socket
    int clone_error { 0 };  // errno of clone3 when the pid could not be taken
};

// Connects from a child while the daemon is stopped, so that the connection waits in
// the listen queue. Without `reuse` that child then becomes peer_probe and uses the
// socket. With `reuse` it exits and is reaped, and a new process made with the very same
// pid (clone3 with set_tid) inherits the socket and becomes peer_probe. The daemon is let
// go only once the runner has exec'd, so its check sees the runner at that pid.
ReuseOutcome connect_then_hand_over(DaemonProcess& daemon, bool reuse, const std::string& hex)
{
    ReuseOutcome outcome;
    std::string probe = test_binary_path("peer_probe");
    std::string mode = "serve-fd";
    int out[2], exec_sync[2];
    if (::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(exec_sync, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe2 failed");
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    std::string fd_text = std::to_string(s);
    char* argv[] = { probe.data(), mode.data(), fd_text.data(), const_cast<char*>(hex.c_str()), nullptr };
    auto addr = socket_address(daemon.socket_path());

    ::kill(daemon.pid(), SIGSTOP);
    int status = 0;
    ::waitpid(daemon.pid(), &status, WUNTRACED);

    pid_t first = ::fork();
    if (first == 0) {
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
            ::_exit(126);
        if (reuse)
            ::_exit(0);
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    outcome.connected = first;
    outcome.runner = first;
    if (reuse) {
        ::waitpid(first, &status, 0);
        CloneArgs args {};
        pid_t wanted = first;
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<uint64_t>(&wanted);
        args.set_tid_size = 1;
        long child = ::syscall(SYS_clone3, &args, sizeof args);
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(argv[0], argv, environ);
            ::_exit(127);
        }
        if (child < 0) {
            outcome.clone_error = errno;
            outcome.runner = -1;
        } else {
            outcome.runner = static_cast<pid_t>(child);
        }
    }
    ::close(s);
    ::close(out[1]);
    ::close(exec_sync[1]);
    // The runner's copy of the write end closes when its exec succeeds.
    char c;
    while (::read(exec_sync[0], &c, 1) < 0 && errno == EINTR) { }
    ::close(exec_sync[0]);
    ::kill(daemon.pid(), SIGCONT);

    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        outcome.printed.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    if (outcome.runner > 0)
        ::waitpid(outcome.runner, &status, 0);
    return outcome;
}

struct ReuseCase {
    const char* name;
    int denied_errno;  // 0: the kernel gives SO_PEERPIDFD; else what the seccomp filter makes it fail with
    bool reuse;
    bool served;
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class PidReuse : public testing::TestWithParam<ReuseCase> { };

TEST_P(PidReuse, OnlyTheProcessThatConnectedIsServed)
{
    auto const& c = GetParam();
    if (c.reuse && ::geteuid() != 0)
        GTEST_SKIP() << "choosing the pid of a new process (clone3 with set_tid) needs root";

    TempDir dir;
    std::string binary = test_binary_path("quillmoor-helperd-probe");
    if (c.denied_errno != 0) {
        if (run_program({ test_binary_path("peer_probe"), "seccomp-exec", "22", "/bin/true" }).exit_code != 0)
            GTEST_SKIP() << "this machine does not allow a seccomp filter";
        // The daemon runs under a filter that makes SO_PEERPIDFD fail as an older kernel
        // does; exec keeps the pid that the socket activation names.
        write_file(dir / "daemon", "#!/bin/sh\nexec '" + test_binary_path("peer_probe") + "' seccomp-exec "
                + std::to_string(c.denied_errno) + " '" + binary + "'\n");
        fs::permissions(dir / "daemon", fs::perms(0755));
        binary = (dir / "daemon").string();
    }
    DaemonProcess daemon({}, binary);
    write_file(dir / "victim", "keep");

    ReuseOutcome outcome;
    // Another process may take the freed pid first; then try again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        outcome = connect_then_hand_over(daemon, c.reuse, removal_request(dir / "victim"));
        if (outcome.clone_error != EEXIST)
            break;
    }
    if (outcome.clone_error == EPERM)
        GTEST_SKIP() << "clone3 with set_tid is not allowed here";
    ASSERT_EQ(outcome.clone_error, 0) << std::strerror(outcome.clone_error);
    // With reuse, a new process runs the peer executable under the pid that connected.
    EXPECT_EQ(outcome.runner, outcome.connected);
    if (c.served) {
        EXPECT_EQ(outcome.printed, "0c000000461f000000000000\n");
        EXPECT_FALSE(fs::exists(dir / "victim"));
    } else {
        EXPECT_EQ(outcome.printed, "refused\n");
        EXPECT_EQ(read_file(dir / "victim"), "keep");
    }
    EXPECT_TRUE(daemon.running());
    std::printf("pid reuse (%s): pid %d connected, pid %d ran the peer and printed %s", c.name, outcome.connected,
        outcome.runner, outcome.printed.c_str());
}

INSTANTIATE_TEST_SUITE_P(Races, PidReuse,
    testing::Values(ReuseCase { "connecting process becomes the peer", 0, false, true },
        ReuseCase { "pid reused by a new peer process", 0, true, false },
        // Older kernels that know the option give no pidfd of a peer that has been reaped.
        ReuseCase { "pid reused, SO_PEERPIDFD fails with EINVAL", EINVAL, true, false },
        // Kernels before 6.5 do not know the option: the pid is opened at accept instead.
        ReuseCase { "connecting process becomes the peer, no SO_PEERPIDFD", ENOPROTOOPT, false, true }),
    [](const auto& info) {
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// --- refused connections ---------------------------------------------------------------

// Connects and reads to the end; the number of bytes the daemon sent.
size_t bytes_before_close(const std::string& socket_path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = socket_address(socket_path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        if (fd >= 0)
            ::close(fd);
        return SIZE_MAX;
    }
    size_t total = 0;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        total += static_cast<size_t>(n);
    ::close(fd);
    return total;
}

TEST(Races, RefusedConnectionsInARowWhileAGoodPeerIsServed)
{
    ProbeDaemon probe;
    auto session = probe.session();
    size_t fds_before = probe.daemon().open_fds();

    constexpr int kRefused = 2000;
    constexpr int kEvery = 50;
    int refused = 0;
    int served = 0;
    for (int i = 1; i <= kRefused; ++i) {
        // This test program is not the peer executable.
        if (bytes_before_close(probe.daemon().socket_path()) == 0)
            ++refused;
        if (i % kEvery == 0) {
            session->write_line(kill_request());
            if (session->read_line() == kKillReply)
                ++served;
        }
    }
    EXPECT_EQ(refused, kRefused);
    EXPECT_EQ(served, kRefused / kEvery);
    // A refused connection leaves nothing open behind it.
    EXPECT_TRUE(eventually([&] { return probe.daemon().open_fds() == fds_before; }))
        << probe.daemon().open_fds() << " descriptors open, " << fds_before << " before";
    EXPECT_TRUE(probe.daemon().running());
    std::printf("refused connections: %d refused with no byte, %d requests served on the good connection in between\n",
        refused, served);
}

// --- frames that never end ---------------------------------------------------------------

std::string hex_of(size_t count, uint8_t value)
{
    return to_hex(Bytes(count, std::byte { value }));
}

struct PartialCase {
    const char* name;
    std::string raw;  // what the peer writes after the hello, in hex
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialFrame : public testing::TestWithParam<PartialCase> { };

// The peer writes part of a frame and then nothing; the daemon holds no more memory
// than what arrived, serves others meanwhile, and lets the connection go when the peer
// goes away.
TEST_P(PartialFrame, PeerThatStopsSendingCostsNothingAndIsDroppedWhenItLeaves)
{
    auto const& c = GetParam();
    ProbeDaemon probe;
    auto session = probe.session();
    auto& daemon = probe.daemon();
    size_t fds_before = daemon.open_fds();
    size_t rss_before = status_kib(daemon.pid(), "VmRSS");
    size_t virtual_before = status_kib(daemon.pid(), "VmSize");

    PeerSession stuck({ test_binary_path("peer_probe"), "send-raw", daemon.socket_path(), c.raw });
    // "pending": the daemon has read every byte written, and waits for the rest.
    ASSERT_EQ(stuck.read_line(), "pending");
    size_t rss_pending = status_kib(daemon.pid(), "VmRSS");
    size_t virtual_pending = status_kib(daemon.pid(), "VmSize");
    // A new thread (its stack) and what arrived, nothing like the announced length.
    EXPECT_LT(rss_pending, rss_before + 16 * 1024);
    EXPECT_LT(virtual_pending, virtual_before + 1024 * 1024);

    // Others are served meanwhile, on a connection that was there and on a new one.
    expect_served(*session);
    auto fresh = run_program({ test_binary_path("peer_probe"), "request", daemon.socket_path(), kill_request() });
    EXPECT_EQ(fresh.out, kKillReply + "\n");

    EXPECT_EQ(stuck.wait(), 0);
    EXPECT_TRUE(eventually([&] { return daemon.open_fds() == fds_before; }))
        << daemon.open_fds() << " descriptors open, " << fds_before << " before";
    EXPECT_TRUE(daemon.running());
    expect_served(*session);
    std::printf("%s: resident %zu KiB before, %zu KiB while pending; virtual %zu KiB before, %zu KiB while pending\n",
        c.name, rss_before, rss_pending, virtual_before, virtual_pending);
}

INSTANTIATE_TEST_SUITE_P(Races, PartialFrame,
    testing::Values(PartialCase { "length 4 GiB then nothing", "ffffffff" },
        PartialCase { "length 4 GiB then 32 KiB of body", "ffffffff02" + hex_of(32 * 1024 - 1, 0x41) },
        PartialCase { "half a frame", "6400000002" + hex_of(49, 0x41) },
        PartialCase { "half a header", "6400" }),
    [](const auto& info) {
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// --- a peer that leaves during a long command ---------------------------------------------

TEST(Races, PeerThatLeavesDuringALongCommand)
{
    TempDir tools;
    // A lipo that runs until the test releases it, and says when it starts and ends.
    write_file(tools / "lipo",
        "#!/bin/bash\ntouch '" + (tools / "started").string() + "'\n"
        "for i in $(seq 1200); do [ -e '" + (tools / "release").string() + "' ] && break; sleep 0.05; done\n"
        "touch '" + (tools / "finished").string() + "'\n");
    fs::permissions(tools / "lipo", fs::perms(0755));
    ProbeDaemon probe({ { "PATH", tools.path().string() + ":" + std::getenv("PATH") } });
    auto session = probe.session();
    auto& daemon = probe.daemon();
    size_t fds_before = daemon.open_fds();

    std::vector<std::string> paths { "/nonexistent/a" };
    Bytes body { std::byte { 2 } };
    auto thin = client::file_action_request(5, paths, 1);
    body.insert(body.end(), thin.begin(), thin.end());
    auto header = transport::frame_header(static_cast<uint32_t>(body.size()));
    Bytes frame(header.begin(), header.end());
    frame.insert(frame.end(), body.begin(), body.end());

    {
        PeerSession leaver({ test_binary_path("peer_probe"), "send-raw", daemon.socket_path(), to_hex(frame) });
        ASSERT_EQ(leaver.read_line(), "pending");
        ASSERT_TRUE(eventually([&] { return fs::exists(tools / "started"); }));
        // The peer goes away while its command runs.
        EXPECT_EQ(leaver.wait(), 0);
    }
    // The command still runs; others are served meanwhile.
    expect_served(*session);
    EXPECT_FALSE(fs::exists(tools / "finished"));

    write_file(tools / "release", "");
    EXPECT_TRUE(eventually([&] { return fs::exists(tools / "finished"); }));
    // The reply cannot be delivered: the connection is closed and the tool reaped.
    EXPECT_TRUE(eventually([&] { return daemon.open_fds() == fds_before; }))
        << daemon.open_fds() << " descriptors open, " << fds_before << " before";
    EXPECT_TRUE(eventually([&] { return child_processes(daemon.pid()).empty(); }))
        << child_processes(daemon.pid()).size() << " children left";
    EXPECT_TRUE(daemon.running());
    expect_served(*session);
}

}
}
