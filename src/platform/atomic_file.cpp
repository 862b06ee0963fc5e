#include "platform/atomic_file.h"

#include "platform/system.h"

#include <array>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace quillmoor {

namespace {

std::string random_suffix()
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 8> bytes {};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        bytes.fill(0);
    std::string out;
    for (auto b : bytes)
        out += kAlphabet[b % (sizeof kAlphabet - 1)];
    return out;
}

// The temporary's name while it has one: hidden, and marked as ours.
std::string temp_name_for(const std::string& name) { return "." + name + ".quillmoor-" + random_suffix(); }

}

ErrorOr<AtomicFile> AtomicFile::create(int dirfd, std::string name)
{
    auto unnamed = sys::open_at(dirfd, ".", O_TMPFILE | O_WRONLY, 0600);
    if (unnamed)
        return AtomicFile(dirfd, std::move(name), std::move(*unnamed), {});
    if (unnamed.error().code != EOPNOTSUPP && unnamed.error().code != EISDIR && unnamed.error().code != EINVAL)
        return std::unexpected(unnamed.error());

    for (int attempt = 0; attempt < 16; ++attempt) {
        auto temp = temp_name_for(name);
        auto fd = sys::open_at(dirfd, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600);
        if (fd)
            return AtomicFile(dirfd, std::move(name), std::move(*fd), std::move(temp));
        if (fd.error().code != EEXIST)
            return std::unexpected(fd.error());
    }
    return fail(EEXIST, "no free temporary name");
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : m_dirfd(other.m_dirfd)
    , m_name(std::move(other.m_name))
    , m_fd(std::move(other.m_fd))
    , m_temp_name(std::move(other.m_temp_name))
    , m_committed(other.m_committed)
{
    other.m_temp_name.clear();
    other.m_committed = true;
}

AtomicFile::~AtomicFile()
{
    if (!m_committed && !m_temp_name.empty())
        ::unlinkat(m_dirfd, m_temp_name.c_str(), 0);
}

ErrorOr<void> AtomicFile::commit(mode_t mode, uid_t uid, gid_t gid)
{
    if (auto r = sys::fsync(m_fd.get()); !r)
        return r;
    // Owner first: changing the owner clears set-user-ID and set-group-ID bits, which
    // the mode then restores.
    if (auto r = sys::fchown(m_fd.get(), uid, gid); !r && geteuid() == 0)
        return r;
    if (auto r = sys::fchmod(m_fd.get(), mode & 07777); !r)
        return r;

    if (m_temp_name.empty()) {
        // Give the unnamed file a name of its own, then rename that over the target:
        // linkat cannot replace an existing name.
        auto proc = "/proc/self/fd/" + std::to_string(m_fd.get());
        for (int attempt = 0; attempt < 16; ++attempt) {
            auto temp = temp_name_for(m_name);
            if (::linkat(AT_FDCWD, proc.c_str(), m_dirfd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                m_temp_name = std::move(temp);
                break;
            }
            if (errno != EEXIST)
                return fail_errno("linkat");
        }
        if (m_temp_name.empty())
            return fail(EEXIST, "no free temporary name");
    }

    if (auto r = sys::rename_at2(m_dirfd, m_temp_name.c_str(), m_dirfd, m_name.c_str(), 0); !r)
        return r;
    m_committed = true;
    return sys::fsync(m_dirfd);
}

}
