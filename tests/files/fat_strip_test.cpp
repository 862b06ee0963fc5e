#include "files/fat_strip.h"

#include "support/daemon.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::folder_names;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr int32_t kX86 = 7;
constexpr int32_t kX86_64 = 0x01000007;
constexpr int32_t kArm64 = 0x0100000C;
constexpr int32_t kPowerPC = 18;

uint32_t be32(const std::string& bytes, size_t at)
{
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16)
        | (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

void put_be32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (24 - 8 * i));
}

// The slice-stripping algorithm as written down for the daemon's original platform, on
// whole contents held in memory: probe, validation, then entry moves and byte deletions
// one slice at a time. nullopt when the file is refused. The two limits of the header
// area (at least 400 bytes, no slice before byte 400) and the last slice starting inside
// the file are refusals of ours.
std::optional<std::string> model_strip(const std::string& contents)
{
    std::string probe(400, '\0');
    std::copy_n(contents.begin(), std::min<size_t>(400, contents.size()), probe.begin());
    if (be32(probe, 0) != 0xCAFEBABE)
        return std::nullopt;
    uint32_t n = be32(probe, 4);
    if (n < 2 || n > 9)
        return std::nullopt;
    uint64_t sum = 0;
    uint32_t non_intel = 0;
    auto intel = [](int32_t cpu) { return cpu == kX86 || cpu == kX86_64; };
    for (uint32_t i = 0; i < n; ++i) {
        if (!intel(int32_t(be32(probe, 8 + 20 * i)))) {
            sum += be32(probe, 8 + 20 * i + 12);
            ++non_intel;
        }
    }
    if (non_intel == n || sum == 0)
        return std::nullopt;
    if (contents.size() < 400)
        return std::nullopt;

    std::string work = contents;
    std::string header = work.substr(0, 400);
    auto count = int32_t(be32(header, 4));
    if (count <= 0)
        return std::nullopt;
    auto offset = [&](int32_t i) { return be32(header, 8 + 20 * i + 8); };
    auto size = [&](int32_t i) { return be32(header, 8 + 20 * i + 12); };
    uint32_t previous = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (offset(i) <= previous)
            return std::nullopt;
        previous = offset(i);
    }
    uint32_t end = offset(count - 1) + size(count - 1);
    if (end != work.size() || offset(0) < 400 || offset(count - 1) > work.size())
        return std::nullopt;

    for (int32_t i = 0; i < count;) {
        if (intel(int32_t(be32(header, 8 + 20 * i)))) {
            ++i;
            continue;
        }
        uint32_t o = offset(i);
        int32_t r = count - i - 1;
        uint32_t cut;
        if (r > 0) {
            for (int32_t j = i; j < count - 1; ++j)
                header.replace(8 + 20 * j, 20, header.substr(8 + 20 * (j + 1), 20));
            header.replace(8 + 20 * (count - 1), 20, std::string(20, '\0'));
            cut = offset(i) - o;
        } else {
            header.replace(8 + 20 * i, 20, std::string(20, '\0'));
            cut = end - o;
        }
        work.erase(o, cut);
        for (int32_t j = i; j < i + r; ++j)
            put_be32(header, 8 + 20 * j + 8, offset(j) - cut);
        end -= cut;
        --count;
        put_be32(header, 4, uint32_t(count));
    }
    work.replace(0, 400, header);
    return work;
}

struct Slice {
    int32_t cputype;
    uint32_t offset;
    uint32_t size;
};

// A universal file from a description: the given magic and entry count, the entries,
// the rest of the header area and the padding filled with patterns, each slice with its
// own pseudo-random bytes, so that a byte moved to the wrong place shows.
std::string make_universal(const std::vector<Slice>& slices, size_t length, uint32_t magic = 0xCAFEBABE,
    std::optional<uint32_t> count = std::nullopt)
{
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i)
        out[i] = char(0x40 + i % 23);
    std::string header(std::max<size_t>(400, 8 + 20 * slices.size()), '\0');
    for (size_t i = 0; i < header.size(); ++i)
        header[i] = char(0xA0 + i % 7);
    put_be32(header, 0, magic);
    put_be32(header, 4, count.value_or(uint32_t(slices.size())));
    for (size_t i = 0; i < slices.size(); ++i) {
        put_be32(header, 8 + 20 * i, uint32_t(slices[i].cputype));
        put_be32(header, 8 + 20 * i + 4, 3 + uint32_t(i));
        put_be32(header, 8 + 20 * i + 8, slices[i].offset);
        put_be32(header, 8 + 20 * i + 12, slices[i].size);
        put_be32(header, 8 + 20 * i + 16, 14);
    }
    std::copy_n(header.begin(), std::min(header.size(), length), out.begin());
    std::mt19937 random(12345);
    for (auto const& s : slices) {
        for (uint64_t at = s.offset; at < uint64_t(s.offset) + s.size && at < length; ++at)
            if (at >= 8 + 20 * slices.size())
                out[at] = char(random());
    }
    return out;
}

