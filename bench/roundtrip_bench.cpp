// Round trips of a request that gets the empty reply (code 8002), through the real
// daemon and the client library, next to a bare Unix-socket ping-pong of the same frame
// sizes, in one run. Prints throughput and p50/p99 latency for 1 and 8 connections.
//
//   roundtrip_bench DAEMON [SECONDS]
//
// DAEMON is a quillmoor-helperd whose peer executable is this program
// (quillmoor-helperd-bench of the build).

#include "protocol/transport.h"
#include "quillmoor_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quillmoor;
using Clock = std::chrono::steady_clock;

namespace {

// One measurement: completed round trips per second over the whole run, and the median and
// 99th-percentile latency in microseconds.
struct Figures {
    double per_second;
    double p50_us;
    double p99_us;
};

int listening_socket(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path is cut to fit sun_path with its NUL. A leftover socket file at that path is removed
    // next, because bind fails on an existing file.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    // The backlog of 64 covers the eight connections opened at once.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 64) < 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

// Hands the listener to the daemon as descriptor 3 with LISTEN_FDS and LISTEN_PID, the
// socket-activation convention; LISTEN_PID is the child's own pid, which execl keeps.
pid_t start_daemon(const std::string& binary, int listener)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        // The listener has close-on-exec, and dup2 onto 3 yields a copy without that flag; when
        // the listener already is 3, dup2 would change nothing, so the flag is cleared directly.
        if (listener == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(listener, 3);
        std::string pid_text = std::to_string(::getpid());
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_PID", pid_text.c_str(), 1);
        ::execl(binary.c_str(), binary.c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

// Returns false on end of file or on any read error, and the bare server takes either as the
// client leaving.
bool read_exact(int fd, void* buffer, size_t n)
{
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The bare peer: reads a frame, answers an empty frame; a thread per connection.
pid_t start_bare_server(int listener)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) {
            // The child inherits the listener and the ignored SIGPIPE. A failed accept is simply
            // retried, and the process ends only when main kills it.
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::thread([fd] {
                std::vector<char> body;
                for (;;) {
                    unsigned char header[4];
                    if (!read_exact(fd, header, 4))
                        break;
                    // The body is read and thrown away; only its length matters, so the reply's
                    // cost does not depend on content.
                    body.resize(transport::frame_length(reinterpret_cast<std::byte*>(header)));
                    if (!read_exact(fd, body.data(), body.size()))
                        break;
                    unsigned char reply[4] = { 0, 0, 0, 0 };
                    if (::write(fd, reply, 4) != 4)
                        break;
                }
                ::close(fd);
            }).detach();
        }
    }
    return pid;
}

// make_round_trip runs once per connection before the clock starts, which keeps connecting and any
// handshake out of the timing; each thread then repeats its own round trip until told to stop.
Figures measure(int connections, double seconds, const std::function<std::function<bool()>()>& make_round_trip)
{
    // One latency list per thread, so no thread writes shared memory while running.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::vector<std::function<bool()>> trips;
    for (int i = 0; i < connections; ++i)
        trips.push_back(make_round_trip());
    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            auto& mine = latencies[static_cast<size_t>(i)];
            // A relaxed load is enough here: the flag only has to be seen eventually, and the
            // joins below order the latency lists before they are read.
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                if (!trips[static_cast<size_t>(i)]()) {
                    std::fprintf(stderr, "round trip failed\n");
                    std::exit(1);
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Elapsed time is taken after the joins, so a round trip that ends after the stop is counted
    // in both the sample count and the time.
    stop = true;
    for (auto& t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Nearest rank by truncation: with 1000 samples, p99 picks index 0.99 * 999 = 989.01, so entry
    // 989; with no samples it gives 0.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))]; };
    return { static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99) };
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DAEMON [SECONDS]\n", argv[0]);
        return 2;
    }
    // Ignored so that writing to a peer that went away gives an error instead of ending the
    // process; the forked children inherit this.
    std::signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    // A folder per process id keeps two runs from sharing socket paths.
    auto dir = std::filesystem::temp_directory_path() / ("quillmoor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto daemon_socket = (dir / "helper.sock").string();
    auto bare_socket = (dir / "bare.sock").string();

    int daemon_listener = listening_socket(daemon_socket);
    // The parent's copy of each listener is closed once its child holds one, so only the child
    // accepts.
    pid_t daemon = start_daemon(argv[1], daemon_listener);
    ::close(daemon_listener);
    int bare_listener = listening_socket(bare_socket);
    pid_t bare = start_bare_server(bare_listener);
    ::close(bare_listener);

    // Every round trip sends this same record, so both peers see frames of the same size.
    auto request = client::header_request(8002);
    auto daemon_trip = [&]() -> std::function<bool()> {
        // Connection::open does the challenge and hello. The shared pointer lets the copyable
        // std::function own the move-only connection.
        auto connection = std::make_shared<client::Connection>([&] {
            auto c = client::Connection::open(daemon_socket);
            if (!c) {
                std::fprintf(stderr, "cannot reach the daemon: %s\n", c.error().c_str());
                std::exit(1);
            }
            return std::move(*c);
        }());
        // Succeeds only when a reply arrives and it is the empty reply this code expects.
        return [connection, &request] {
            auto reply = connection->send(request);
            return reply && reply->empty();
        };
    };
    auto bare_trip = [&]() -> std::function<bool()> {
        // The bare server sends no challenge, so only the socket is connected. The frame built
        // below has the same leading byte and record that Connection::send would write, which
        // keeps the sizes equal.
        auto connection = client::Connection::connect_only(bare_socket);
        if (!connection)
            std::exit(1);
        auto shared = std::make_shared<client::Connection>(std::move(*connection));
        return [shared, &request] {
            client::Bytes body { std::byte { transport::kSendDataToDaemon } };
            body.insert(body.end(), request.begin(), request.end());
            if (!shared->write_frame(body))
                return false;
            auto reply = shared->read_frame();
            return reply && reply->empty();
        };
    };

    std::printf("%-22s %12s %10s %10s\n", "", "round trips/s", "p50 us", "p99 us");
    for (int connections : { 1, 8 }) {
        // Daemon and bare runs alternate for each connection count, each lasting the same number
        // of seconds.
        auto d = measure(connections, seconds, daemon_trip);
        auto b = measure(connections, seconds, bare_trip);
        std::printf("daemon, %d connection%s %12.0f %10.1f %10.1f\n", connections, connections == 1 ? " " : "s",
            d.per_second, d.p50_us, d.p99_us);
        std::printf("bare,   %d connection%s %12.0f %10.1f %10.1f\n", connections, connections == 1 ? " " : "s",
            b.per_second, b.p50_us, b.p99_us);
        // A ratio below 1 means the daemon path completes fewer round trips per second than the
        // bare ping-pong.
        std::printf("ratio daemon/bare, %d: %.2f\n", connections, d.per_second / b.per_second);
    }
    ::kill(daemon, SIGKILL);
    ::kill(bare, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    ::waitpid(bare, nullptr, 0);
    // Runs only after both children were killed and reaped, so no socket in the folder is still in
    // use.
    std::filesystem::remove_all(dir);
    return 0;
}
