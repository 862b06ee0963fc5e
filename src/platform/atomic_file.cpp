#include "platform/atomic_file.h"

#include "platform/file_access.h"
#include "platform/system.h"

#include <array>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace quillmoor {

namespace {

constexpr std::string_view kSuffixAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 8;

std::string random_suffix()
{
    std::array<unsigned char, kSuffixLength> bytes {};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        bytes.fill(0);
    std::string out;
    for (auto b : bytes)
        out += kSuffixAlphabet[b % kSuffixAlphabet.size()];
    return out;
}

// The temporary's name while it has one: hidden, and marked as ours.
std::string temp_prefix(const std::string& name) { return "." + name + ".quillmoor-"; }
std::string temp_name_for(const std::string& name) { return temp_prefix(name) + random_suffix(); }

bool is_temp_name_of(std::string_view entry, const std::string& name)
{
    auto prefix = temp_prefix(name);
    return entry.size() == prefix.size() + kSuffixLength && entry.starts_with(prefix)
        && entry.substr(prefix.size()).find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::vector<std::string> temp_names_of(int dirfd, const std::string& name)
{
    std::vector<std::string> found;
    auto names = list_folder(dirfd);
    if (!names)
        return found;
    for (auto& entry : *names) {
        if (is_temp_name_of(entry, name))
            found.push_back(std::move(entry));
    }
    return found;
}

// A kill between naming the temporary and renaming it at commit leaves a named
// temporary behind (where the file system has no unnamed files, a kill at any moment of
// the write does). Every writer holds a lock on its temporary from its creation until
// the temporary is renamed or removed, so one that can be locked has no writer left and
// is removed. Only a regular file is opened, and its name is removed only while it
// still names the file that was locked.
void remove_stale_temporaries(int dirfd, const std::string& name)
{
    for (auto const& temp : temp_names_of(dirfd, name)) {
        // Looked at before it is opened, so that a device under such a name is never
        // opened at all.
        auto named = sys::fstat_at(dirfd, temp.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!named || !S_ISREG(named->st_mode))
            continue;
        auto opened = open_regular_file(dirfd, temp.c_str(), O_RDONLY);
        if (!opened || !sys::flock(opened->fd.get(), LOCK_EX | LOCK_NB))
            continue;
        auto now = sys::fstat_at(dirfd, temp.c_str(), AT_SYMLINK_NOFOLLOW);
        if (now && same_file(*now, opened->st))
            (void)sys::unlink_at(dirfd, temp.c_str(), 0);
    }
}

// Gives the unnamed file `fd` the name `name` in `dirfd`; linkat never replaces a name
// (EEXIST).
ErrorOr<void> link_unnamed(int fd, int dirfd, const std::string& name)
{
    auto proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) < 0)
        return fail_errno("linkat");
    return {};
}

// The unsupported answers of open(O_TMPFILE).
bool no_unnamed_files(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

}

ErrorOr<AtomicFile> AtomicFile::create(int dirfd, std::string name)
{
    remove_stale_temporaries(dirfd, name);

    auto unnamed = sys::open_at(dirfd, ".", O_TMPFILE | O_WRONLY, 0600);
    if (unnamed) {
        // Locked before it can have a name, so that no other writer takes it for stale.
        if (auto locked = sys::flock(unnamed->get(), LOCK_EX); !locked)
            return std::unexpected(locked.error());
        return AtomicFile(dirfd, std::move(name), std::move(*unnamed), {});
    }
    if (!no_unnamed_files(unnamed.error().code))
        return std::unexpected(unnamed.error());

    for (int attempt = 0; attempt < 16; ++attempt) {
        auto temp = temp_name_for(name);
        auto fd = sys::open_at(dirfd, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600);
        if (!fd) {
            if (fd.error().code != EEXIST)
                return std::unexpected(fd.error());
            continue;
        }
        AtomicFile file(dirfd, std::move(name), std::move(*fd), std::move(temp));
        if (auto locked = sys::flock(file.fd(), LOCK_EX); !locked)
            return std::unexpected(locked.error());
        // Between its creation and the lock another writer may have taken the new file
        // for stale and removed it; then the name is no longer ours.
        auto named = sys::fstat_at(dirfd, file.m_temp_name.c_str(), AT_SYMLINK_NOFOLLOW);
        auto opened = sys::fstat(file.fd());
        if (named && opened && same_file(*named, *opened))
            return file;
        file.m_temp_name.clear();
        name = std::move(file.m_name);
    }
    return fail(EEXIST, "no free temporary name");
}

ErrorOr<AtomicFile> AtomicFile::create_new(int dirfd, std::string name)
{
    if (sys::fstat_at(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW))
        return fail(EEXIST, "the new file's name is taken");
    auto unnamed = sys::open_at(dirfd, ".", O_TMPFILE | O_WRONLY, 0600);
    if (unnamed)
        return AtomicFile(dirfd, std::move(name), std::move(*unnamed), {});
    if (!no_unnamed_files(unnamed.error().code))
        return std::unexpected(unnamed.error());

    auto fd = sys::open_at(dirfd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600);
    if (!fd)
        return std::unexpected(fd.error());
    std::string made = name;
    return AtomicFile(dirfd, std::move(name), std::move(*fd), std::move(made));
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
        for (int attempt = 0; attempt < 16; ++attempt) {
            auto temp = temp_name_for(m_name);
            auto linked = link_unnamed(m_fd.get(), m_dirfd, temp);
            if (linked) {
                m_temp_name = std::move(temp);
                break;
            }
            if (linked.error().code != EEXIST)
                return linked;
        }
        if (m_temp_name.empty())
            return fail(EEXIST, "no free temporary name");
    }

    if (auto r = sys::rename_at2(m_dirfd, m_temp_name.c_str(), m_dirfd, m_name.c_str(), 0); !r)
        return r;
    m_committed = true;
    return sys::fsync(m_dirfd);
}

ErrorOr<void> AtomicFile::commit_new()
{
    if (m_temp_name.empty()) {
        // The file appears whole under its name, or not at all.
        if (auto r = link_unnamed(m_fd.get(), m_dirfd, m_name); !r)
            return r;
    }
    m_committed = true;
    return {};
}

}
