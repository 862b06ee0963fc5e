// The daemon's serving path run inside this test program: sixteen peer connections
// accepted, checked and served exactly as the listener does, with a mix of cheap
// commands. The daemon itself never exits, so this is where the leak checker of the
// AddressSanitizer build sees every allocation of the serving path come back.

#include "service/listener.h"

#include "quillmoor_client.h"
#include "service/xpc_service.h"
#include "support/daemon.h"
#include "support/fake_tool.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

#include <cstring>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;

using client::to_hex;

constexpr int kConnections = 16;
constexpr int kRequests = 16'000;

TEST(ServeSoak, ConnectionsServedInProcessLeaveNothingBehind)
{
    test::TempDir dir;
    fs::create_directories(dir / "tree" / "a");
    test::write_file(dir / "tree" / "one", std::string(3000, 'x'));
    test::write_file(dir / "tree" / "a" / "two", "y");
    fs::create_directories(dir / "tools");
    test::FakeTool lsof(dir / "tools", "lsof", "");
    test::ScopedToolPath path(dir / "tools");

    Settings settings = build_settings();
    settings.peer_executable = test::test_binary_path("peer_probe");
    LEDaemonListenerDelegate delegate(settings);
    XPCListener listener { UniqueFd {} };

    auto socket_path = (dir / "s.sock").string();
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listening.get(), kConnections), 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(listening.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);

    // What the listener does with each accepted socket, each on a thread of its own.
    std::vector<std::thread> served;
    std::thread acceptor([&] {
        for (int i = 0; i < kConnections; ++i) {
            UniqueFd socket(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0)
                continue;
            served.emplace_back([&delegate, &listener](UniqueFd s) {
                auto peer = identify_peer(s.get());
                if (!peer)
                    return;
                XPCConnection connection(std::move(s), std::move(*peer));
                if (delegate.shouldAcceptNewConnection(listener, connection))
                    connection.serve();
            }, std::move(socket));
        }
    });

    // The size of the tree as the service object answers it directly; every request
    // over a connection must get the same.
    auto size_request = client::text_request(8020, (dir / "tree").string());
    std::string size_reply;
    LEDaemonXPCService().sendDataToDaemon(size_request, [&](std::span<const std::byte> reply) {
        size_reply = to_hex(reply);
    });
    ASSERT_EQ(size_reply.substr(0, 24), "14000000541f000001000000");
    std::vector<std::string> pairs;
    auto add = [&](const std::string& request, const std::string& reply, int weight) {
        for (int i = 0; i < weight; ++i)
            pairs.push_back(request + "=" + reply);
    };
    add(to_hex(size_request), size_reply, 32);
    add(to_hex(client::header_request(8002)), "", 31);
    add(to_hex(client::pid_request(8005, 4194304)), to_hex(test::simple_reply(8005, -1)), 32);
    add(to_hex(client::kill_verified_request(4194304, "soak")), to_hex(test::simple_reply(8029, -4)), 32);
    // The empty survey: 432 bytes, only size and magic set.
    client::Bytes survey(432);
    int32_t header[2] = { 432, 8026 };
    std::memcpy(survey.data(), header, sizeof header);
    add(to_hex(client::header_request(8026)), to_hex(survey), 1);

    std::vector<std::string> argv { test::test_binary_path("peer_probe"), "soak", socket_path,
        std::to_string(kConnections), std::to_string(kRequests) };
    argv.insert(argv.end(), pairs.begin(), pairs.end());
    auto result = test::run_program(argv);

    acceptor.join();
    for (auto& t : served)
        t.join();
    auto requests = std::to_string(kRequests);
    // With standard input closed the checkpoints pass at once.
    EXPECT_EQ(result.out,
        "checkpoint 1\ncheckpoint 10\nrequests=" + requests + " served=" + requests + " wrong=0 lost=0 refused=0\n")
        << result.err;
    EXPECT_EQ(served.size(), static_cast<size_t>(kConnections));
    EXPECT_FALSE(lsof.calls().empty());
}

}
}
