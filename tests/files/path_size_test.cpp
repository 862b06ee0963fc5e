/*
 * Checks the path-size rules and the replies built from them. The pure rules (folder_entry_size,
 * single_item_size, file_flags_word) are tested with fixed numbers. Real trees are then measured
 * through measure_path_size, folder_size_at and LEXPCFunction::fastFolderSizeAtFSRef, and each
 * result is compared with independent_sum, a second total made with std::filesystem, lstat and the
 * FS_IOC_GETFLAGS ioctl. Replies are compared as raw bytes, built here by size_reply_bytes for a
 * size and simple_reply_bytes for a bare result. Checks that depend on file flags run only where
 * the file system accepts the no-dump flag.
 */
#include "files/path_size.h"

#include "service/dispatcher.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// --- The size rules, with the numbers of the rules' own examples. ---

struct RuleCase {
    // The file's length in bytes.
    int64_t size;
    // Allocated 512-byte blocks; 16 blocks are 8192 bytes.
    int64_t blocks;
    uint32_t flags;
    bool disk_mode;
    // Disk mode, no flags: blocks times 512, so 10 blocks give 5120, and no blocks give 0 even for
    // 1048576 bytes. A nonzero flags word rounds the length up to whole 4096-byte blocks instead,
    // so 5000 gives 8192 and 4097 gives 8192 whatever the blocks say. Outside disk mode the length
    // counts as it is.
    uint64_t expected;
};

class FolderEntryRule : public testing::TestWithParam<RuleCase> { };

