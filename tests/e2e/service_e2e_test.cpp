// The real daemon on its real socket, with the real client and test peers.

#include "quillmoor_client.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

std::string raw(const DaemonProcess& daemon, const std::string& hex)
{
    auto r = run_ctl(daemon, { "raw", hex });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST(ServiceEndToEnd, RepliesAreByteExact)
{
    DaemonProcess daemon;
    struct Case {
        const char* request;
        const char* reply;
    };
    for (auto c : {
             // No handler: the empty reply.
             Case { "08000000421f0000", "\n" },
             Case { "080000005e1f0000", "\n" },
             Case { "08000000671f0000", "\n" },
             Case { "0800000000000000", "\n" },
             Case { "0800000028230000", "\n" },
             // Shorter than the header: the empty reply.
             Case { "0800", "\n" },
             Case { "", "\n" },
             // Kill of pid 0 is refused: -1.
             Case { "0c000000451f000000000000", "0c000000451f0000ffffffff\n" },
             // Too short for its pid: malformed, a simple reply -1.
             Case { "08000000451f0000", "0c000000451f0000ffffffff\n" },
             // A path list that runs past the end: -1, nothing touched.
             Case { "00000000461f00000200000001000000000000000000000061", "0c000000461f0000ffffffff\n" },
             // File action 6: -1.
             Case { "00000000461f0000000000000600000000000000000000", "0c000000461f0000ffffffff\n" },
         })
        EXPECT_EQ(raw(daemon, c.request), c.reply) << c.request;
    EXPECT_TRUE(daemon.running());
}

TEST(ServiceEndToEnd, ClientThatIsNotThePeerExecutableIsRefusedWithNoByte)
{
    DaemonProcess daemon;
    auto r = run_program({ test_binary_path("peer_probe"), "count-bytes", daemon.socket_path() });
    EXPECT_EQ(r.out, "bytes=0\n");
    // The configured peer is still served afterwards.
    EXPECT_EQ(raw(daemon, "08000000421f0000"), "\n");
}

TEST(ServiceEndToEnd, ConfiguredPeerIsServedAndOthersAreNot)
{
    DaemonProcess daemon({}, test_binary_path("quillmoor-helperd-probe"));
    auto served = run_program({ test_binary_path("peer_probe"), "request", daemon.socket_path(), "0c000000451f0000ffffffff" });
    EXPECT_EQ(served.exit_code, 0);
    EXPECT_EQ(served.out, "0c000000451f0000ffffffff\n");

    auto refused = run_ctl(daemon, { "raw", "08000000421f0000" });
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
}

// A request that would remove `victim` if it ever ran.
std::string removal_request(const fs::path& victim)
{
    std::vector<std::string> paths { victim.string() };
    return client::to_hex(client::file_action_request(1, paths));
}

TEST(ServiceEndToEnd, SocketHandedToAForkedChildIsDropped)
{
    DaemonProcess daemon({}, test_binary_path("quillmoor-helperd-probe"));
    TempDir dir;
    write_file(dir / "victim", "keep");
    auto r = run_program({ test_binary_path("peer_probe"), "fork-handoff", daemon.socket_path(),
        removal_request(dir / "victim") });
    EXPECT_EQ(r.out, "closed\n");
    EXPECT_EQ(read_file(dir / "victim"), "keep");
    EXPECT_TRUE(daemon.running());
}

TEST(ServiceEndToEnd, RequestWrittenBeforeTheChallengeNeverRuns)
{
    DaemonProcess daemon({}, test_binary_path("quillmoor-helperd-probe"));
    TempDir dir;
    write_file(dir / "victim", "keep");
    auto r = run_program({ test_binary_path("peer_probe"), "early-request", daemon.socket_path(),
        removal_request(dir / "victim") });
    EXPECT_EQ(r.out, "closed\n");
    EXPECT_EQ(read_file(dir / "victim"), "keep");
}

TEST(ServiceEndToEnd, RequestWrittenThenExecOfThePeerNeverRuns)
{
    DaemonProcess daemon({}, test_binary_path("quillmoor-helperd-probe"));
    TempDir dir;
    write_file(dir / "victim", "keep");
    auto request = client::from_hex(removal_request(dir / "victim"));
    ASSERT_TRUE(request);

    // A process of this test program connects and writes the request, then becomes the
    // peer executable, keeping the socket.
    std::string probe = test_binary_path("peer_probe");
    std::string socket = daemon.socket_path();
    client::Bytes body { std::byte { 2 } };
    body.insert(body.end(), request->begin(), request->end());
    auto header = client::Bytes { std::byte(body.size() & 0xff), std::byte((body.size() >> 8) & 0xff), std::byte { 0 },
        std::byte { 0 } };
    header.insert(header.end(), body.begin(), body.end());

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
            ::_exit(126);
        if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()))
            ::_exit(125);
        std::string fd_text = std::to_string(fd);
        char* argv[] = { probe.data(), const_cast<char*>("drain-fd"), fd_text.data(), nullptr };
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        printed.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Either the check saw this test program (refused, no byte) or the peer executable
    // (the challenge frame, 20 bytes, then the connection closed on the stale request).
    EXPECT_TRUE(printed == "bytes=0\n" || printed == "bytes=20\n") << printed;
    EXPECT_EQ(read_file(dir / "victim"), "keep");
    EXPECT_TRUE(daemon.running());
}

