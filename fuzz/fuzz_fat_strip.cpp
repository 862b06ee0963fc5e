// The universal-header probe and the slice-stripping rewrite, on a fresh file in a
// memory file system for each input. Each outcome is compared with a model of the
// format written from the published layout: the probe's byte count, whether the file is
// rewritten, and the rewritten file byte for byte. A refused file must be left exactly
// as it was, and nothing but the file may remain in its folder.

#include "files/fat_strip.h"
#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace quillmoor;
using quillmoor::fuzz::check;
using quillmoor::fuzz::fail;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderArea = 400;

uint32_t be32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return std::byteswap(value);
}

void put_be32(uint8_t* at, uint32_t value)
{
    value = std::byteswap(value);
    std::memcpy(at, &value, sizeof value);
}

struct Entry {
    int32_t cputype;
    uint32_t offset;
    uint32_t size;
    const uint8_t* raw;
    bool intel() const { return cputype == 7 || cputype == 0x01000007; }
};

// The table as the probe reads it from the zero-padded header area, or none when the
// file is not a universal file of 2 to 9 entries.
std::optional<std::vector<Entry>> table_of(const std::array<uint8_t, kHeaderArea>& area)
{
    if (be32(area.data()) != 0xCAFEBABE)
        return std::nullopt;
    auto n = static_cast<int32_t>(be32(area.data() + 4));
    if (n < 2 || n > 9)
        return std::nullopt;
    std::vector<Entry> entries;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* raw = area.data() + 8 + 20 * i;
        entries.push_back({ static_cast<int32_t>(be32(raw)), be32(raw + 8), be32(raw + 12), raw });
    }
    return entries;
}

uint64_t model_probe(const std::vector<Entry>& entries)
{
    uint64_t sum = 0;
    size_t non_intel = 0;
    for (auto const& e : entries) {
        if (!e.intel()) {
            sum += e.size;
            ++non_intel;
        }
    }
    return non_intel == entries.size() ? 0 : sum;
}

// The rewritten file, or none when the file is refused: each non-Intel slice is cut
// together with the bytes up to the next slice (to the end of the file for the last),
// the Intel entries close up in order with their offsets lowered by what was cut before
// them, and the freed table slots are zero.
std::optional<Bytes> model_strip(const Bytes& file, const std::array<uint8_t, kHeaderArea>& area)
{
    auto entries = table_of(area);
    if (!entries || model_probe(*entries) == 0)
        return std::nullopt;
    uint64_t const length = file.size();
    uint32_t previous = 0;
    for (auto const& e : *entries) {
        if (e.offset <= previous)
            return std::nullopt;
        previous = e.offset;
    }
    auto const& last = entries->back();
    if (static_cast<uint32_t>(last.offset + last.size) != length)
        return std::nullopt;
    if (length < kHeaderArea || entries->front().offset < kHeaderArea || last.offset > length)
        return std::nullopt;

    std::array<uint8_t, kHeaderArea> header = area;
    std::memset(header.data() + 8, 0, 20 * entries->size());
    Bytes body;
    uint64_t cut = 0;
    size_t kept = 0;
    uint64_t position = kHeaderArea;
    for (size_t i = 0; i < entries->size(); ++i) {
        auto const& e = (*entries)[i];
        uint64_t next = i + 1 < entries->size() ? (*entries)[i + 1].offset : length;
        if (e.intel()) {
            uint8_t* slot = header.data() + 8 + 20 * kept++;
            std::memcpy(slot, e.raw, 20);
            put_be32(slot + 8, static_cast<uint32_t>(e.offset - cut));
            continue;
        }
        body.insert(body.end(), file.begin() + static_cast<ptrdiff_t>(position), file.begin() + e.offset);
        position = next;
        cut += next - e.offset;
    }
    body.insert(body.end(), file.begin() + static_cast<ptrdiff_t>(position), file.end());
    put_be32(header.data() + 4, static_cast<uint32_t>(kept));

    Bytes out(header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}




}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const std::string& folder = fuzz::scratch_folder();
    const std::string path = folder + "/universal";
    Bytes file(bytes, bytes + size);
    fuzz::write_file(path, file, 0755);

    std::array<uint8_t, kHeaderArea> area {};
    std::copy_n(file.begin(), std::min(size, kHeaderArea), area.begin());
    auto entries = table_of(area);
    uint64_t expected_probe = entries ? model_probe(*entries) : 0;
    check(fat_removable_bytes(path.c_str()) == expected_probe, "the probe's byte count");

    auto expected = model_strip(file, area);
    bool stripped = strip_non_intel_slices(path);
    check(stripped == expected.has_value(), "rewritten exactly when the file qualifies");
    Bytes after = fuzz::read_file(path);
    check(after == (expected ? *expected : file), "the rewritten file, or the old one untouched");
    struct stat st {};
    check(::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0755, "the file keeps its mode");
    check(fuzz::entries_in(folder) == 1, "nothing left beside the file");
    if (stripped)
        check(fat_removable_bytes(path.c_str()) == 0, "nothing left to strip");

    ::unlink(path.c_str());
    return 0;
}
