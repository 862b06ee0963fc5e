#pragma once

// Runs the real programs of the build for end-to-end tests.

#include "support/temp_dir.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillmoor::test {

using EnvOverrides = std::map<std::string, std::string>;

// A program of the build: "quillmoor-helperd", "quillmoorctl".
std::string binary_path(const std::string& name);
// A program built for the tests: "peer_probe", "quillmoor-helperd-probe".
std::string test_binary_path(const std::string& name);

struct ProgramResult {
    int exit_code { -1 };  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with the given arguments, the test's environment plus `env`, and
// standard input closed; collects both outputs.
ProgramResult run_program(const std::vector<std::string>& argv, const EnvOverrides& env = {});

// A daemon on a socket in a fresh temporary folder, handed over as the service manager
// would (socket activation), so that the daemon's compiled-in path plays no part. The
// daemon is killed and reaped when the object goes away.
class DaemonProcess {
public:
    explicit DaemonProcess(const EnvOverrides& env = {}, const std::string& binary = binary_path("quillmoor-helperd"));
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    const std::string& socket_path() const { return m_socket_path; }
    pid_t pid() const { return m_pid; }
    // Whether the daemon process is still running.
    bool running() const;
    // The daemon's open descriptors and resident memory, from /proc.
    size_t open_fds() const;
    size_t resident_kib() const;

private:
    TempDir m_dir;
    std::string m_socket_path;
    pid_t m_pid { -1 };
};

// Runs the real quillmoorctl against the daemon: quillmoorctl --socket <path> args...
ProgramResult run_ctl(const DaemonProcess& daemon, const std::vector<std::string>& args, const EnvOverrides& env = {});

}
