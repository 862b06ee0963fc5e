// Size measurement and slice stripping through the real daemon and the real CLI.

#include "support/daemon.h"
#include "support/temp_dir.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

// Lowercase hex, two digits per byte with the high nibble first: byte 0x1f gives "1f".
std::string hex(const std::string& bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    return out;
}

// Copies the value's bytes in the host's memory order, which is little-endian only on a
// little-endian machine.
std::string le32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string le64(uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }

// Most significant byte first: 0xCAFEBABE gives the bytes CA FE BA BE.
std::string be32(uint32_t value)
{
    return { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
}

std::string size_request(const std::string& path)
{
    // The body is the request code 8020, the path and a terminating NUL; the length in front
    // counts itself too. For "/a" the body is 7 bytes and the length is 11.
    std::string body = le32(8020) + path + std::string(1, '\0');
    return le32(uint32_t(body.size() + 4)) + body;
}

uint64_t allocated(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // Space on disk, st_blocks times 512, rather than the file's length; lstat measures a link
    // itself.
    return uint64_t(st.st_blocks) * 512;
}

TEST(SizeAndStripEndToEnd, SizeRepliesAreByteExact)
{
    TempDir dir;
    auto folder = dir / "folder";
    fs::create_directories(folder / "sub");
    write_file(folder / "a", std::string(5000, 'a'));
    write_file(folder / "sub" / "b", std::string(70000, 'b'));
    write_file(dir / "one", "1");
    fs::create_symlink(dir / "gone", dir / "dangling");
    // The expected folder size is the sum of its two files' allocated space; the folder and its
    // subfolder add nothing.
    uint64_t folder_bytes = allocated(folder / "a") + allocated(folder / "sub" / "b");

    DaemonProcess daemon;
    struct Case {
        fs::path path;
        std::string reply;
    };
    for (auto const& c : {
             // A success reply is 20 bytes: length, code 8020, result 1 and a 64-bit size. A
             // failure is 12 bytes with result -1, even for a dangling link that lstat can read.
             Case { folder, le32(20) + le32(8020) + le32(1) + le64(folder_bytes) },
             Case { dir / "one", le32(20) + le32(8020) + le32(1) + le64(allocated(dir / "one")) },
             Case { dir / "missing", le32(12) + le32(8020) + le32(uint32_t(-1)) },
             Case { dir / "dangling", le32(12) + le32(8020) + le32(uint32_t(-1)) },
         }) {
        auto r = run_ctl(daemon, { "raw", hex(size_request(c.path.string())) });
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, hex(c.reply) + "\n") << c.path;
    }
    auto r = run_ctl(daemon, { "size", folder.string() });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The CLI prints the same number followed by " bytes".
    EXPECT_EQ(r.out, std::to_string(folder_bytes) + " bytes\n");
}

// A universal file: arm64 at 16384 (1000 bytes), then x86_64 at 20480 (2000 bytes).
std::string two_slice_file()
{
    // Big-endian header: the magic, a count of 2, then five fields per slice (cputype, cpusubtype,
    // offset, size, align).
    std::string header = be32(0xCAFEBABE) + be32(2) + be32(0x0100000C) + be32(0) + be32(16384) + be32(1000)
        + be32(14) + be32(0x01000007) + be32(3) + be32(20480) + be32(2000) + be32(14);
    // 22480 = 20480 + 2000, so the file ends with the x86_64 slice. The bytes between the slices
    // stay zero, and each slice gets its own letter pattern so a wrong offset shows up in the
    // comparison.
    std::string file(22480, '\0');
    file.replace(0, header.size(), header);
    for (size_t i = 16384; i < 17384; ++i)
        file[i] = char('A' + i % 26);
    for (size_t i = 20480; i < 22480; ++i)
        file[i] = char('a' + i % 23);
    return file;
}

TEST(SizeAndStripEndToEnd, StripRewritesUniversalFilesAndAnswersZero)
{
    TempDir dir;
    auto first = dir / "first";
    auto second = dir / "second";
    auto thin = dir / "thin";
    auto original = two_slice_file();
    write_file(first, original);
    write_file(second, original);
    write_file(thin, "not a universal file");
    fs::permissions(first, fs::perms(0755));

    DaemonProcess daemon;
    // A file that is not universal and a missing path do not fail the list: the answer is 0 and
    // the later file is still stripped.
    auto r = run_ctl(daemon, { "strip", first.string(), thin.string(), (dir / "missing").string(), second.string() });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "result 0\n");

    // The arm64 slice is dropped and the x86_64 slice moves from 20480 to 16384, giving 16384 +
    // 2000 = 18384 bytes.
    std::string expected = original.substr(0, 16384) + original.substr(20480);
    expected.replace(4, 4, be32(1));
    // The count becomes 1, the first entry becomes the x86_64 entry at its new offset, and the
    // second entry's 20 bytes are zeroed; the 40 bytes written replace exactly the two old
    // entries.
    expected.replace(8, 40, be32(0x01000007) + be32(3) + be32(16384) + be32(2000) + be32(14) + std::string(20, '\0'));
    // Compared as hex so a mismatch prints readable bytes.
    EXPECT_EQ(hex(read_file(first)), hex(expected));
    EXPECT_EQ(hex(read_file(second)), hex(expected));
    EXPECT_EQ(read_file(thin), "not a universal file");
    EXPECT_EQ(fs::status(first).permissions(), fs::perms(0755));
    // Only first, second and thin remain: no temporary is left, and the missing path is not
    // created.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
    EXPECT_TRUE(daemon.running());
}

}
}