TEST_P(FolderEntryRule, GivesTheExpectedBytes)
{
    auto const& c = GetParam();
    EXPECT_EQ(folder_entry_size(c.size, c.blocks, c.flags, c.disk_mode), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, FolderEntryRule,
    testing::Values(RuleCase { 5000, 0, 0x40, true, 8192 }, RuleCase { 5000, 16, 0, true, 8192 },
        RuleCase { 5000, 10, 0, true, 5120 }, RuleCase { 5000, 2, 0x4, true, 8192 }, RuleCase { 4096, 0, 0x10, true, 4096 },
        RuleCase { 4097, 8, 0x20, true, 8192 }, RuleCase { 0, 0, 0x40, true, 0 }, RuleCase { 1, 8, 0, true, 4096 },
        RuleCase { 1048576, 0, 0, true, 0 }, RuleCase { 5000, 16, 0, false, 5000 }, RuleCase { 5000, 10, 0x40, false, 5000 },
        RuleCase { 1048576, 0, 0, false, 1048576 }));

TEST(SingleItemRule, ChoosesByAllocatedBlocks)
{
    // Blocks win when there are any: 8 blocks are 4096 bytes, although the length is 1 byte.
    EXPECT_EQ(single_item_size(1, 8), 4096u);
    EXPECT_EQ(single_item_size(12345, 0), 12345u);
    EXPECT_EQ(single_item_size(0, 0), 0u);
    // 2 blocks are 1024 bytes, far below the 1048576-byte length of this sparse file.
    EXPECT_EQ(single_item_size(1048576, 2), 1024u);
}

TEST(FlagsWord, TakesOnlyReportedFileFlags)
{
    struct statx stx {};
    // Every attribute is reported, so the result depends only on which bits are file flags.
    stx.stx_attributes_mask = ~uint64_t { 0 };
    stx.stx_attributes = STATX_ATTR_MOUNT_ROOT | STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;
    // Mount-root, automount and DAX bits are attributes of the mount or the mapping, so they give
    // an empty word.
    EXPECT_EQ(file_flags_word(stx), 0u);
    stx.stx_attributes |= STATX_ATTR_NODUMP | STATX_ATTR_COMPRESSED;
    EXPECT_EQ(file_flags_word(stx), uint32_t(STATX_ATTR_NODUMP | STATX_ATTR_COMPRESSED));
    // A flag that is set but not in the mask is dropped: only compressed stays.
    stx.stx_attributes_mask = STATX_ATTR_COMPRESSED;
    EXPECT_EQ(file_flags_word(stx), uint32_t(STATX_ATTR_COMPRESSED));
    for (auto bit : { STATX_ATTR_IMMUTABLE, STATX_ATTR_APPEND, STATX_ATTR_ENCRYPTED, STATX_ATTR_VERITY }) {
        stx.stx_attributes_mask = ~uint64_t { 0 };
        stx.stx_attributes = bit;
        EXPECT_EQ(file_flags_word(stx), uint32_t(bit));
    }
}

// --- Real trees, against a sum made here with other means: the standard library's walk,
// lstat, and the file flags read with the ioctl that chattr uses. ---

constexpr int kFileFlags = FS_COMPR_FL | FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_ENCRYPT_FL | FS_VERITY_FL;

int inode_flags(const fs::path& path)
{
    // O_NONBLOCK keeps the open from waiting on the pipe in the tree, and O_NOFOLLOW makes a link
    // fail to open, so a link or an unopenable item reads as 0.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0)
        flags = 0;
    ::close(fd);
    // Only the bits that kFileFlags names are kept, so other inode flags never switch a file to
    // the whole-block rule.
    return flags & kFileFlags;
}

bool set_nodump(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // The flags are read first and the no-dump bit is added to them, so the flags a file already
    // has are kept.
    flags |= FS_NODUMP_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// Counts every item that is not a folder, each name on its own, so two hard links of one file
// count twice. Links are measured by lstat and are not walked into. Folders give nothing of their
// own.
uint64_t independent_sum(const fs::path& root, bool disk_mode)
{
    uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (!disk_mode)
            total += uint64_t(st.st_size);
        else if (S_ISREG(st.st_mode) && inode_flags(it->path()) != 0)
            total += (uint64_t(st.st_size) + 4095) / 4096 * 4096;
        else
            total += uint64_t(st.st_blocks) * 512;
    }
    return total;
}

uint64_t single_item(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // The single-item rule again: allocated blocks when there are any, otherwise the length.
    return st.st_blocks != 0 ? uint64_t(st.st_blocks) * 512 : uint64_t(st.st_size);
}

void make_sparse(const fs::path& path, off_t length, bool data_at_end)
{
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, length), 0);
    if (data_at_end) {
        // Three bytes at the very end allocate a block there; without them the file is one hole
        // with no block.
        ASSERT_EQ(::pwrite(fd, "end", 3, length - 3), 3);
    }
    ::close(fd);
}

// A tree with what the rules must tell apart: sizes around block boundaries, a sparse
// file, hard links, links to a folder and to a file, a pipe, empty and nested folders.
// Returns whether a file could be given the no-dump flag on this file system.
bool build_mixed_tree(const fs::path& root, const fs::path& outside)
{
    // The four-level chain also holds the second set of files, so the walk must reach them.
    fs::create_directories(root / "a" / "b" / "c" / "d");
    fs::create_directories(root / "empty");
    fs::create_directories(root / ".hidden" / "Tool.app" / "Contents");
    fs::create_directories(outside);
    // 300000 bytes behind link_to_folder; counting them would mean the link was followed.
    write_file(outside / "big", std::string(300000, 'o'));
    std::vector<size_t> sizes { 0, 1, 4095, 4096, 4097, 5000, 65536, 100001 };
    for (size_t i = 0; i < sizes.size(); ++i) {
        write_file(root / ("f" + std::to_string(i)), std::string(sizes[i], 'x'));
        write_file(root / "a" / "b" / ("g" + std::to_string(i)), std::string(sizes[i] * 2, 'y'));
    }
    write_file(root / ".hidden" / "Tool.app" / "Contents" / "Info.plist", std::string(777, 'p'));
    write_file(root / "a" / "b" / "c" / "d" / "deep", std::string(9000, 'd'));
    make_sparse(root / "sparse_empty", 1 << 20, false);
    make_sparse(root / "a" / "sparse_tail", 1 << 22, true);
    fs::create_hard_link(root / "f6", root / "a" / "hard1");
    fs::create_hard_link(root / "f6", root / "a" / "b" / "hard2");
    fs::create_directory_symlink(outside, root / "link_to_folder");
    fs::create_symlink(root / "f7", root / "a" / "link_to_file");
    fs::create_symlink("/nonexistent/quillmoor", root / "dangling");
    EXPECT_EQ(::mkfifo((root / "a" / "pipe").c_str(), 0644), 0);
    write_file(root / "flagged", std::string(5000, 'n'));
    // False where the file system rejects the no-dump flag; the tree is still complete.
    return set_nodump(root / "flagged");
}

