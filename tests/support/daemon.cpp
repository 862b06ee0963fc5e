/*
 * Starts the build's programs for end-to-end tests. run_program spawns a program with standard
 * input on /dev/null and both outputs on pipes, drains the two pipes together until they close,
 * and then reaps the program. DaemonProcess binds a listening Unix socket in its temporary folder
 * and forks the daemon. The child gets that socket as descriptor 3, along with LISTEN_FDS,
 * LISTEN_FDNAMES and a LISTEN_PID holding its own pid, the usual socket-activation handover.
 * run_ctl passes quillmoorctl that socket through run_program.
 */
#include "support/daemon.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmoor::test {

namespace {

// An entry whose name is overridden is dropped and its new value appended, so each overridden name
// appears once. Entries without '=' are kept as they are.
std::vector<std::string> merged_environment(const EnvOverrides& env)
{
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos && env.contains(entry.substr(0, eq)))
            continue;
        out.push_back(entry);
    }
    for (auto const& [key, value] : env)
        out.push_back(key + "=" + value);
    return out;
}

// The pointers point into `strings`, which must outlive the result and must not grow. The nullptr
// ends the array as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}

std::string binary_path(const std::string& name) { return std::string(QUILLMOOR_BINARY_DIR) + "/" + name; }

std::string test_binary_path(const std::string& name) { return std::string(QUILLMOOR_BINARY_DIR) + "/tests/" + name; }

ProgramResult run_program(const std::vector<std::string>& argv_in, const EnvOverrides& env)
{
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child. Only the dup2 copies on 1 and 2 survive
    // exec, since dup2 clears the flag on the copy.
    if (::pipe2(out_pipe, O_CLOEXEC) < 0 || ::pipe2(err_pipe, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    auto args = argv_in;
    auto argv = c_strings(args);
    auto environment = merged_environment(env);
    auto envp = c_strings(environment);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent must close its write ends. Otherwise read never returns 0 and the loop below
    // never ends.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProgramResult result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = std::string("posix_spawn: ") + std::strerror(rc);
        return result;
    }

    // Polling both pipes together keeps a child that fills stderr from blocking while stdout is
    // being read, and the other way round.
    std::array<pollfd, 2> fds { { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } } };
    std::string* sinks[2] = { &result.out, &result.err };
    int open_count = 2;
    std::array<char, 65536> buffer;
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP and POLLERR are included so that a closed pipe still reaches the read that
            // returns 0 and closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            auto n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    // The reap comes only after both outputs have closed. A background descendant that still holds
    // a pipe therefore keeps this call waiting.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // After a death by signal, exit_code keeps its -1.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

DaemonProcess::DaemonProcess(const EnvOverrides& env, const std::string& binary)
{
    m_socket_path = (m_dir.path() / "helper.sock").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The size minus 1 and the zeroed addr keep sun_path terminated. A longer path would be cut
    // short.
    std::strncpy(addr.sun_path, m_socket_path.c_str(), sizeof addr.sun_path - 1);
    // Mode 0666 lets processes of any user connect to the socket.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0
        || ::listen(listener, SOMAXCONN) < 0 || ::chmod(m_socket_path.c_str(), 0666) < 0)
        throw std::runtime_error("cannot make the daemon's socket");

    auto overrides = env;
    overrides["LISTEN_FDS"] = "1";
    overrides["LISTEN_FDNAMES"] = "helper";
    auto environment = merged_environment(overrides);
    // LISTEN_PID must name the daemon itself; the child writes its own pid into the
    // prepared slot, as nothing but async-signal-safe calls may run after fork.
    environment.push_back("LISTEN_PID=0000000000");
    auto envp = c_strings(environment);
    // The slot is the last string, just before the terminating nullptr. The child writes its pid
    // into its own copy of this memory after fork.
    char* pid_slot = envp[envp.size() - 2] + std::strlen("LISTEN_PID=");
    std::string binary_copy = binary;
    char* argv[] = { binary_copy.data(), nullptr };

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        char digits[16];
        int n = 0;
        // The digits come out least significant first and are reversed into the slot. For example,
        // pid 4821 collects "1284" and writes "4821" followed by a NUL.
        for (pid_t self = ::getpid(); self > 0; self /= 10)
            digits[n++] = static_cast<char>('0' + self % 10);
        int i = 0;
        while (n > 0)
            pid_slot[i++] = digits[--n];
        pid_slot[i] = '\0';
        // dup2 onto itself would keep close-on-exec: clear it by hand then.
        if (listener == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(listener, 3) < 0)
            ::_exit(127);
        // If /dev/null cannot be opened, the daemon keeps the test's standard input.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(listener);
    m_pid = pid;
}

DaemonProcess::~DaemonProcess()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // SIGKILL and then a reap, so no zombie outlives the object.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    }
}

bool DaemonProcess::running() const
{
    int status = 0;
    // A result of 0 means the daemon is still running. A positive result reaps it, and later calls
    // then fail and also report false.
    return m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == 0;
}

size_t DaemonProcess::open_fds() const
{
    size_t count = 0;
    std::error_code ec;
    // The error_code form means a daemon that is gone, whose fd folder is missing, gives 0 instead
    // of an exception. The count is taken while the iterator's own directory descriptor is open.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

size_t DaemonProcess::resident_kib() const
{
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // For a line "VmRSS:    1234 kB", stoul skips the spaces and stops at " kB", giving 1234.
        // The function returns 0 when no such line exists.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    }
    return 0;
}

ProgramResult run_ctl(const DaemonProcess& daemon, const std::vector<std::string>& args, const EnvOverrides& env)
{
    // The socket option comes before the caller's arguments.
    std::vector<std::string> argv { binary_path("quillmoorctl"), "--socket", daemon.socket_path() };
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env);
}

}
