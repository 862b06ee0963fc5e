#pragma once

// What the daemon learns about a process from its entry in /proc.

#include <span>
#include <sys/types.h>

namespace quillmoor {

// The short name of process `pid` (/proc/<pid>/comm without its newline), written
// NUL-terminated into `buffer`. Returns its length; 0 when there is none or it does not
// fit.
int proc_name(pid_t pid, std::span<char> buffer);

// The full path of the executable of process `pid` (/proc/<pid>/exe), written
// NUL-terminated into `buffer`. Returns its length; 0 when there is none or it does not
// fit.
int proc_pidpath(pid_t pid, std::span<char> buffer);

// Whether `pid` names the daemon itself. On Linux every thread's id is also a valid
// target of kill(2), which then stops the whole process, so the ids of the daemon's
// threads count as its own as well as the id getpid returns.
bool is_own_process(pid_t pid);

}
