/*
 * Process helpers for tests: locating sleep, picking a pid that no process holds, and
 * SleepingChild, which spawns a program with the argument 1000 and kills and reaps it on
 * destruction. running and wait_until_exited use waitid with WNOWAIT, so they see an exit without
 * reaping. The ended child stays a zombie and its pid stays taken until wait or the destructor
 * reaps it.
 */
#include "support/child.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmoor::test {

std::string sleep_binary()
{
    for (const char* candidate : { "/usr/bin/sleep", "/bin/sleep" }) {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    // Empty when neither path is executable.
    return {};
}

pid_t unused_pid()
{
    std::ifstream in("/proc/sys/kernel/pid_max");
    pid_t pid_max = 0;
    in >> pid_max;
    // The kernel hands out pids below pid_max, so pid_max itself never names a live process. The
    // constant is used when the file cannot be read or holds no positive number.
    return pid_max > 0 ? pid_max : 4194304;
}

bool killed_by_sigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

SleepingChild::SleepingChild(const std::string& program)
{
    std::string arg0 = program, arg1 = "1000";
    char* argv[] = { arg0.data(), arg1.data(), nullptr };
    // posix_spawn returns once the child has run exec, so its name is already the
    // program's.
    if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        m_pid = -1;
}

SleepingChild::~SleepingChild()
{
    // m_pid > 0 keeps kill away from -1 after a failed spawn, since kill(-1) signals every process
    // the caller may signal. m_reaped stops a kill of a pid that may be reused once wait has run.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        wait();
    }
}

int SleepingChild::wait()
{
    int status = 0;
    // Only EINTR is retried. Any other failure still marks the child reaped.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_reaped = true;
    return status;
}

bool SleepingChild::running() const
{
    siginfo_t info {};
    // With WNOHANG, si_pid stays 0 while no exit is pending. Any error, such as an already reaped
    // child, counts as not running.
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
        return false;
    return info.si_pid == 0;
}

void SleepingChild::wait_until_exited() const
{
    siginfo_t info {};
    // Without WNOHANG this blocks until the exit; WNOWAIT leaves the zombie in place.
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
}

}
