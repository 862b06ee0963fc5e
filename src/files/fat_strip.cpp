#include "files/fat_strip.h"

#include "files/item_path.h"
#include "platform/atomic_file.h"
#include "platform/system.h"
#include "platform/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace quillmoor {

namespace {

// The start of a universal file that the probe reads and the rewrite edits and writes
// back. Every slice of a file that is rewritten begins behind it.
constexpr size_t kHeaderArea = 400;
using HeaderArea = std::array<std::byte, kHeaderArea>;

constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr size_t kFatHeaderSize = 8;
constexpr size_t kFatArchSize = 20;
constexpr size_t kCputypeField = 0;
constexpr size_t kOffsetField = 8;
constexpr size_t kSizeField = 12;
constexpr int32_t kMinEntries = 2;
constexpr int32_t kMaxEntries = 9;

constexpr int32_t CPU_TYPE_X86 = 7;
constexpr int32_t CPU_TYPE_X86_64 = 0x01000007;

constexpr size_t kCopyChunk = size_t { 32 } << 20;
constexpr size_t kFallbackBuffer = size_t { 1 } << 20;

uint32_t load_be32(const std::byte* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return std::byteswap(value);
}

void store_be32(std::byte* at, uint32_t value)
{
    value = std::byteswap(value);
    std::memcpy(at, &value, sizeof value);
}

std::byte* entry_at(HeaderArea& header, int32_t index) { return header.data() + kFatHeaderSize + kFatArchSize * index; }
const std::byte* entry_at(const HeaderArea& header, int32_t index)
{
    return header.data() + kFatHeaderSize + kFatArchSize * index;
}

bool is_intel(const std::byte* entry)
{
    auto cputype = static_cast<int32_t>(load_be32(entry + kCputypeField));
    return cputype == CPU_TYPE_X86 || cputype == CPU_TYPE_X86_64;
}

uint32_t entry_offset(const std::byte* entry) { return load_be32(entry + kOffsetField); }
uint32_t entry_size(const std::byte* entry) { return load_be32(entry + kSizeField); }

// Opens a file to be probed or rewritten. A final symbolic link is not followed: the
// rewrite would put a plain file in the link's place. Only regular files qualify, so a
// device or a pipe is never read as a universal file nor replaced by one.
ErrorOr<RegularFile> open_candidate(int dirfd, const char* name) { return open_regular_file(dirfd, name, O_RDONLY); }

// The header area of a freshly opened file, read with one call; what a short file does
// not fill stays zero.
ErrorOr<HeaderArea> read_header_area(int fd)
{
    HeaderArea header {};
    if (auto n = sys::read(fd, header); !n)
        return std::unexpected(n.error());
    return header;
}

uint64_t removable_bytes(const HeaderArea& header)
{
    if (load_be32(header.data()) != kFatMagic)
        return 0;
    auto n = static_cast<int32_t>(load_be32(header.data() + 4));
    if (n < kMinEntries || n > kMaxEntries)
        return 0;
    uint64_t sum = 0;
    int32_t non_intel = 0;
    for (int32_t i = 0; i < n; ++i) {
        auto const* entry = entry_at(header, i);
        if (!is_intel(entry)) {
            sum += entry_size(entry);
            ++non_intel;
        }
    }
    return non_intel == n ? 0 : sum;
}

struct Range {
    uint64_t start;
    uint64_t length;
};

// What the rewritten file is made of: the byte ranges of the old file that are kept, in
// order, the first of them holding the header area, over which the edited one is written.
struct StripPlan {
    HeaderArea header;
    std::vector<Range> kept;
};

ErrorOr<StripPlan> plan_strip(HeaderArea header, uint64_t length)
{
    auto n = static_cast<int32_t>(load_be32(header.data() + 4));
    // The count was bounded when the same bytes were probed.
    if (n <= 0 || n > kMaxEntries)
        return fail(EINVAL, "entry count");

    uint32_t previous = 0;
    for (int32_t i = 0; i < n; ++i) {
        auto offset = entry_offset(entry_at(header, i));
        if (offset <= previous)
            return fail(EINVAL, "slice offsets do not increase");
        previous = offset;
    }
    auto const* last = entry_at(header, n - 1);
    uint32_t end = entry_offset(last) + entry_size(last);
    if (end != length)
        return fail(EINVAL, "last slice does not end at the end of the file");
    // The header area is written back over the start of the file, so it must not reach
    // into a slice.
    if (length < kHeaderArea || entry_offset(entry_at(header, 0)) < kHeaderArea)
        return fail(EINVAL, "slice inside the header area");
    // With the end taken modulo 2^32, a last offset beyond the file could still pass the
    // test above; every cut must lie inside the file.
    if (entry_offset(last) > length)
        return fail(EINVAL, "slice beyond the end of the file");

    // The cuts are made front to back, so each one's place in the old file is its place
    // in the shortened file plus everything cut before it.
    std::vector<Range> cuts;
    uint64_t cut_so_far = 0;
    uint32_t current_end = end;
    for (int32_t i = 0; i < n;) {
        auto* entry = entry_at(header, i);
        if (is_intel(entry)) {
            ++i;
            continue;
        }
        uint32_t offset = entry_offset(entry);
        int32_t behind = n - i - 1;
        uint32_t cut;
        if (behind > 0) {
            std::memmove(entry, entry + kFatArchSize, kFatArchSize * behind);
            std::memset(entry_at(header, n - 1), 0, kFatArchSize);
            cut = entry_offset(entry) - offset;
        } else {
            std::memset(entry, 0, kFatArchSize);
            cut = current_end - offset;
        }
        cuts.push_back(Range { offset + cut_so_far, cut });
        cut_so_far += cut;
        for (int32_t j = i; j < i + behind; ++j) {
            auto* moved = entry_at(header, j);
            store_be32(moved + kOffsetField, entry_offset(moved) - cut);
        }
        current_end -= cut;
        --n;
        store_be32(header.data() + 4, static_cast<uint32_t>(n));
    }

    StripPlan plan { header, {} };
    uint64_t position = 0;
    for (auto const& c : cuts) {
        if (c.start > position)
            plan.kept.push_back(Range { position, c.start - position });
        position = c.start + c.length;
    }
    if (position < length)
        plan.kept.push_back(Range { position, length - position });
    return plan;
}

// Appends `range` of `in_fd` at `out_offset`, the position of `out_fd`, inside the kernel
// where the file systems allow it. Each piece copied is sent on its way to the disk at
// once, so the flush before the commit finds little left to write.
ErrorOr<void> copy_range(int in_fd, int out_fd, Range range, uint64_t& out_offset, std::vector<std::byte>& fallback)
{
    auto offset = static_cast<off_t>(range.start);
    uint64_t left = range.length;
    auto written = [&](size_t n) {
        (void)sys::start_writeback(out_fd, static_cast<off_t>(out_offset), static_cast<off_t>(n));
        out_offset += n;
        left -= n;
    };
    while (left > 0 && fallback.empty()) {
        auto n = sys::copy_file_range(in_fd, &offset, out_fd, std::min<uint64_t>(left, kCopyChunk));
        if (!n) {
            int code = n.error().code;
            if (code != EXDEV && code != EINVAL && code != ENOSYS && code != EOPNOTSUPP)
                return std::unexpected(n.error());
            fallback.resize(kFallbackBuffer);
            break;
        }
        if (*n == 0)
            return fail(EIO, "the file became shorter while it was copied");
        written(*n);
    }
    while (left > 0) {
        auto chunk = std::span(fallback).first(std::min<uint64_t>(left, fallback.size()));
        auto n = sys::pread(in_fd, chunk, offset);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return fail(EIO, "the file became shorter while it was copied");
        if (auto w = sys::write_all(out_fd, chunk.first(*n)); !w)
            return w;
        offset += static_cast<off_t>(*n);
        written(*n);
    }
    return {};
}

ErrorOr<void> strip_file(const std::string& path)
{
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return fail(EINVAL, "not a file name");

    auto dirfd = sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (!dirfd)
        return std::unexpected(dirfd.error());
    auto file = open_candidate(dirfd->get(), name.c_str());
    if (!file)
        return std::unexpected(file.error());
    auto header = read_header_area(file->fd.get());
    if (!header)
        return std::unexpected(header.error());
    if (removable_bytes(*header) == 0)
        return fail(EINVAL, "nothing to remove");

    auto plan = plan_strip(*header, static_cast<uint64_t>(file->st.st_size));
    if (!plan)
        return std::unexpected(plan.error());

    // The new contents are assembled beside the file from the kept ranges, so the file
    // is never held in memory; a failure before commit leaves the old file as it was.
    // The kept ranges are copied from the start of the file, so that source and copy stay
    // at the same place within their pages; the header area is then written over the
    // copied one.
    auto out = AtomicFile::create(dirfd->get(), name);
    if (!out)
        return std::unexpected(out.error());
    std::vector<std::byte> fallback;
    uint64_t out_offset = 0;
    for (auto const& range : plan->kept) {
        if (auto c = copy_range(file->fd.get(), out->fd(), range, out_offset, fallback); !c)
            return c;
    }
    if (auto w = sys::pwrite_all(out->fd(), plan->header, 0); !w)
        return w;
    return out->commit(file->st.st_mode, file->st.st_uid, file->st.st_gid);
}

}

int32_t strip_path_list(PathList paths)
{
    for (auto const& path : paths)
        (void)strip_non_intel_slices(decode_utf8(path));
    return 0;
}

uint64_t fat_removable_bytes(const char* path)
{
    if (!path || !*path)
        return 0;
    auto file = open_candidate(AT_FDCWD, path);
    if (!file)
        return 0;
    auto header = read_header_area(file->fd.get());
    if (!header)
        return 0;
    return removable_bytes(*header);
}

bool strip_non_intel_slices(const std::optional<std::string>& path)
{
    if (!path || path->empty())
        return false;
    return strip_file(*path).has_value();
}

}