// A size reply is 20 bytes: three 32-bit words (length 20, the command, 1) and then the 64-bit
// count at offset 12, all in host byte order.
std::string size_reply_bytes(uint64_t byte_count)
{
    std::string out(20, '\0');
    int32_t head[3] = { 20, MCCMD_PATH_SIZE, 1 };
    std::memcpy(out.data(), head, sizeof head);
    std::memcpy(out.data() + 12, &byte_count, sizeof byte_count);
    return out;
}

// A bare 12-byte reply whose third word is the result, -1 when nothing could be measured.
std::string simple_reply_bytes(int32_t result)
{
    std::string out(12, '\0');
    int32_t head[3] = { 12, MCCMD_PATH_SIZE, result };
    std::memcpy(out.data(), head, sizeof head);
    return out;
}

// A missing reply becomes a text that no reply can equal, so the comparison fails and shows why.
std::string bytes_of(const ReplyRecord& reply)
{
    if (!reply)
        return "(no reply)";
    auto bytes = reply_bytes(*reply);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string measure(const fs::path& path) { return bytes_of(measure_path_size(path.string())); }

class PathSizeTree : public testing::Test {
protected:
    // m_flagged records whether the no-dump flag took, for the checks that need it.
    void SetUp() override { m_flagged = build_mixed_tree(m_dir / "tree", m_dir / "outside"); }

    TempDir m_dir;
    bool m_flagged { false };
};

TEST_F(PathSizeTree, FolderMatchesTheIndependentSum)
{
    auto root = m_dir / "tree";
    auto expected = independent_sum(root, true);
    // In disk mode: sparse files, flagged files and hard links must all match the second sum.
    EXPECT_EQ(measure(root), size_reply_bytes(expected));
    // The link to the folder counts as itself: what grows behind it changes nothing.
    write_file(m_dir / "outside" / "more", std::string(200000, 'm'));
    EXPECT_EQ(measure(root), size_reply_bytes(expected));
    if (m_flagged) {
        // The second sum sees the flag as well, so the whole-block branch was taken by both sides.
        EXPECT_NE(inode_flags(root / "flagged"), 0);
    }
}

TEST(PathSize, FlaggedFileCountsWholeBlocksOfItsLength)
{
    TempDir dir;
    auto root = dir / "tree";
    fs::create_directories(root);
    // A 5000-byte file without a block tells the two halves of the rule apart.
    make_sparse(root / "hole", 5000, false);
    // No block and no flag in disk mode: the folder counts 0 bytes.
    EXPECT_EQ(measure(root), size_reply_bytes(0));
    if (!set_nodump(root / "hole"))
        GTEST_SKIP() << "this file system keeps no no-dump flag";
    // Flagged, the same 5000 bytes round up to two 4096-byte blocks: 8192.
    EXPECT_EQ(measure(root), size_reply_bytes(8192));
    // Measured on its own it has no block, so its length of 5000 counts.
    EXPECT_EQ(measure(root / "hole"), size_reply_bytes(5000));
}

TEST_F(PathSizeTree, EveryThreadCountGivesTheSameTotal)
{
    auto root = m_dir / "tree";
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (bool disk_mode : { true, false }) {
        auto expected = independent_sum(root, disk_mode);
        // Thread count 0 is included too; every count must agree with the sum in both modes, on
        // the same open folder.
        for (unsigned threads : { 1u, 2u, 4u, 0u })
            EXPECT_EQ(folder_size_at(fd, disk_mode, { .threads = threads }), expected)
                << "threads " << threads << ", disk mode " << disk_mode;
    }
    ::close(fd);
}

TEST_F(PathSizeTree, FolderMethodTakesAPath)
{
    auto root = m_dir / "tree";
    EXPECT_EQ(LEXPCFunction::fastFolderSizeAtFSRef(root.string(), true), independent_sum(root, true));
    EXPECT_EQ(LEXPCFunction::fastFolderSizeAtFSRef(root.string(), false), independent_sum(root, false));
    // Neither a link to a folder, nor a file, nor nothing is walked.
    EXPECT_EQ(LEXPCFunction::fastFolderSizeAtFSRef((root / "link_to_folder").string(), true), 0u);
    EXPECT_EQ(LEXPCFunction::fastFolderSizeAtFSRef((root / "f7").string(), true), 0u);
    EXPECT_EQ(LEXPCFunction::fastFolderSizeAtFSRef((root / "missing").string(), true), 0u);
}

TEST_F(PathSizeTree, SingleItemsFollowTheSingleItemRule)
{
    auto root = m_dir / "tree";
    for (auto const& name : { "f1", "f0", "f5", "sparse_empty", "a/sparse_tail", "a/hard1", "link_to_folder",
             "a/link_to_file", "a/pipe" }) {
        // Each item, whatever its kind, gives blocks times 512 if it has blocks, else its length.
        EXPECT_EQ(measure(root / name), size_reply_bytes(single_item(root / name))) << name;
    }
    // The sparse file without data has no block: its length counts.
    EXPECT_EQ(measure(root / "sparse_empty"), size_reply_bytes(1 << 20));
    // The link to a folder is measured as the link: its length is its target's length.
    struct stat st {};
    ASSERT_EQ(::lstat((root / "link_to_folder").c_str(), &st), 0);
    // A link with a block of its own has its blocks counted, so this check applies only to a link
    // without one.
    if (st.st_blocks == 0) {
        // A symbolic link's length is the length of the target path it holds.
        EXPECT_EQ(measure(root / "link_to_folder"), size_reply_bytes((m_dir / "outside").string().size()));
    }
}

TEST(PathSize, OneByteFileTakesItsBlock)
{
    TempDir dir;
    write_file(dir / "one", "1");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "one").c_str(), &st), 0);
    // The test needs at least one allocated block; a file system that stores the byte inline gives
    // nothing to check.
    ASSERT_NE(st.st_blocks, 0) << "this file system stores one byte without a block";
    EXPECT_EQ(measure(dir / "one"), size_reply_bytes(uint64_t(st.st_blocks) * 512));
    // The usual case: 8 blocks of 512 bytes give one 4096-byte block for one byte.
    if (st.st_blksize == 4096 && st.st_blocks == 8) {
        EXPECT_EQ(measure(dir / "one"), size_reply_bytes(4096));
    }
}