// Where two contents first differ, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b)
{
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    std::ostringstream out;
    out << "lengths " << a.size() << " and " << b.size() << ", first difference at byte " << (ia - a.begin());
    return out.str();
}

struct StripCase {
    const char* name;
    std::vector<Slice> slices;
    size_t length;
    uint32_t magic;
    std::optional<uint32_t> count;
    uint64_t probe;
    bool stripped;
};

class StripCases : public testing::TestWithParam<StripCase> { };

TEST_P(StripCases, ProbeAndRewriteMatchTheModel)
{
    auto const& c = GetParam();
    TempDir dir;
    auto path = dir / "universal";
    auto original = make_universal(c.slices, c.length, c.magic, c.count);
    write_file(path, original);
    auto names_before = folder_names(dir.path());

    EXPECT_EQ(fat_removable_bytes(path.c_str()), c.probe);
    auto expected = model_strip(original);
    ASSERT_EQ(expected.has_value(), c.stripped) << "the model disagrees with the case table";

    EXPECT_EQ(strip_non_intel_slices(path.string()), c.stripped);
    auto after = read_file(path);
    auto const& want = c.stripped ? *expected : original;
    EXPECT_TRUE(after == want) << first_difference(after, want);
    EXPECT_EQ(folder_names(dir.path()), names_before);
}

