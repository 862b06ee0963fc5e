#include "platform/process_table.h"

#include "platform/system.h"

#include <algorithm>
#include <array>
#include <poll.h>

namespace quillmoor {

bool pidfd_has_exited(int pidfd)
{
    std::array<struct pollfd, 1> fds { { { pidfd, POLLIN, 0 } } };
    auto ready = sys::poll(fds, 0);
    if (!ready)
        return true;
    return *ready > 0;
}

ProcessHandleTable& ProcessHandleTable::shared()
{
    static ProcessHandleTable table;
    return table;
}

size_t ProcessHandleTable::size() const
{
    std::lock_guard guard(m_lock);
    return m_entries.size();
}

void ProcessHandleTable::drop_exited()
{
    std::erase_if(m_entries, [](const Entry& entry) { return pidfd_has_exited(entry.pidfd.get()); });
}

uint32_t ProcessHandleTable::next_free_handle()
{
    // The table holds far fewer than 2^32 entries, so this finds a free number at once
    // except after the counter has wrapped.
    for (;;) {
        uint32_t candidate = m_next_handle++;
        if (m_next_handle == 0)
            m_next_handle = 1;
        if (std::ranges::none_of(m_entries, [&](const Entry& e) { return e.handle == candidate; }))
            return candidate;
    }
}

ErrorOr<uint32_t> ProcessHandleTable::handle_for(pid_t pid)
{
    if (pid <= 0)
        return fail(EINVAL, "no single process has this id");

    auto pidfd = sys::pidfd_open(pid);
    if (!pidfd)
        return std::unexpected(pidfd.error());
    if (pidfd_has_exited(pidfd->get()))
        return fail(ESRCH, "the process has exited");

    std::lock_guard guard(m_lock);
    // Dropping the exited entries first matters for correctness, not only for size: an
    // entry for this pid that survives the sweep belongs to a process that was alive
    // after the pidfd above was opened, and a pid is not given to another process while
    // its holder has not exited, so it is the process that pidfd refers to.
    drop_exited();
    auto it = std::ranges::find(m_entries, pid, &Entry::pid);
    if (it != m_entries.end())
        return it->handle;

    uint32_t handle = next_free_handle();
    m_entries.push_back(Entry { handle, pid, std::move(*pidfd) });
    return handle;
}

}