TEST(ServiceEndToEnd, HelloAnnouncedLongerThanItsLengthIsDroppedAtOnce)
{
    DaemonProcess daemon({}, test_binary_path("quillmoor-helperd-probe"));
    auto r = run_program({ test_binary_path("peer_probe"), "long-hello", daemon.socket_path() });
    EXPECT_EQ(r.out, "closed\n");
    EXPECT_TRUE(daemon.running());
}

TEST(ServiceEndToEnd, TwoConnectionsAreServedAtTheSameTime)
{
    TempDir tools;
    // A lipo that blocks until the test releases it: a thin request keeps its
    // connection busy for as long as the test needs.
    write_file(tools / "lipo",
        "#!/bin/bash\ntouch '" + (tools / "started").string() + "'\n"
        "for i in $(seq 600); do [ -e '" + (tools / "release").string() + "' ] && exit 0; sleep 0.05; done\n");
    fs::permissions(tools / "lipo", fs::perms(0755));
    DaemonProcess daemon({ { "PATH", tools.path().string() + ":" + std::getenv("PATH") } });

    std::vector<std::string> paths { "/nonexistent/a" };
    auto slow_request = client::to_hex(client::file_action_request(5, paths, 1));
    ProgramResult slow_result;
    std::thread slow([&] { slow_result = run_ctl(daemon, { "raw", slow_request }); });
    for (int i = 0; i < 600 && !fs::exists(tools / "started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(tools / "started"));

    // The first connection is busy in its tool; the second is served meanwhile.
    auto fast = run_ctl(daemon, { "raw", "0c000000451f000000000000" });
    EXPECT_EQ(fast.out, "0c000000451f0000ffffffff\n");
    EXPECT_FALSE(fs::exists(tools / "release"));

    write_file(tools / "release", "");
    slow.join();
    EXPECT_EQ(slow_result.out, "0c000000461f000000000000\n");
}

TEST(ServiceEndToEnd, PeerGroupIsRequired)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making the peer group and a set-group-ID peer needs root";
    if (!::getgrnam("quillmoor-test")) {
        ASSERT_EQ(run_program({ "/usr/sbin/groupadd", "--system", "quillmoor-test" }).exit_code, 0);
    }
    auto* group = ::getgrnam("quillmoor-test");
    ASSERT_NE(group, nullptr);

    fs::path peer = QUILLMOOR_TEST_SGID_PEER;
    fs::create_directories(peer.parent_path());
    fs::permissions(peer.parent_path(), fs::perms(0755));
    fs::copy_file(test_binary_path("peer_probe"), peer, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(peer.c_str(), 0, group->gr_gid), 0);
    ASSERT_EQ(::chmod(peer.c_str(), 02755), 0);

    DaemonProcess daemon({}, test_binary_path("quillmoor-helperd-group"));
    auto served = run_program({ peer.string(), "request", daemon.socket_path(), "0c000000451f000000000000" });
    EXPECT_EQ(served.out, "0c000000451f0000ffffffff\n");

    // The same executable, with its set-group-ID bit ignored: refused.
    auto refused = run_program({ test_binary_path("peer_probe"), "nnp-exec", peer.string(), "request",
        daemon.socket_path(), "0c000000451f000000000000" });
    EXPECT_EQ(refused.out, "refused\n");
}

}
}
