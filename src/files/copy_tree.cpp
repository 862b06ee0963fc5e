#include "files/copy_tree.h"

#include "files/item_path.h"
#include "files/remove_tree.h"
#include "platform/atomic_file.h"
#include "platform/system.h"

#include <array>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillmoor {

namespace {

// Owner first, because changing the owner clears the set-ID bits. When the owner cannot
// be given, the copy belongs to the daemon, and a set-ID bit on it would lend the
// daemon's identity to whatever the source's owner put there: those bits are dropped.
ErrorOr<void> give_metadata(int fd, const struct stat& st)
{
    mode_t mode = st.st_mode & 07777;
    if (!sys::fchown(fd, st.st_uid, st.st_gid))
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (auto r = sys::fchmod(fd, mode); !r)
        return r;
    const struct timespec times[2] = { st.st_atim, st.st_mtim };
    return sys::futimens(fd, times);
}

ErrorOr<void> copy_contents(int in, int out)
{
    off_t offset = 0;
    for (;;) {
        auto n = sys::copy_file_range(in, &offset, out, size_t { 1 } << 30);
        if (!n)
            break;
        if (*n == 0)
            return {};
    }
    // File systems that cannot copy inside the kernel: read and write from where the
    // kernel copy stopped.
    std::array<std::byte, 65536> buffer;
    for (;;) {
        auto n = sys::pread(in, buffer, offset);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return {};
        if (auto r = sys::write_all(out, std::span(buffer).first(*n)); !r)
            return r;
        offset += static_cast<off_t>(*n);
    }
}

// `made` is set once the new name exists, so that a failed copy removes only its own.
ErrorOr<void> copy_file(int src_dirfd, const char* src_name, int dst_dirfd, const char* dst_name, bool& made)
{
    // A pipe or device swapped in for the file since it was looked at is not copied.
    auto in = open_regular_file(src_dirfd, src_name, O_RDONLY);
    if (!in)
        return std::unexpected(in.error());
    // The copy takes its name only once it is whole, so that a daemon killed while it
    // copies leaves no partial file under that name.
    auto out = AtomicFile::create_new(dst_dirfd, dst_name);
    if (!out)
        return std::unexpected(out.error());
    if (auto r = copy_contents(in->fd.get(), out->fd()); !r)
        return r;
    if (auto r = give_metadata(out->fd(), in->st); !r)
        return r;
    if (auto r = out->commit_new(); !r)
        return r;
    made = true;
    return {};
}

ErrorOr<void> copy_link(int src_dirfd, const char* src_name, int dst_dirfd, const char* dst_name, bool& made)
{
    auto target = sys::readlink_at(src_dirfd, src_name);
    if (!target)
        return std::unexpected(target.error());
    if (auto r = sys::symlink_at(target->c_str(), dst_dirfd, dst_name); !r)
        return r;
    made = true;
    return {};
}

// A new folder of our own: made private, and checked to be the one just made before
// anything is put into it, since the folder around it may belong to someone else.
ErrorOr<UniqueFd> make_folder(int dirfd, const char* name, bool& made)
{
    if (auto r = sys::mkdir_at(dirfd, name, 0700); !r)
        return std::unexpected(r.error());
    made = true;
    auto fd = open_subfolder(dirfd, name);
    if (!fd)
        return std::unexpected(fd.error());
    auto st = sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (st->st_uid != ::geteuid())
        return fail(EPERM, "new folder was replaced");
    return std::move(*fd);
}

struct Level {
    UniqueFd src;
    UniqueFd dst;
    struct stat st;
    std::vector<std::string> names;
    size_t next { 0 };
};

ErrorOr<Level> enter_folder(int src_dirfd, const char* src_name, int dst_dirfd, const char* dst_name,
    const struct stat* stop_at, bool& made)
{
    auto src = open_subfolder(src_dirfd, src_name);
    if (!src)
        return std::unexpected(src.error());
    auto st = sys::fstat(src->get());
    if (!st)
        return std::unexpected(st.error());
    // A copy into a folder of its own source would meet the copy itself.
    if (stop_at && st->st_dev == stop_at->st_dev && st->st_ino == stop_at->st_ino)
        return fail(EINVAL, "copy into its own source");
    auto dst = make_folder(dst_dirfd, dst_name, made);
    if (!dst)
        return std::unexpected(dst.error());
    auto names = list_folder(src->get());
    if (!names)
        return std::unexpected(names.error());
    return Level { std::move(*src), std::move(*dst), *st, std::move(*names) };
}

ErrorOr<void> copy_tree(int src_dirfd, const char* src_name, int dst_dirfd, const char* dst_name, bool& made)
{
    auto st = sys::fstat_at(src_dirfd, src_name, AT_SYMLINK_NOFOLLOW);
    if (!st)
        return std::unexpected(st.error());
    if (S_ISREG(st->st_mode))
        return copy_file(src_dirfd, src_name, dst_dirfd, dst_name, made);
    if (S_ISLNK(st->st_mode))
        return copy_link(src_dirfd, src_name, dst_dirfd, dst_name, made);
    if (!S_ISDIR(st->st_mode))
        return fail(ENOTSUP, "neither file, link nor folder");

    auto top = enter_folder(src_dirfd, src_name, dst_dirfd, dst_name, nullptr, made);
    if (!top)
        return std::unexpected(top.error());
    auto top_copy = sys::fstat(top->dst.get());
    if (!top_copy)
        return std::unexpected(top_copy.error());

    std::vector<Level> levels;
    levels.push_back(std::move(*top));
    while (!levels.empty()) {
        auto& level = levels.back();
        if (level.next == level.names.size()) {
            // The folder's own mode and times last: a read-only folder must still be
            // filled, and filling it changes its times.
            if (auto r = give_metadata(level.dst.get(), level.st); !r)
                return r;
            levels.pop_back();
            continue;
        }
        int src = level.src.get();
        int dst = level.dst.get();
        auto const* name = level.names[level.next++].c_str();
        bool inner = false;
        auto entry = sys::fstat_at(src, name, AT_SYMLINK_NOFOLLOW);
        if (!entry)
            return std::unexpected(entry.error());
        if (S_ISDIR(entry->st_mode)) {
            auto child = enter_folder(src, name, dst, name, &*top_copy, inner);
            if (!child)
                return std::unexpected(child.error());
            levels.push_back(std::move(*child));
        } else if (S_ISREG(entry->st_mode)) {
            if (auto r = copy_file(src, name, dst, name, inner); !r)
                return r;
        } else if (S_ISLNK(entry->st_mode)) {
            if (auto r = copy_link(src, name, dst, name, inner); !r)
                return r;
        } else {
            return fail(ENOTSUP, "neither file, link nor folder");
        }
    }
    return {};
}

}

ErrorOr<void> copy_item_at(int src_dirfd, const char* src_name, int dst_dirfd, const char* dst_name)
{
    bool made = false;
    auto copied = copy_tree(src_dirfd, src_name, dst_dirfd, dst_name, made);
    if (!copied && made)
        (void)remove_item_at(dst_dirfd, dst_name);
    return copied;
}

}