TEST(PathSize, NothingThereGivesMinusOne)
{
    TempDir dir;
    fs::create_symlink(dir / "gone", dir / "dangling");
    fs::create_symlink(dir / "loop2", dir / "loop1");
    fs::create_symlink(dir / "loop1", dir / "loop2");
    // Missing names, dangling links, link loops and the empty path all give the bare -1 reply, not
    // a size of 0.
    EXPECT_EQ(measure(dir / "missing"), simple_reply_bytes(-1));
    EXPECT_EQ(measure(dir / "dangling"), simple_reply_bytes(-1));
    EXPECT_EQ(measure(dir / "loop1"), simple_reply_bytes(-1));
    EXPECT_EQ(bytes_of(measure_path_size("")), simple_reply_bytes(-1));
}

TEST(PathSize, TextThatIsNotUtf8NamesNothing)
{
    TempDir dir;
    auto name = (dir / "caf\xE9").string();
    write_file(name, "exists");
    // The file exists under this name, yet a path that is not valid UTF-8 is refused.
    EXPECT_EQ(bytes_of(measure_path_size(name)), simple_reply_bytes(-1));
}

TEST(PathSize, EmptyFolderIsZero)
{
    TempDir dir;
    fs::create_directory(dir / "empty");
    // A folder with nothing in it is a size reply of 0, not a failure.
    EXPECT_EQ(measure(dir / "empty"), size_reply_bytes(0));
}

