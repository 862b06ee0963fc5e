/*
 * Checks replace_file in its two modes. Mode 1 renames the source into the destination's place,
 * keeping the very inode. Mode 2 removes the destination and copies the source, keeping modes,
 * times and owners. Any other mode, and any path that is not valid UTF-8, changes nothing. The
 * fixture builds files, folders and links of known content at fixed names, and describe turns a
 * whole tree into one text so that before and after can be compared. A folder outside the two
 * items is reached through links in each folder that is made, and no removal may change it.
 */
#include "files/replace.h"

#include "support/temp_dir.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The kind of item make builds at a path; None builds nothing.
enum class Kind { None, File, Folder, Link };

// Readable kind names, used in the trace of each case.
const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::None: return "nothing";
    case Kind::File: return "file";
    case Kind::Folder: return "folder";
    case Kind::Link: return "link";
    }
    return "?";
}

bool exists_nofollow(const fs::path& p)
{
    struct stat st {};
    // lstat, so a dangling link still counts as there.
    return ::lstat(p.c_str(), &st) == 0;
}

// Everything about an item that a replacement must carry over: kinds, contents, link
// targets and permission bits, down the whole tree.
std::string describe(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return "nothing";
    // Permission bits as four octal digits, such as 0640, so changed modes show in the text.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode))
        return "link(" + fs::read_symlink(p).string() + ")";
    if (S_ISREG(st.st_mode))
        return std::string("file ") + mode + "(" + read_file(p) + ")";
    if (!S_ISDIR(st.st_mode))
        return "special";
    // Entries sorted by name, so the order in which the folder lists them does not change the
    // text.
    std::map<std::string, std::string> entries;
    for (auto const& entry : fs::directory_iterator(p))
        entries[entry.path().filename().string()] = describe(entry.path());
    std::string out = std::string("folder ") + mode + "{";
    for (auto const& [name, what] : entries)
        out += name + ":" + what + ";";
    return out + "}";
}

class Replace : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(outside / "deep");
        write_file(outside / "keep", "keep");
        write_file(outside / "deep" / "keep", "keep");
    }

    // Makes an item of the kind at `p`; `tag` tells the source's contents from the
    // destination's.
    void make(Kind kind, const fs::path& p, const std::string& tag)
    {
        switch (kind) {
        case Kind::None: break;
        // Source and destination files differ in content and in mode, 0640 against 0604, so a
        // replacement that kept the old mode would show.
        case Kind::File:
            write_file(p, "file " + tag);
            ::chmod(p.c_str(), tag == "src" ? 0640 : 0604);
            break;
        // Each folder has a file only it holds and a file in sub that both hold with different
        // contents, so a merge instead of a replacement would show.
        case Kind::Folder:
            fs::create_directories(p / "sub");
            write_file(p / ("only-in-" + tag), tag);
            write_file(p / "sub" / "common", "common " + tag);
            ::chmod((p / "sub").c_str(), 0750);
            // A way out of the tree that no removal may take.
            fs::create_directory_symlink(outside, p / "escape");
            break;
        // A link item points at the outside folder, so replacing it must not touch what it points
        // to.
        case Kind::Link: fs::create_directory_symlink(outside, p); break;
        }
    }

    // Text of the outside folder, taken before and after each case to show nothing reached it.
    std::string outside_state() { return describe(outside); }

    TempDir dir;
    fs::path outside = dir / "outside";
    fs::path src = dir / "src";
    fs::path dst = dir / "dst";
};

// One row of a case table: the kinds built and the result replace_file must give.
struct Case {
    Kind src;
    Kind dst;
    int32_t result;
};

// A text such as "file over folder -> 0", used as the trace of the case.
std::string case_name(const Case& c)
{
    return std::string(kind_name(c.src)) + " over " + kind_name(c.dst) + " -> " + std::to_string(c.result);
}

