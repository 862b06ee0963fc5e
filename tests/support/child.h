#pragma once

#include <string>
#include <sys/types.h>

namespace quillmoor::test {

// The sleep program of this machine.
std::string sleep_binary();

// A process id above every id the kernel hands out.
pid_t unused_pid();

// Whether a wait status says the process was ended by SIGKILL.
bool killed_by_sigkill(int status);

// A child process running `program` (sleep, or a copy of it) for a long time, killed
// and reaped when the object goes away unless a test has reaped it already.
class SleepingChild {
public:
    explicit SleepingChild(const std::string& program = sleep_binary());
    ~SleepingChild();
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    // -1 when the child could not be started.
    pid_t pid() const { return m_pid; }

    // Reaps the child; returns its wait status.
    int wait();

    // Whether the child is still running. An ended child stays unreaped.
    bool running() const;

    // Waits until the child has ended, without reaping it: it stays a zombie.
    void wait_until_exited() const;

private:
    pid_t m_pid { -1 };
    bool m_reaped { false };
};

}
