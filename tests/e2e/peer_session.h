#pragma once

// Helpers of the race, crash and soak tests: a test program driven line by line through
// pipes on both ends, and readings of the daemon's process from /proc.

#include "support/daemon.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillmoor::test {

// A program whose standard input and output are pipes of the test's; standard error
// goes to the test's log. Killed and reaped when the object goes away.
class PeerSession {
public:
    explicit PeerSession(std::vector<std::string> argv)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (rc != 0)
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }

    ~PeerSession()
    {
        close_input();
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
        }
    }

    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    pid_t pid() const { return m_pid; }

    // The next line without its newline; no value when the output ends or nothing comes
    // within `limit` (a hung peer fails the test instead of holding it).
    std::optional<std::string> read_line(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                auto line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p { m_out, POLLIN, 0 };
            int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    void write_line(const std::string& line)
    {
        std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    void close_input()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }

    // Closes standard input and waits for the exit; the exit status, -1 when killed.
    int wait()
    {
        close_input();
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid { -1 };
    int m_in { -1 };
    int m_out { -1 };
    std::string m_buffer;
};

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmSize"); 0 when it cannot be read.
inline size_t status_kib(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1));
    }
    return 0;
}

// The processes whose parent is `pid`, zombies included.
inline std::vector<pid_t> child_processes(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(it->path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The command name is in parentheses and may hold spaces: the fields after it
        // are the state and then the parent.
        auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == pid)
            children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// Waits until `done` holds, at most `limit`; whether it held. The tests wait for the
// daemon to notice that a peer went away, which takes it no time worth measuring.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}