TEST_F(Replace, ModeOneRenamesTheSourceIntoTheDestinationsPlace)
{
    const std::vector<Case> cases {
        { Kind::File, Kind::None, 0 },
        { Kind::File, Kind::File, 0 },
        { Kind::File, Kind::Folder, 0 },
        { Kind::File, Kind::Link, 0 },
        { Kind::Folder, Kind::None, 0 },
        { Kind::Folder, Kind::File, 0 },
        { Kind::Folder, Kind::Folder, 0 },
        { Kind::Folder, Kind::Link, 0 },
        { Kind::Link, Kind::File, 0 },
        { Kind::Link, Kind::Folder, 0 },
        { Kind::None, Kind::File, -1 },
        { Kind::None, Kind::Folder, -1 },
        { Kind::None, Kind::None, -1 },
    };
    // Taken once: every case, including each failure, must leave the outside folder as it was.
    auto outside_before = outside_state();
    for (auto const& c : cases) {
        SCOPED_TRACE(case_name(c));
        // Each case starts from nothing at both names.
        fs::remove_all(src);
        fs::remove_all(dst);
        make(c.src, src, "src");
        make(c.dst, dst, "dst");
        auto src_before = describe(src);
        auto dst_before = describe(dst);
        // Kept to show the destination is afterwards the same inode.
        struct stat src_st {};
        ::lstat(src.c_str(), &src_st);

        // With no source, the result is -1 and the destination is kept unchanged.
        EXPECT_EQ(replace_file(src.string(), dst.string(), 1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(describe(dst), src_before);
            EXPECT_FALSE(exists_nofollow(src));
            // The very item of the source, with its own metadata, not a copy.
            struct stat dst_st {};
            ASSERT_EQ(::lstat(dst.c_str(), &dst_st), 0);
            // Same inode number: the item was renamed, not copied.
            EXPECT_EQ(dst_st.st_ino, src_st.st_ino);
        } else {
            EXPECT_EQ(describe(dst), dst_before);
        }
        // No backup of the old item anywhere beside them.
        for (auto const& entry : fs::directory_iterator(dir.path())) {
            auto name = entry.path().filename().string();
            // Only the three names may be left in the test folder after each case.
            EXPECT_TRUE(name == "outside" || name == "dst" || name == "src") << name;
        }
        EXPECT_EQ(outside_state(), outside_before);
    }
}

TEST_F(Replace, ModeTwoRemovesTheDestinationAndCopiesTheSource)
{
    const std::vector<Case> cases {
        { Kind::File, Kind::None, 0 },
        { Kind::File, Kind::File, 0 },
        { Kind::File, Kind::Folder, 0 },
        { Kind::File, Kind::Link, 0 },
        { Kind::Folder, Kind::None, 0 },
        { Kind::Folder, Kind::File, 0 },
        { Kind::Folder, Kind::Folder, 0 },
        { Kind::Folder, Kind::Link, 0 },
        { Kind::Link, Kind::None, 0 },
        { Kind::Link, Kind::Folder, 0 },
        { Kind::None, Kind::File, -1 },
        { Kind::None, Kind::Folder, -1 },
        { Kind::None, Kind::None, -1 },
    };
    auto outside_before = outside_state();
    for (auto const& c : cases) {
        SCOPED_TRACE(case_name(c));
        fs::remove_all(src);
        fs::remove_all(dst);
        make(c.src, src, "src");
        make(c.dst, dst, "dst");
        auto src_before = describe(src);

        // With no source the result is -1, yet the destination has already been removed.
        EXPECT_EQ(replace_file(src.string(), dst.string(), 2), c.result);
        // The source is only read in this mode.
        EXPECT_EQ(describe(src), src_before);
        // On failure the destination stays removed: the copy came after the removal.
        EXPECT_EQ(describe(dst), c.result == 0 ? src_before : "nothing");
        // The destination folder's escape link leads out of the tree, and its removal must not
        // follow it.
        EXPECT_EQ(outside_state(), outside_before);
    }
}

TEST_F(Replace, ModeTwoKeepsModesTimesAndFillsReadOnlyFolders)
{
    // A folder with mode 0555 that holds a file: the copy must put the file in before the folder
    // becomes read-only.
    fs::create_directories(src / "ro");
    write_file(src / "ro" / "f", "inside a read-only folder");
    write_file(src / "exec", "#!/bin/sh\n");
    ::chmod((src / "exec").c_str(), 0751);
    ::chmod((src / "ro").c_str(), 0555);
    // Access and modification times; the 5 nanoseconds show the time is kept to the nanosecond.
    struct timespec times[2] = { { 1000000000, 0 }, { 1200000000, 5 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (src / "exec").c_str(), times, 0), 0);
    auto before = describe(src);

    EXPECT_EQ(replace_file(src.string(), dst.string(), 2), 0);
    // Modes and contents throughout, including the 0751 of exec and the 0555 of ro.
    EXPECT_EQ(describe(dst), before);
    struct stat st {};
    ASSERT_EQ(::stat((dst / "exec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    ::chmod((src / "ro").c_str(), 0755);
    ::chmod((dst / "ro").c_str(), 0755);
}

TEST_F(Replace, ModeTwoKeepsOwnersAsRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files other owners needs root";
    fs::create_directories(src / "sub");
    write_file(src / "sub" / "tool", "tool");
    // An owner and group that are not the test's, so a copy under root's own id would show.
    ASSERT_EQ(::chown((src / "sub").c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chown((src / "sub" / "tool").c_str(), 4242, 4343), 0);
    // Set after the owner change, so the source keeps its set-user-ID bit.
    ASSERT_EQ(::chmod((src / "sub" / "tool").c_str(), 04755), 0);

    EXPECT_EQ(replace_file(src.string(), dst.string(), 2), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dst / "sub" / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    // The copy keeps the set-user-ID bit along with the owner.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    ASSERT_EQ(::stat((dst / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
}

TEST_F(Replace, ModeTwoLeavesNoPartialCopy)
{
    // A pipe in the source cannot be copied: the copy fails and takes itself away.
    fs::create_directories(src / "a");
    write_file(src / "a" / "f", "f");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    write_file(dst, "old");
    // The old destination was removed before the copy, so nothing is left under its name.
    EXPECT_EQ(replace_file(src.string(), dst.string(), 2), -1);
    EXPECT_FALSE(exists_nofollow(dst));
    // The source is never touched by the failed copy.
    EXPECT_EQ(read_file(src / "a" / "f"), "f");

    // A copy into a folder of its own source would never end.
    auto inner = src / "a" / "copy";
    ::unlink((src / "pipe").c_str());
    // With the pipe gone the source could be copied, but not into a folder within itself.
    EXPECT_EQ(replace_file(src.string(), inner.string(), 2), -1);
    EXPECT_FALSE(exists_nofollow(inner));
    EXPECT_EQ(read_file(src / "a" / "f"), "f");
}

TEST_F(Replace, ModeTwoTestsTheDestinationThroughLinks)
{
    // A dangling link does not exist for the test, so it is not removed, and the copy
    // then finds its name taken.
    write_file(src, "new");
    // A link to a name that does not exist stands at the destination.
    fs::create_symlink(dir / "nowhere", dst);
    EXPECT_EQ(replace_file(src.string(), dst.string(), 2), -1);
    EXPECT_TRUE(fs::is_symlink(dst));
    // The copy did not write through the link to create its target.
    EXPECT_FALSE(exists_nofollow(dir / "nowhere"));
}

TEST_F(Replace, OtherModesAndUndecodablePathsTouchNothing)
{
    make(Kind::File, src, "src");
    make(Kind::Folder, dst, "dst");
    auto src_before = describe(src);
    auto dst_before = describe(dst);
    // Only modes 1 and 2 do anything; every other value is refused.
    for (int32_t mode : { 0, 3, -1, 1000 })
        EXPECT_EQ(replace_file(src.string(), dst.string(), mode), -1) << mode;
    for (int32_t mode : { 1, 2 }) {
        // Bytes that are not valid UTF-8, added to either path, make the call fail in both modes.
        EXPECT_EQ(replace_file(src.string() + "\xff", dst.string(), mode), -1);
        EXPECT_EQ(replace_file(src.string(), dst.string() + "\xc0\xaf", mode), -1);
    }
    // An empty source, a destination ending in ".", and the root folder as destination are each
    // refused.
    EXPECT_EQ(replace_file("", dst.string(), 1), -1);
    EXPECT_EQ(replace_file(src.string(), (dst / ".").string(), 1), -1);
    EXPECT_EQ(replace_file(src.string(), "/", 1), -1);
    EXPECT_EQ(describe(src), src_before);
    EXPECT_EQ(describe(dst), dst_before);
}

TEST_F(Replace, ModeOneMovesNothingAcrossFileSystems)
{
    struct stat here {}, shm {};
    // Runs only where /dev/shm is on another device than the test folder.
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char pattern[] = "/dev/shm/quillmoor-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path other = pattern;
    write_file(other / "new", "new");
    write_file(dst, "old");

    // A rename cannot cross file systems, and mode 1 gives -1 instead of moving the file another
    // way.
    EXPECT_EQ(replace_file((other / "new").string(), dst.string(), 1), -1);
    EXPECT_EQ(read_file(other / "new"), "new");
    EXPECT_EQ(read_file(dst), "old");
    // Removed by hand, as it is outside the test folder.
    fs::remove_all(other);
}

}
}