INSTANTIATE_TEST_SUITE_P(Files, StripCases,
    testing::Values(
        StripCase { "Example1", { { kX86_64, 16384, 100000 }, { kArm64, 131072, 90000 } }, 221072, 0xCAFEBABE, {},
            90000, true },
        StripCase { "Example2", { { kArm64, 16384, 90000 }, { kX86_64, 114688, 100000 } }, 214688, 0xCAFEBABE, {},
            90000, true },
        StripCase { "FourSlices",
            { { kPowerPC, 4096, 3000 }, { kArm64, 8192, 5000 }, { kX86, 16384, 1000 }, { kX86_64, 20480, 2000 } },
            22480, 0xCAFEBABE, {}, 8000, true },
        StripCase { "MiddleSlice", { { kX86, 512, 300 }, { kArm64, 1024, 700 }, { kX86_64, 2048, 100 } }, 2148,
            0xCAFEBABE, {}, 700, true },
        StripCase { "NineSlicesAlternating",
            { { kArm64, 400, 10 }, { kX86_64, 500, 20 }, { kPowerPC, 600, 30 }, { kX86, 700, 40 }, { kArm64, 800, 50 },
                { kArm64, 900, 60 }, { kX86_64, 1000, 70 }, { kPowerPC, 1100, 80 }, { kX86, 1200, 90 } },
            1290, 0xCAFEBABE, {}, 230, true },
        StripCase { "OneEntry", { { kArm64, 4096, 100 } }, 4196, 0xCAFEBABE, {}, 0, false },
        StripCase { "TenEntries",
            { { kArm64, 1000, 10 }, { kX86_64, 1100, 10 }, { kArm64, 1200, 10 }, { kX86_64, 1300, 10 },
                { kArm64, 1400, 10 }, { kX86_64, 1500, 10 }, { kArm64, 1600, 10 }, { kX86_64, 1700, 10 },
                { kArm64, 1800, 10 }, { kX86_64, 1900, 10 } },
            1910, 0xCAFEBABE, {}, 0, false },
        StripCase { "EqualOffsets", { { kX86_64, 16384, 0 }, { kArm64, 16384, 100 } }, 16484, 0xCAFEBABE, {}, 100,
            false },
        StripCase { "FirstOffsetZero", { { kX86_64, 0, 4096 }, { kArm64, 4096, 100 } }, 4196, 0xCAFEBABE, {}, 100,
            false },
        StripCase { "BytesBehindLastSlice", { { kX86_64, 4096, 100 }, { kArm64, 8192, 100 } }, 8293, 0xCAFEBABE, {},
            100, false },
        StripCase { "NoIntelSlice", { { kArm64, 4096, 100 }, { kArm64, 8192, 100 } }, 8292, 0xCAFEBABE, {}, 0, false },
        StripCase { "IntelOnly", { { kX86, 4096, 100 }, { kX86_64, 8192, 100 } }, 8292, 0xCAFEBABE, {}, 0, false },
        StripCase { "EmptyNonIntelSlice", { { kX86_64, 4096, 100 }, { kArm64, 8192, 0 } }, 8192, 0xCAFEBABE, {}, 0,
            false },
        StripCase { "Magic64", { { kX86_64, 4096, 100 }, { kArm64, 8192, 100 } }, 8292, 0xCAFEBABF, {}, 0, false },
        StripCase { "ThinMachO", { { kX86_64, 4096, 100 }, { kArm64, 8192, 100 } }, 8292, 0xCFFAEDFE, {}, 0, false },
        StripCase { "ClassFileCount45", { { kX86_64, 4096, 100 }, { kArm64, 8192, 100 } }, 8292, 0xCAFEBABE, 45, 0,
            false },
        StripCase { "ShorterThanHeaderArea", { { kX86_64, 100, 100 }, { kArm64, 200, 100 } }, 300, 0xCAFEBABE, {},
            100, false },
        StripCase { "SliceInsideHeaderArea", { { kX86_64, 256, 3840 }, { kArm64, 4096, 100 } }, 4196, 0xCAFEBABE,
            {}, 100, false },
        StripCase { "LastOffsetWrapsPastEnd", { { kX86_64, 1024, 100 }, { kArm64, 0xFFFFF000, 0x2000 } }, 4096,
            0xCAFEBABE, {}, 0x2000, false }),
    [](const testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

TEST(Strip, ExamplesGiveTheDocumentedLayout)
{
    TempDir dir;
    auto one = dir / "one";
    auto original_one = make_universal({ { kX86_64, 16384, 100000 }, { kArm64, 131072, 90000 } }, 221072);
    write_file(one, original_one);
    ASSERT_TRUE(strip_non_intel_slices(one.string()));
    auto after = read_file(one);
    ASSERT_EQ(after.size(), 131072u);
    EXPECT_EQ(be32(after, 4), 1u);
    EXPECT_EQ(after.substr(8, 20), original_one.substr(8, 20));
    EXPECT_EQ(after.substr(28, 20), std::string(20, '\0'));
    EXPECT_EQ(after.substr(48), original_one.substr(48, 131072 - 48));

    auto two = dir / "two";
    auto original_two = make_universal({ { kArm64, 16384, 90000 }, { kX86_64, 114688, 100000 } }, 214688);
    write_file(two, original_two);
    ASSERT_TRUE(strip_non_intel_slices(two.string()));
    after = read_file(two);
    ASSERT_EQ(after.size(), 116384u);
    EXPECT_EQ(be32(after, 4), 1u);
    EXPECT_EQ(int32_t(be32(after, 8)), kX86_64);
    EXPECT_EQ(be32(after, 16), 16384u);
    EXPECT_EQ(be32(after, 20), 100000u);
    EXPECT_EQ(after.substr(28, 20), std::string(20, '\0'));
    EXPECT_EQ(after.substr(48, 400 - 48), original_two.substr(48, 400 - 48));
    EXPECT_EQ(after.substr(400, 16384 - 400), original_two.substr(400, 16384 - 400));
    EXPECT_EQ(after.substr(16384), original_two.substr(114688));
}

TEST(Strip, FourSlicesKeepIntelInOrder)
{
    TempDir dir;
    auto path = dir / "four";
    auto original = make_universal(
        { { kPowerPC, 4096, 3000 }, { kArm64, 8192, 5000 }, { kX86, 16384, 1000 }, { kX86_64, 20480, 2000 } }, 22480);
    write_file(path, original);
    ASSERT_TRUE(strip_non_intel_slices(path.string()));
    auto after = read_file(path);
    // Both cuts reach up to the next slice: 4096 + 8192 bytes go.
    ASSERT_EQ(after.size(), 22480u - 12288u);
    EXPECT_EQ(be32(after, 4), 2u);
    EXPECT_EQ(int32_t(be32(after, 8)), kX86);
    EXPECT_EQ(be32(after, 16), 4096u);
    EXPECT_EQ(int32_t(be32(after, 28)), kX86_64);
    EXPECT_EQ(be32(after, 36), 8192u);
    EXPECT_EQ(after.substr(48, 40), std::string(40, '\0'));
    EXPECT_EQ(after.substr(4096, 1000), original.substr(16384, 1000));
    EXPECT_EQ(after.substr(8192, 2000), original.substr(20480, 2000));
}

struct Replaced {
    struct stat before;
    struct stat after;
};

// Strips a small universal file given `mode` (and, when set, an owner) and returns its
// metadata before and after.
Replaced strip_with(mode_t mode, std::optional<std::pair<uid_t, gid_t>> owner)
{
    TempDir dir;
    auto path = dir / "tool";
    write_file(path, make_universal({ { kArm64, 4096, 500 }, { kX86_64, 8192, 700 } }, 8892));
    if (owner) {
        EXPECT_EQ(::chown(path.c_str(), owner->first, owner->second), 0);
    }
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    Replaced r {};
    EXPECT_EQ(::stat(path.c_str(), &r.before), 0);
    EXPECT_TRUE(strip_non_intel_slices(path.string()));
    EXPECT_EQ(::stat(path.c_str(), &r.after), 0);
    EXPECT_NE(r.after.st_ino, r.before.st_ino) << "the file was not replaced";
    EXPECT_EQ(r.after.st_size, 8892 - 4096);
    return r;
}

TEST(Strip, ModeSurvives)
{
    for (mode_t mode : { 0755, 0751, 0700, 0644 }) {
        auto r = strip_with(mode, std::nullopt);
        EXPECT_EQ(r.after.st_mode & 07777, mode);
        EXPECT_EQ(r.after.st_uid, r.before.st_uid);
        EXPECT_EQ(r.after.st_gid, r.before.st_gid);
    }
}

TEST(Strip, OwnerAndSetGroupIdSurvive)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file another owner needs root";
    auto r = strip_with(02751, std::pair<uid_t, gid_t> { 4321, 8765 });
    EXPECT_EQ(r.after.st_mode & 07777, 02751u);
    EXPECT_EQ(r.after.st_uid, 4321u);
    EXPECT_EQ(r.after.st_gid, 8765u);
}

TEST(Strip, FinalSymbolicLinkIsNotFollowed)
{
    TempDir dir;
    auto target = dir / "target";
    auto original = make_universal({ { kX86_64, 4096, 100 }, { kArm64, 8192, 100 } }, 8292);
    write_file(target, original);
    auto link = dir / "link";
    fs::create_symlink(target, link);

    EXPECT_EQ(fat_removable_bytes(link.c_str()), 0u);
    EXPECT_FALSE(strip_non_intel_slices(link.string()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), original);
    // A link in the folder part of the path was named by the request and is followed.
    auto folder_link = dir / "via";
    fs::create_directory_symlink(dir.path(), folder_link);
    EXPECT_TRUE(strip_non_intel_slices((folder_link / "target").string()));
    EXPECT_EQ(read_file(target).size(), 8192u);
}

TEST(Strip, PipeIsNeitherReadNorReplaced)
{
    TempDir dir;
    auto pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    EXPECT_EQ(fat_removable_bytes(pipe.c_str()), 0u);
    EXPECT_FALSE(strip_non_intel_slices(pipe.string()));
    EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST(Strip, FailedWriteLeavesTheFileAndNoTemporary)
{
    TempDir dir;
    auto path = dir / "big";
    auto original = make_universal({ { kX86_64, 16384, 100000 }, { kArm64, 131072, 90000 } }, 221072);
    write_file(path, original);
    auto names_before = folder_names(dir.path());

    // A file-size limit below the new file's length makes the copy fail part way.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool result = strip_non_intel_slices(path.string());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(result);
    EXPECT_EQ(read_file(path), original);
    EXPECT_EQ(folder_names(dir.path()), names_before);
}

TEST(Strip, PathListHandsEveryStringOnAndAnswersZero)
{
    TempDir dir;
    auto good = dir / "good";
    auto original = make_universal({ { kArm64, 4096, 100 }, { kX86_64, 8192, 100 } }, 8292);
    write_file(good, original);
    auto thin = dir / "thin";
    write_file(thin, "\xCF\xFA\xED\xFE not universal");

    std::string bad_utf8 = (dir / "caf\xC3").string();
    std::vector<std::string> strings { "", bad_utf8, (dir / "missing").string(), thin.string(), good.string() };
    std::vector<std::string_view> views(strings.begin(), strings.end());
    EXPECT_EQ(strip_path_list(views), 0);
    EXPECT_EQ(read_file(good), *model_strip(original));
    EXPECT_EQ(read_file(thin), "\xCF\xFA\xED\xFE not universal");
    EXPECT_EQ(strip_path_list({}), 0);
}

TEST(Strip, NoPathOrEmptyPathIsRefused)
{
    EXPECT_FALSE(strip_non_intel_slices(std::nullopt));
    EXPECT_FALSE(strip_non_intel_slices(std::string()));
    EXPECT_EQ(fat_removable_bytes(nullptr), 0u);
    EXPECT_EQ(fat_removable_bytes(""), 0u);
    EXPECT_EQ(fat_removable_bytes("/nonexistent/quillmoor/file"), 0u);
}

// Universal files made by the real tool chain.
class RealUniversal : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists("/usr/bin/clang-14") || !fs::exists("/usr/bin/llvm-lipo-14"))
            GTEST_SKIP() << "clang-14 and llvm-lipo-14 are needed";
        write_file(m_dir / "unit.c",
            "int answer(int x) { return x * 42 + 7; }\n"
            "const char banner[] = \"quillmoor strip test\";\n");
        for (auto const& [triple, object] : { std::pair { "x86_64-apple-macos11", "x86_64.o" },
                 std::pair { "arm64-apple-macos11", "arm64.o" } }) {
            auto r = test::run_program({ "/usr/bin/clang-14", "-target", triple, "-c", (m_dir / "unit.c").string(),
                "-o", (m_dir / object).string() });
            ASSERT_EQ(r.exit_code, 0) << r.err;
        }
    }

    std::string lipo_info(const fs::path& file)
    {
        auto r = test::run_program({ "/usr/bin/llvm-lipo-14", "-info", file.string() });
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto at = r.out.rfind(':');
        std::istringstream words(r.out.substr(at == std::string::npos ? 0 : at + 1));
        std::string word, out;
        while (words >> word)
            out += (out.empty() ? "" : " ") + word;
        return out;
    }

    void create(const fs::path& output, const std::vector<std::string>& objects)
    {
        std::vector<std::string> argv { "/usr/bin/llvm-lipo-14", "-create" };
        for (auto const& o : objects)
            argv.push_back((m_dir / o).string());
        argv.insert(argv.end(), { "-output", output.string() });
        auto r = test::run_program(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    TempDir m_dir;
};

TEST_F(RealUniversal, ArmSliceGoesAndIntelSliceStaysIntact)
{
    auto fat = m_dir / "fat";
    create(fat, { "x86_64.o", "arm64.o" });
    ASSERT_EQ(::chmod(fat.c_str(), 0755), 0);
    auto original = read_file(fat);
    EXPECT_EQ(lipo_info(fat), "x86_64 arm64");
    EXPECT_EQ(fat_removable_bytes(fat.c_str()), read_file(m_dir / "arm64.o").size());

    ASSERT_TRUE(strip_non_intel_slices(fat.string()));
    auto after = read_file(fat);
    EXPECT_TRUE(after == *model_strip(original)) << first_difference(after, *model_strip(original));
    EXPECT_EQ(lipo_info(fat), "x86_64");
    EXPECT_EQ(after.substr(be32(after, 16), be32(after, 20)), read_file(m_dir / "x86_64.o"));
    auto r = test::run_program(
        { "/usr/bin/llvm-lipo-14", fat.string(), "-thin", "x86_64", "-output", (m_dir / "thin").string() });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(m_dir / "thin"), read_file(m_dir / "x86_64.o"));
    EXPECT_EQ(fs::status(fat).permissions(), fs::perms(0755));
}

TEST_F(RealUniversal, IntelOnlyFileIsLeftAlone)
{
    auto r = test::run_program({ "/usr/bin/clang-14", "-target", "i386-apple-macos10.13", "-c",
        (m_dir / "unit.c").string(), "-o", (m_dir / "i386.o").string() });
    if (r.exit_code != 0)
        GTEST_SKIP() << "clang-14 cannot build for i386 here: " << r.err;
    auto fat = m_dir / "intel";
    create(fat, { "i386.o", "x86_64.o" });
    auto original = read_file(fat);
    EXPECT_EQ(fat_removable_bytes(fat.c_str()), 0u);
    EXPECT_FALSE(strip_non_intel_slices(fat.string()));
    EXPECT_EQ(read_file(fat), original);
}

}
}
