/*
 * Opens regular files without following a final link and lists folder entries by reading raw
 * getdents64 records.
 */
#include "platform/file_access.h"

#include "platform/system.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string_view>

namespace quillmoor {

ErrorOr<RegularFile> open_regular_file(int dirfd, const char* name, int access)
{
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer before the type test below rejects
    // it.
    auto fd = sys::open_at(dirfd, name, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd)
        return std::unexpected(fd.error());
    auto st = sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode))
        return fail(EINVAL, "not a regular file");
    return RegularFile { std::move(*fd), *st };
}

ErrorOr<std::vector<std::string>> list_folder(int fd)
{
    // A descriptor of its own, so that reading the entries moves no offset of `fd`.
    auto reader = sys::open_at(fd, ".", O_RDONLY | O_DIRECTORY);
    if (!reader)
        return std::unexpected(reader.error());

    // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
    constexpr size_t kReclenOffset = 16;
    constexpr size_t kNameOffset = 19;
    std::vector<std::string> names;
    std::array<std::byte, 32768> buffer;
    for (;;) {
        auto n = sys::getdents64(reader->get(), buffer);
        if (!n)
            return std::unexpected(n.error());
        // A read of zero bytes marks the end of the folder.
        if (*n == 0)
            return names;
        // A record must at least reach its name field; a shorter tail of the buffer ends the pass.
        for (size_t offset = 0; offset + kNameOffset < *n;) {
            uint16_t reclen = 0;
            std::memcpy(&reclen, buffer.data() + offset + kReclenOffset, sizeof reclen);
            // A reclen too short or running past the bytes read fails, so a zero length cannot
            // loop forever and no read passes the buffer.
            if (reclen <= kNameOffset || offset + reclen > *n)
                return fail(EIO, "malformed directory entry");
            auto const* name = reinterpret_cast<const char*>(buffer.data() + offset + kNameOffset);
            // The name ends at its NUL or at the record end, whichever comes first.
            std::string_view entry(name, ::strnlen(name, reclen - kNameOffset));
            if (entry != "." && entry != "..")
                names.emplace_back(entry);
            // Records follow back to back: with reclen 24 at offset 0 the next starts at 24.
            offset += reclen;
        }
    }
}

}
