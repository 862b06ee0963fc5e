#include "platform/process_info.h"

#include "platform/system.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace quillmoor {

namespace {

std::string proc_entry(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// Copies `text` and its NUL into `buffer`; returns its length, or 0 when it is empty or
// does not fit whole.
int copy_out(std::string_view text, std::span<char> buffer)
{
    if (text.empty() || text.size() >= buffer.size())
        return 0;
    std::memcpy(buffer.data(), text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<int>(text.size());
}

}

int proc_name(pid_t pid, std::span<char> buffer)
{
    if (pid <= 0)
        return 0;
    auto fd = sys::open_at(AT_FDCWD, proc_entry(pid, "comm").c_str(), O_RDONLY | O_NOFOLLOW);
    if (!fd)
        return 0;
    // The kernel keeps at most 15 bytes of a name, then a newline.
    std::array<std::byte, 64> raw {};
    auto n = sys::read_full(fd->get(), raw);
    if (!n)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(raw.data()), *n);
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    return copy_out(text, buffer);
}

int proc_pidpath(pid_t pid, std::span<char> buffer)
{
    if (pid <= 0)
        return 0;
    auto target = sys::readlink_at(AT_FDCWD, proc_entry(pid, "exe").c_str());
    if (!target)
        return 0;
    return copy_out(*target, buffer);
}

bool is_own_process(pid_t pid)
{
    if (pid == ::getpid())
        return true;
    if (pid <= 0)
        return false;
    auto thread = sys::fstat_at(AT_FDCWD, ("/proc/self/task/" + std::to_string(pid)).c_str(), 0);
    if (thread)
        return true;
    // Anything but a clear "no such thread" leaves the question open, which counts as
    // ours: the daemon would rather refuse a kill than stop itself.
    return thread.error().code != ENOENT;
}

}
