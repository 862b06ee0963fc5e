#include "service/peer.h"

#include "platform/system.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quillmoor {

namespace {

ErrorOr<gid_t> group_id(const std::string& name)
{
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0)
        return fail(rc, "getgrnam_r");
    if (!found)
        return fail(ENOENT, "peer group does not exist");
    return found->gr_gid;
}

// The executable and every folder above it must be owned by the configured owner (or
// root, who could replace them anyway) and writable by nobody else. A folder that is
// writable by others only with the sticky bit (such as /tmp) lets nobody replace the
// entries it holds, which are checked in turn.
ErrorOr<void> check_ownership_chain(const std::string& path, uid_t owner)
{
    std::array<char, PATH_MAX> resolved {};
    if (!::realpath(path.c_str(), resolved.data()))
        return fail_errno("realpath");
    std::string current = resolved.data();
    bool is_file = true;
    for (;;) {
        auto st = sys::fstat_at(AT_FDCWD, current.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!st)
            return std::unexpected(st.error());
        if (is_file && !S_ISREG(st->st_mode))
            return fail(EACCES, "peer executable is not a regular file");
        if (is_file && st->st_uid != owner)
            return fail(EACCES, "peer executable has the wrong owner");
        if (!is_file && st->st_uid != owner && st->st_uid != 0)
            return fail(EACCES, "a folder above the peer executable has the wrong owner");
        bool sticky_dir = !is_file && (st->st_mode & S_ISVTX);
        if ((st->st_mode & (S_IWGRP | S_IWOTH)) && !sticky_dir)
            return fail(EACCES, "the peer executable or a folder above it is writable by others");
        if (current == "/")
            break;
        auto slash = current.find_last_of('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
        is_file = false;
    }
    return {};
}

ErrorOr<std::string> sha256_hex(int fd)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail(ENOMEM, "sha256");
    auto r = sys::read_chunks(fd, [&](std::span<const std::byte> piece) -> ErrorOr<void> {
        if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1)
            return fail(ENOMEM, "sha256");
        return {};
    });
    if (!r)
        return std::unexpected(r.error());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

}

ErrorOr<PeerIdentity> identify_peer(int socket_fd)
{
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) < 0)
        return fail_errno("SO_PEERCRED");
    if (cred.pid <= 0)
        return fail(ESRCH, "peer has no process");

    PeerIdentity peer { cred.pid, cred.uid, cred.gid, {} };
    int pidfd = -1;
    length = sizeof pidfd;
    int rc = ::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length);
    if (rc == 0 && pidfd >= 0) {
        peer.pidfd = UniqueFd(pidfd);
        return peer;
    }
    // A kernel that knows the option but gives no descriptor (older ones do so for a
    // peer that has exited and been reaped) means a refusal: opening the pid now could
    // open a new process that was given the pid, and the socket with it.
    if (rc == 0 || errno != ENOPROTOOPT)
        return fail(rc == 0 ? ESRCH : errno, "SO_PEERPIDFD");

    // Kernels without the option: open the pid now. Should it already name another
    // process, that process holds this socket only if the one that connected handed it
    // over, and every frame is received with its sender's pid.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (fd < 0)
        return fail_errno("pidfd_open");
    peer.pidfd = UniqueFd(fd);
    return peer;
}

std::optional<std::string> process_executable_path(pid_t pid)
{
    std::array<char, PATH_MAX> buffer {};
    auto link = "/proc/" + std::to_string(pid) + "/exe";
    auto n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(n));
}

bool pidfd_is_alive(int pidfd)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

ErrorOr<void> check_peer_requirement(const PeerIdentity& peer, const Settings& settings)
{
    if (!peer.pidfd)
        return fail(EBADF, "no pidfd for the peer");

    if (!settings.peer_group.empty()) {
        auto gid = group_id(settings.peer_group);
        if (!gid)
            return std::unexpected(gid.error());
        if (peer.gid != *gid)
            return fail(EACCES, "peer does not run as the companion's group");
    }

    // The running executable, through the process entry: the same file as the
    // configured one, even if a path was swapped in the meantime.
    auto exe = "/proc/" + std::to_string(peer.pid) + "/exe";
    auto running = sys::open_at(AT_FDCWD, exe.c_str(), O_RDONLY);
    if (!running)
        return std::unexpected(running.error());
    auto running_stat = sys::fstat(running->get());
    auto expected_stat = sys::fstat_at(AT_FDCWD, settings.peer_executable.c_str(), 0);
    if (!running_stat || !expected_stat)
        return fail(ENOENT, "peer executable cannot be read");
    if (running_stat->st_dev != expected_stat->st_dev || running_stat->st_ino != expected_stat->st_ino)
        return fail(EACCES, "peer runs another executable");

    if (auto chain = check_ownership_chain(settings.peer_executable, settings.peer_owner_uid); !chain)
        return chain;

    if (!settings.peer_sha256.empty()) {
        auto digest = sha256_hex(running->get());
        if (!digest)
            return std::unexpected(digest.error());
        if (*digest != settings.peer_sha256)
            return fail(EACCES, "peer executable does not match its pinned digest");
    }

    // The reads above went through the pid; the pidfd proves that pid still names the
    // process that connected.
    if (!pidfd_is_alive(peer.pidfd.get()))
        return fail(ESRCH, "peer exited during the check");
    return {};
}

}