TEST(PathSize, WideAndDeepTreesAreWalkedWhole)
{
    TempDir dir;
    auto root = dir / "wide";
    // 120 folders with 8 files each, of d * 100 + f bytes, plus a chain 200 folders deep with one
    // file at its bottom.
    for (int d = 0; d < 120; ++d) {
        auto sub = root / ("d" + std::to_string(d)) / "inner";
        fs::create_directories(sub);
        for (int f = 0; f < 8; ++f)
            write_file(sub / ("f" + std::to_string(f)), std::string(size_t(d * 100 + f), 'w'));
    }
    auto deep = root / "deep";
    for (int level = 0; level < 200; ++level)
        deep /= "l";
    fs::create_directories(deep);
    write_file(deep / "bottom", std::string(12345, 'b'));
    EXPECT_EQ(measure(root), size_reply_bytes(independent_sum(root, true)));
}

TEST(PathSize, UnreadableSubfolderIsPassedOver)
{
    // Root can read any folder, so the locked one would be counted.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    auto root = dir / "tree";
    fs::create_directories(root / "locked");
    write_file(root / "open", std::string(5000, 'o'));
    write_file(root / "locked" / "hidden", std::string(50000, 'h'));
    auto readable = single_item(root / "open");
    fs::permissions(root / "locked", fs::perms::none);
    // The locked folder's 50000 bytes are skipped without failing the walk: only the open file
    // counts.
    EXPECT_EQ(measure(root), size_reply_bytes(readable));
}

TEST(FolderBudget, SpentBudgetStopsAfterTheFirstCountedItem)
{
    TempDir dir;
    auto root = dir / "tree";
    fs::create_directories(root);
    std::vector<uint64_t> sizes;
    for (int i = 1; i <= 5; ++i) {
        write_file(root / ("f" + std::to_string(i)), std::string(size_t(i) * 10000, 'x'));
        sizes.push_back(single_item(root / ("f" + std::to_string(i))));
    }
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A deadline already behind the start: the clock is past it at the first reading.
    auto total = folder_size_at(fd, true, { .budget = std::chrono::nanoseconds(-1), .threads = 1 });
    // The total is exactly one file's size, whichever of the five the walk met first.
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), total), sizes.end()) << total;
    // The same folder descriptor, walked again without a budget, still gives the full sum.
    EXPECT_EQ(folder_size_at(fd, true, { .threads = 1 }), independent_sum(root, true));
    ::close(fd);
}

TEST(FolderBudget, FoldersNeverEndTheWalk)
{
    TempDir dir;
    auto root = dir / "tree";
    auto deep = root;
    // 30 side folders, each with one empty subfolder, and a chain 30 folders deep ending in the
    // only file.
    for (int level = 0; level < 30; ++level) {
        fs::create_directories(root / ("side" + std::to_string(level)) / "x");
        deep /= "level";
    }
    fs::create_directories(deep);
    write_file(deep / "only", std::string(7777, 'o'));
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (unsigned threads : { 1u, 2u })
        EXPECT_EQ(folder_size_at(fd, true, { .budget = std::chrono::nanoseconds(-1), .threads = threads }),
            single_item(deep / "only"));
    ::close(fd);
}

}
}
