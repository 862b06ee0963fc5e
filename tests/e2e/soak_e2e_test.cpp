// Sixteen connections of the peer send a mix of cheap commands, a hundred thousand
// requests in all: every reply arrives and is exact, and the daemon's descriptors and
// resident memory are the same when the last tenth is done as after the first.

#include "peer_session.h"
#include "quillmoor_client.h"
#include "support/daemon.h"
#include "support/fake_tool.h"
#include "support/replies.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

using client::Bytes;
using client::to_hex;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every request costs several times as much.
constexpr uint64_t kRequests = 50'000;
constexpr const char* kBuild = "AddressSanitizer build";
#else
constexpr uint64_t kRequests = 100'000;
constexpr const char* kBuild = "dev build";
#endif
constexpr int kConnections = 16;

// No process can have this id: ids stay below the largest pid_max, 2^22.
constexpr int32_t kUnusedPid = 4194304;

// The port-survey reply for the fake lsof's two listening entries.
std::string survey_reply_hex() { return to_hex(survey_reply({ { 101, 1, 22 }, { 30303, 1, 8080 } })); }

struct Sample {
    size_t fds;
    size_t rss_kib;
    size_t threads;
};

Sample sample(const DaemonProcess& daemon)
{
    return { daemon.open_fds(), daemon.resident_kib(), status_kib(daemon.pid(), "Threads") };
}

TEST(Soak, SixteenConnectionsOfCheapCommands)
{
    TempDir tree;
    fs::create_directories(tree / "a" / "b");
    write_file(tree / "one", std::string(5000, 'x'));
    write_file(tree / "a" / "two", std::string(100, 'y'));
    write_file(tree / "a" / "b" / "three", "");
    TempDir tools;
    FakeTool lsof(tools.path(), "lsof",
        "COMMAND     PID   TID TASKCMD   USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
        "sshd        101                 root    3u  IPv4  11151      0t0  TCP *:22 (LISTEN)\n"
        "nginx     30303                 www     6u  IPv4  11300      0t0  TCP *:8080 (LISTEN)\n");
    DaemonProcess daemon({ { "PATH", tools.path().string() + ":" + std::getenv("PATH") } },
        test_binary_path("quillmoor-helperd-probe"));

    // The size of the tree, as the daemon measures it: the same for every request.
    auto size_request = to_hex(client::text_request(8020, tree.path().string()));
    auto first = run_program({ test_binary_path("peer_probe"), "request", daemon.socket_path(), size_request });
    ASSERT_EQ(first.exit_code, 0);
    auto size_reply = first.out.substr(0, first.out.size() - 1);
    ASSERT_EQ(size_reply.size(), 40u);
    ASSERT_EQ(size_reply.substr(0, 24), "14000000541f000001000000");

    struct Kind {
        std::string request;
        std::string reply;
        int weight;
    };
    // A survey runs bash, the fake lsof and grep: one request in 256.
    std::vector<Kind> kinds {
        { size_request, size_reply, 85 },
        { to_hex(client::header_request(8002)), "", 28 },
        { to_hex(client::header_request(8030)), "", 28 },
        { to_hex(client::pid_request(8005, kUnusedPid)), to_hex(simple_reply(8005, -1)), 57 },
        { to_hex(client::kill_verified_request(kUnusedPid, "soak")), to_hex(simple_reply(8029, -4)), 57 },
        { to_hex(client::header_request(8026)), survey_reply_hex(), 1 },
    };
    std::vector<std::string> argv { test_binary_path("peer_probe"), "soak", daemon.socket_path(),
        std::to_string(kConnections), std::to_string(kRequests) };
    std::vector<size_t> kind_of_slot;
    for (size_t k = 0; k < kinds.size(); ++k) {
        for (int w = 0; w < kinds[k].weight; ++w) {
            argv.push_back(kinds[k].request + "=" + kinds[k].reply);
            kind_of_slot.push_back(k);
        }
    }
    // Connection t sends slot (t + i) % slots as its request i.
    uint64_t surveys = 0;
    for (int t = 0; t < kConnections; ++t) {
        uint64_t quota = kRequests / kConnections + (static_cast<uint64_t>(t) < kRequests % kConnections ? 1 : 0);
        for (uint64_t i = 0; i < quota; ++i)
            surveys += kind_of_slot[(static_cast<size_t>(t) + i) % kind_of_slot.size()] == kinds.size() - 1;
    }

    PeerSession soak(argv);
    ASSERT_EQ(soak.read_line(), "checkpoint 1");
    auto start = sample(daemon);
    soak.write_line("");
    ASSERT_EQ(soak.read_line(std::chrono::seconds(240)), "checkpoint 10");
    auto end = sample(daemon);
    soak.write_line("");
    auto figures = soak.read_line();
    EXPECT_EQ(soak.wait(), 0);

    auto requests = std::to_string(kRequests);
    EXPECT_EQ(figures, "requests=" + requests + " served=" + requests + " wrong=0 lost=0 refused=0");
    EXPECT_EQ(lsof.calls().size(), surveys);
    // Every connection is open and idle at both points.
    EXPECT_EQ(end.fds, start.fds);
    EXPECT_EQ(end.threads, start.threads);
#if !defined(__SANITIZE_ADDRESS__)
    // A leak of even a few bytes a request would show over 90,000 requests.
    EXPECT_LE(end.rss_kib, start.rss_kib + 512);
#endif
    EXPECT_TRUE(daemon.running());
    std::printf("soak (%s): %d connections, %s; %llu port surveys; after the first tenth %zu descriptors, %zu KiB "
                "resident, %zu threads; after the last %zu descriptors, %zu KiB resident, %zu threads\n",
        kBuild, kConnections, figures ? figures->c_str() : "no figures", static_cast<unsigned long long>(surveys),
        start.fds, start.rss_kib, start.threads, end.fds, end.rss_kib, end.threads);
}

}
}
