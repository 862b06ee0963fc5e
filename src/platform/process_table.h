#pragma once

// The stand-in for task ports. Opening a process means taking a pidfd on it; the number
// handed back to the client names that pidfd's entry in this table, the way a port name
// names a right in the daemon's own port space.

#include "platform/error.h"
#include "platform/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace quillmoor {

// Holds at most one entry per live process. Asking again for a process that still runs
// gives back the number it already has; the entries of processes that have exited are
// dropped on the next request, so the table never holds more descriptors than there
// are live processes that were asked for. Handle numbers start at 1 and are not given
// to a second entry while the first is held.
class ProcessHandleTable {
public:
    ProcessHandleTable() = default;
    ProcessHandleTable(const ProcessHandleTable&) = delete;
    ProcessHandleTable& operator=(const ProcessHandleTable&) = delete;

    // The table of the daemon process, shared by every connection.
    static ProcessHandleTable& shared();

    // The handle that names process `pid`, opening it when it has none yet. Fails with
    // EINVAL for a pid of 0 or less, ESRCH for a process that does not exist or has
    // already exited, or whatever else keeps the process from being opened.
    ErrorOr<uint32_t> handle_for(pid_t pid);

    size_t size() const;

private:
    struct Entry {
        uint32_t handle;
        pid_t pid;
        UniqueFd pidfd;
    };

    void drop_exited();
    uint32_t next_free_handle();

    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
    uint32_t m_next_handle { 1 };
};

// Whether the process that `pidfd` refers to has exited (a zombie has). A pidfd that
// cannot be polled counts as exited.
bool pidfd_has_exited(int pidfd);

}
