/*
 * Wraps each system call the daemon uses so that success comes back as the value and failure as an
 * error built by fail_errno with the call's name. Calls that a signal can interrupt go through
 * retry_eintr. read_full and read_chunks loop over the single read wrapper, and write_all and
 * pwrite_all loop until every byte is accepted.
 */
#include "platform/system.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillmoor::sys {

namespace {

// Repeats the call while it fails with EINTR and returns the first other result, success or
// failure, with errno as that call left it; a negative value means failure.
template<typename Call>
auto retry_eintr(Call call)
{
    for (;;) {
        auto rc = call();
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

}

ErrorOr<UniqueFd> open_at(int dirfd, const char* path, int flags, mode_t mode)
{
    // O_CLOEXEC is added to every open so that no descriptor opened here stays open across exec
    // into a tool the daemon starts.
    int fd = retry_eintr([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
    if (fd < 0)
        return fail_errno("openat");
    return UniqueFd(fd);
}

ErrorOr<struct stat> fstat_at(int dirfd, const char* path, int flags)
{
    struct stat st {};
    if (::fstatat(dirfd, path, &st, flags) < 0)
        return fail_errno("fstatat");
    return st;
}

ErrorOr<struct stat> fstat(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) < 0)
        return fail_errno("fstat");
    return st;
}

ErrorOr<size_t> read(int fd, std::span<std::byte> buffer)
{
    auto n = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (n < 0)
        return fail_errno("read");
    return static_cast<size_t>(n);
}

ErrorOr<size_t> read_full(int fd, std::span<std::byte> buffer)
{
    // One read may return fewer bytes than asked, so the loop continues from `done`. For example,
    // a 64-byte buffer over a 10-byte file reads 10, then 0, and returns 10. An error drops the
    // count already read.
    size_t done = 0;
    while (done < buffer.size()) {
        auto n = read(fd, buffer.subspan(done));
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            break;
        done += *n;
    }
    return done;
}

ErrorOr<void> read_chunks(int fd, const std::function<ErrorOr<void>(std::span<const std::byte>)>& take)
{
    // The 64 KiB buffer is reused for every read, so the span handed to `take` is valid only
    // during that call.
    std::array<std::byte, 65536> buffer;
    for (;;) {
        auto n = read(fd, buffer);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return {};
        if (auto r = take(std::span(buffer).first(*n)); !r)
            return r;
    }
}

ErrorOr<void> write_all(int fd, std::span<const std::byte> data)
{
    while (!data.empty()) {
        // write may accept only part of the data; the loop drops what was taken and offers the
        // rest.
        auto n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0)
            return fail_errno("write");
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

ErrorOr<void> unlink_at(int dirfd, const char* name, int flags)
{
    if (::unlinkat(dirfd, name, flags) < 0)
        return fail_errno("unlinkat");
    return {};
}

ErrorOr<void> rename_at2(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name, unsigned flags)
{
    if (::renameat2(old_dirfd, old_name, new_dirfd, new_name, flags) < 0)
        return fail_errno("renameat2");
    return {};
}

ErrorOr<void> fsync(int fd)
{
    if (retry_eintr([&] { return ::fsync(fd); }) < 0)
        return fail_errno("fsync");
    return {};
}

ErrorOr<void> fchown(int fd, uid_t uid, gid_t gid)
{
    if (::fchown(fd, uid, gid) < 0)
        return fail_errno("fchown");
    return {};
}

ErrorOr<void> fchmod(int fd, mode_t mode)
{
    if (::fchmod(fd, mode) < 0)
        return fail_errno("fchmod");
    return {};
}

ErrorOr<void> ftruncate(int fd, off_t length)
{
    if (retry_eintr([&] { return ::ftruncate(fd, length); }) < 0)
        return fail_errno("ftruncate");
    return {};
}

ErrorOr<size_t> pread(int fd, std::span<std::byte> buffer, off_t offset)
{
    auto n = retry_eintr([&] { return ::pread(fd, buffer.data(), buffer.size(), offset); });
    if (n < 0)
        return fail_errno("pread");
    return static_cast<size_t>(n);
}

ErrorOr<void> pwrite_all(int fd, std::span<const std::byte> data, off_t offset)
{
    while (!data.empty()) {
        auto n = retry_eintr([&] { return ::pwrite(fd, data.data(), data.size(), offset); });
        if (n < 0)
            return fail_errno("pwrite");
        data = data.subspan(static_cast<size_t>(n));
        // pwrite leaves the file position alone, so the offset advances here. For example, 10
        // bytes at offset 100 written as 6 then 4 land at 100 and 106.
        offset += n;
    }
    return {};
}

ErrorOr<struct statx> statx_at(int dirfd, const char* path, int flags, unsigned mask)
{
    struct statx stx {};
    if (::statx(dirfd, path, flags, mask, &stx) < 0)
        return fail_errno("statx");
    return stx;
}

ErrorOr<size_t> getdents64(int fd, std::span<std::byte> buffer)
{
    auto n = retry_eintr([&] { return ::getdents64(fd, buffer.data(), buffer.size()); });
    if (n < 0)
        return fail_errno("getdents64");
    return static_cast<size_t>(n);
}

ErrorOr<size_t> copy_file_range(int in_fd, off_t* in_offset, int out_fd, size_t length)
{
    // With a null output offset the kernel writes at out_fd's file position and moves it, and
    // advances *in_offset instead of in_fd's position.
    auto n = retry_eintr([&] { return ::copy_file_range(in_fd, in_offset, out_fd, nullptr, length, 0); });
    if (n < 0)
        return fail_errno("copy_file_range");
    return static_cast<size_t>(n);
}

ErrorOr<void> mkdir_at(int dirfd, const char* name, mode_t mode)
{
    if (::mkdirat(dirfd, name, mode) < 0)
        return fail_errno("mkdirat");
    return {};
}

ErrorOr<void> symlink_at(const char* target, int dirfd, const char* name)
{
    if (::symlinkat(target, dirfd, name) < 0)
        return fail_errno("symlinkat");
    return {};
}

ErrorOr<std::string> readlink_at(int dirfd, const char* name)
{
    // readlinkat adds no NUL and cuts a long target to the buffer, so a result that fills the
    // buffer may be cut short; the buffer then doubles and the call repeats. For example, a
    // 300-byte target gives 256, then 300 of 512, and the string is trimmed to 300.
    std::string target(256, '\0');
    for (;;) {
        auto n = ::readlinkat(dirfd, name, target.data(), target.size());
        if (n < 0)
            return fail_errno("readlinkat");
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

ErrorOr<void> futimens(int fd, const struct timespec times[2])
{
    if (::futimens(fd, times) < 0)
        return fail_errno("futimens");
    return {};
}

ErrorOr<UniqueFd> pidfd_open(pid_t pid, unsigned flags)
{
    auto fd = ::syscall(SYS_pidfd_open, pid, flags);
    if (fd < 0)
        return fail_errno("pidfd_open");
    return UniqueFd(static_cast<int>(fd));
}

ErrorOr<void> kill(pid_t pid, int signal)
{
    if (::kill(pid, signal) < 0)
        return fail_errno("kill");
    return {};
}

ErrorOr<int> poll(std::span<struct pollfd> fds, int timeout_ms)
{
    // After EINTR the full timeout starts again, so signals can stretch a wait past timeout_ms.
    int n = retry_eintr([&] { return ::poll(fds.data(), fds.size(), timeout_ms); });
    if (n < 0)
        return fail_errno("poll");
    return n;
}

ErrorOr<void> flock(int fd, int operation)
{
    if (retry_eintr([&] { return ::flock(fd, operation); }) < 0)
        return fail_errno("flock");
    return {};
}

ErrorOr<void> start_writeback(int fd, off_t offset, off_t length)
{
    // SYNC_FILE_RANGE_WRITE starts writeback of the range without waiting; a length of 0 covers
    // everything from offset to the end of the file.
    if (retry_eintr([&] { return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE); }) < 0)
        return fail_errno("sync_file_range");
    return {};
}

}
