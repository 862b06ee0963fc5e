#pragma once

// Thin wrappers over the system calls the daemon uses: EINTR retried (never for close),
// errors returned as values.

#include "platform/error.h"
#include "platform/unique_fd.h"

#include <cstddef>
#include <functional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace quillmoor::sys {

ErrorOr<UniqueFd> open_at(int dirfd, const char* path, int flags, mode_t mode = 0);
ErrorOr<struct stat> fstat_at(int dirfd, const char* path, int flags);
ErrorOr<struct stat> fstat(int fd);
ErrorOr<size_t> read(int fd, std::span<std::byte> buffer);
// Reads until the buffer is full or the end of the file; returns the bytes read.
ErrorOr<size_t> read_full(int fd, std::span<std::byte> buffer);
// Reads to the end of the file, handing each piece to `take` as it arrives; stops at the
// first error of the read or of `take`.
ErrorOr<void> read_chunks(int fd, const std::function<ErrorOr<void>(std::span<const std::byte>)>& take);
ErrorOr<void> write_all(int fd, std::span<const std::byte> data);
ErrorOr<void> unlink_at(int dirfd, const char* name, int flags);
ErrorOr<void> rename_at2(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name, unsigned flags);
ErrorOr<void> fsync(int fd);
ErrorOr<void> fchown(int fd, uid_t uid, gid_t gid);
ErrorOr<void> fchmod(int fd, mode_t mode);
ErrorOr<void> ftruncate(int fd, off_t length);
ErrorOr<size_t> pread(int fd, std::span<std::byte> buffer, off_t offset);
ErrorOr<void> pwrite_all(int fd, std::span<const std::byte> data, off_t offset);
ErrorOr<struct statx> statx_at(int dirfd, const char* path, int flags, unsigned mask);
// Fills the buffer with directory entries (struct linux_dirent64); 0 at the end.
ErrorOr<size_t> getdents64(int fd, std::span<std::byte> buffer);
// Copies inside the kernel from `*in_offset` to the current position of `out_fd`;
// returns the bytes copied, 0 at the end of the input.
ErrorOr<size_t> copy_file_range(int in_fd, off_t* in_offset, int out_fd, size_t length);
// Starts writing a range of the file to disk without waiting for it.
ErrorOr<void> start_writeback(int fd, off_t offset, off_t length);
ErrorOr<void> mkdir_at(int dirfd, const char* name, mode_t mode);
ErrorOr<void> symlink_at(const char* target, int dirfd, const char* name);
// The target of the symbolic link `name`, whatever its length.
ErrorOr<std::string> readlink_at(int dirfd, const char* name);
ErrorOr<void> futimens(int fd, const struct timespec times[2]);
// flock(2): LOCK_EX, LOCK_SH or LOCK_UN, with LOCK_NB not to wait (EWOULDBLOCK then).
ErrorOr<void> flock(int fd, int operation);
// A descriptor that refers to the process `pid` for as long as it is open, whatever
// process later receives the same id.
ErrorOr<UniqueFd> pidfd_open(pid_t pid, unsigned flags = 0);
ErrorOr<void> kill(pid_t pid, int signal);
// Returns the number of entries with events; 0 when the timeout passed.
ErrorOr<int> poll(std::span<struct pollfd> fds, int timeout_ms);

}
