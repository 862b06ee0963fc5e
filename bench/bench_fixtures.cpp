// Makes the inputs of the benchmarks.
//
//   bench_fixtures tree ROOT FOLDERS FILES_PER_FOLDER
//       ROOT/dNNN/sNN/fNNNN: FOLDERS folders, each split into subfolders of 50 files,
//       file lengths from 0 to 12 KiB.
//   bench_fixtures fat OUTPUT SLICE_MIB
//       a universal file with an x86_64 and an arm64 slice of SLICE_MIB MiB each,
//       16 KiB aligned, filled with pseudo-random bytes.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Prints the failing step with the current errno text and exits with status 1, so errno must still
// hold the failing call's value and every caller can treat a return as success.
[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "bench_fixtures: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// One xorshift step over a 64-bit state the caller keeps; a zero state would stay zero forever, so
// both seeds below are nonzero, and each sequence is the same on every run.
uint64_t next_random(uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void write_all(int fd, const void* data, size_t length)
{
    auto const* p = static_cast<const char*>(data);
    // A short write only advances the pointer and shrinks the remaining count; EINTR retries
    // without moving, and any other error ends the program.
    while (length > 0) {
        auto n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("write");
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
}

int make_tree(const std::string& root, int folders, int files)
{
    // An existing root is accepted, but every folder below it is made without tolerating EEXIST,
    // so a second run into the same root stops at its first folder.
    if (::mkdir(root.c_str(), 0755) < 0 && errno != EEXIST)
        die(root);
    // One shared buffer of 12288 bytes; each file takes a prefix of it, so lengths run from 0 to
    // 12287.
    std::vector<char> content(12 * 1024, 'q');
    uint64_t state = 0x9E3779B97F4A7C15ull;
    char name[64];
    for (int d = 0; d < folders; ++d) {
        std::snprintf(name, sizeof name, "/d%04d", d);
        auto folder = root + name;
        if (::mkdir(folder.c_str(), 0755) < 0)
            die(folder);
        std::string sub;
        for (int f = 0; f < files; ++f) {
            // Every 50th file opens a new subfolder: with FILES 120, files 0 to 49 go to s000, 50
            // to 99 to s001 and 100 to 119 to s002.
            if (f % 50 == 0) {
                std::snprintf(name, sizeof name, "/s%03d", f / 50);
                sub = folder + name;
                if (::mkdir(sub.c_str(), 0755) < 0)
                    die(sub);
            }
            std::snprintf(name, sizeof name, "/f%05d", f);
            auto path = sub + name;
            // O_EXCL refuses a file that already exists instead of overwriting it.
            int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0)
                die(path);
            write_all(fd, content.data(), next_random(state) % content.size());
            ::close(fd);
        }
    }
    return 0;
}

// Most significant byte first, the byte order of the universal header.
void put_be32(unsigned char* at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

int make_fat(const std::string& output, uint32_t slice_mib)
{
    constexpr uint32_t kFirst = 16384;
    // SLICE_MIB 1 gives slice 1048576 and second 16384 + 1048576 = 1064960, so the second slice
    // follows the first directly and the file ends at 16384 + 2 * 1048576 = 2113536 bytes.
    uint32_t slice = slice_mib << 20;
    uint32_t second = kFirst + slice;
    std::vector<unsigned char> header(kFirst, 0);
    put_be32(&header[0], 0xCAFEBABE);
    put_be32(&header[4], 2);
    // Five big-endian words per entry, in the universal format's order: CPU type, subtype, offset,
    // size, and alignment as a power of two, where 14 gives 16384.
    uint32_t entries[2][5] = { { 0x01000007, 3, kFirst, slice, 14 }, { 0x0100000C, 0, second, slice, 14 } };
    for (int e = 0; e < 2; ++e)
        for (int f = 0; f < 5; ++f)
            put_be32(&header[8 + 20 * e + 4 * f], entries[e][f]);

    int fd = ::open(output.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0755);
    if (fd < 0)
        die(output);
    write_all(fd, header.data(), header.size());
    // A block of 2^17 words is 1 MiB. It is refilled with fresh words before each write, and the
    // last write takes only what is still owed.
    std::vector<uint64_t> block(1 << 17);
    uint64_t state = 0x2545F4914F6CDD1Dull;
    for (uint64_t left = 2ull * slice; left > 0;) {
        for (auto& word : block)
            word = next_random(state);
        size_t n = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
        write_all(fd, block.data(), n);
        left -= n;
    }
    ::close(fd);
    return 0;
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Argument counts must match exactly; atoi gives 0 for non-numeric text, so such a count makes
    // an empty tree or empty slices rather than an error.
    if (args.size() == 4 && args[0] == "tree")
        return make_tree(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (args.size() == 3 && args[0] == "fat")
        return make_fat(args[1], static_cast<uint32_t>(std::atoi(args[2].c_str())));
    std::fprintf(stderr, "usage: bench_fixtures tree ROOT FOLDERS FILES | fat OUTPUT SLICE_MIB\n");
    return 2;
}
