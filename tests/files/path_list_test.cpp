/*
 * Exercises the path-list operations that work on decoded string lists: removal, moving into a
 * home Trash, truncation and thinning through a lipo tool. Most tests build a tree in a TempDir
 * and hand a List to the operation. They then check the file system afterwards, including that an
 * Outside folder reached only through links keeps every file. Removal tests cover links, spellings
 * of the root folder, a concurrent rename race, deep trees and mount points. Trash tests inject a
 * fixed time source so candidate names are predictable. Some tests skip unless run as root, unless
 * a second file system exists, or unless the LLVM tools are installed.
 */
#include "files/path_list.h"

#include "files/remove_tree.h"
#include "files/trash.h"
#include "support/daemon.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The strings of a path list, as the decoder hands them over.
struct List {
    // Owns the text; the views below point into these elements, so strings must not change after
    // construction.
    std::vector<std::string> strings;
    // One view per string, in the same order, including empty strings.
    std::vector<std::string_view> views;
    // The views are built only after strings is fully filled, so no later reallocation can move
    // the text they point at.
    List(std::initializer_list<std::string> s) : strings(s)
    {
        for (auto const& text : strings)
            views.emplace_back(text);
    }
    // Hands over the views, so this List must outlive any use of the converted value.
    operator PathList() const { return views; }
};

// Uses lstat so that a link counts as present even when its target is gone, and a removed link is
// not mistaken for its surviving target.
bool exists_nofollow(const fs::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Checks the effective id, which decides whether mount and chown are allowed.
bool is_root() { return ::geteuid() == 0; }

// An outside folder that removals must never reach, with the files it must keep.
struct Outside {
    fs::path dir;
    explicit Outside(const fs::path& where) : dir(where)
    {
        fs::create_directories(dir / "deep");
        for (int i = 0; i < 5; ++i)
            write_file(dir / ("keep" + std::to_string(i)), "keep");
        write_file(dir / "deep" / "keep", "keep");
    }
    // Reports each damaged file separately; the loop index in the message shows which one failed.
    void expect_intact() const
    {
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(read_file(dir / ("keep" + std::to_string(i))), "keep") << i;
        EXPECT_EQ(read_file(dir / "deep" / "keep"), "keep");
    }
};

// ---- removal ----

TEST(RemovePathList, RemovesFilesAndFoldersSkippingEmptyAndMissingStrings)
{
    TempDir dir;
    write_file(dir / "a", "a");
    fs::create_directories(dir / "b" / "c" / "d");
    write_file(dir / "b" / "f", "f");
    write_file(dir / "b" / "c" / "d" / "g", "g");
    ::mkfifo((dir / "b" / "fifo").c_str(), 0600);
    write_file(dir / "keep", "k");

    // The list mixes a missing path, a file, an empty string and a folder holding a nested tree
    // and a pipe; the result of 0 shows that missing and empty entries are skipped rather than
    // failing the list.
    List list { (dir / "missing").string(), (dir / "a").string(), "", (dir / "b").string() };
    EXPECT_EQ(remove_path_list(list), 0);
    EXPECT_FALSE(exists_nofollow(dir / "a"));
    EXPECT_FALSE(exists_nofollow(dir / "b"));
    EXPECT_EQ(read_file(dir / "keep"), "k");
}

TEST(RemovePathList, EmptyListRemovesNothing)
{
    TempDir dir;
    write_file(dir / "a", "a");
    // An empty brace list goes through the initializer_list constructor and yields zero strings.
    EXPECT_EQ(remove_path_list(List {}), 0);
    EXPECT_TRUE(exists_nofollow(dir / "a"));
}

TEST(RemovePathList, LinksInsideTheTreeAreRemovedNotFollowed)
{
    TempDir dir;
    Outside outside(dir / "outside");
    fs::create_directories(dir / "tree" / "sub");
    // Links at two depths check that the walk never descends through a link, whichever level it
    // meets it at.
    fs::create_directory_symlink(outside.dir, dir / "tree" / "to_outside");
    fs::create_directory_symlink(outside.dir, dir / "tree" / "sub" / "to_outside");
    fs::create_symlink(outside.dir / "keep0", dir / "tree" / "to_file");

    EXPECT_EQ(remove_path_list(List { (dir / "tree").string() }), 0);
    EXPECT_FALSE(exists_nofollow(dir / "tree"));
    outside.expect_intact();
}

TEST(RemovePathList, NamedLinkIsRemovedItselfAlsoWithTrailingSlash)
{
    TempDir dir;
    Outside outside(dir / "outside");
    fs::create_directory_symlink(outside.dir, dir / "link1");
    fs::create_directory_symlink(outside.dir, dir / "link2");

    // A trailing slash would make ordinary path resolution follow link2, yet the link itself must
    // be what goes.
    EXPECT_EQ(remove_path_list(List { (dir / "link1").string(), (dir / "link2").string() + "/" }), 0);
    EXPECT_FALSE(exists_nofollow(dir / "link1"));
    EXPECT_FALSE(exists_nofollow(dir / "link2"));
    outside.expect_intact();
}

TEST(RemovePathList, FoldersAboveTheFinalComponentAreResolved)
{
    TempDir dir;
    fs::create_directories(dir / "real");
    write_file(dir / "real" / "victim", "v");
    write_file(dir / "real" / "other", "o");
    fs::create_directory_symlink(dir / "real", dir / "via");

    // Only the final component is kept unresolved: "via" is followed, so the real file is removed
    // while its sibling stays.
    EXPECT_EQ(remove_path_list(List { (dir / "via" / "victim").string() }), 0);
    EXPECT_FALSE(exists_nofollow(dir / "real" / "victim"));
    EXPECT_TRUE(exists_nofollow(dir / "real" / "other"));
}

TEST(RemovePathList, DotAndDotDotAsFinalComponentRemoveNothing)
{
    TempDir dir;
    fs::create_directories(dir / "sub" / "inner");
    write_file(dir / "sub" / "f", "f");

    // Each of these spellings ends in "." or "..", with or without a slash; all are skipped while
    // the call still returns 0.
    List list { (dir / "sub" / ".").string(), (dir / "sub" / "inner" / "..").string(),
        (dir / "sub" / "inner" / "..").string() + "/" };
    EXPECT_EQ(remove_path_list(list), 0);
    EXPECT_EQ(read_file(dir / "sub" / "f"), "f");
    EXPECT_TRUE(fs::is_directory(dir / "sub" / "inner"));
}

TEST(RemovePathList, StringsThatAreNotUtf8AreSkipped)
{
    TempDir dir;
    auto bad = dir / "bad\xff";
    write_file(bad, "b");
    write_file(dir / "good", "g");

    // The undecodable string is skipped and the list continues, so the following good entry is
    // still removed.
    EXPECT_EQ(remove_path_list(List { bad.string(), (dir / "good").string() }), 0);
    EXPECT_EQ(read_file(bad), "b");
    EXPECT_FALSE(exists_nofollow(dir / "good"));
}

class RootSpelling : public ::testing::TestWithParam<std::string> { };

// Spellings relative to a temporary tree are given as "@/..." and completed there.
std::string complete(const std::string& spelling, const TempDir& dir)
{
    // For example "@/rootlink/." becomes the temporary folder's path followed by "/rootlink/.".
    if (spelling.starts_with("@"))
        return dir.path().string() + spelling.substr(1);
    return spelling;
}

TEST_P(RootSpelling, RefusesTheWholeListAndRemovesNothing)
{
    TempDir dir;
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    // A link to "/" lets several spellings reach the root through the tree itself.
    fs::create_directory_symlink("/", dir / "rootlink");
    auto spelling = complete(GetParam(), dir);

    // The check must hold before any list naming the root folder reaches the removal.
    ASSERT_TRUE(names_root_folder(spelling)) << spelling;
    // The root spelling is placed in the middle, first and last; -1 with both files intact shows
    // the whole list is checked before any entry is removed.
    for (auto const& list : { List { (dir / "a").string(), spelling, (dir / "b").string() },
             List { spelling, (dir / "a").string() }, List { (dir / "a").string(), (dir / "b").string(), spelling } }) {
        EXPECT_EQ(remove_path_list(list), -1) << spelling;
        EXPECT_EQ(read_file(dir / "a"), "a");
        EXPECT_EQ(read_file(dir / "b"), "b");
        EXPECT_TRUE(exists_nofollow(dir / "rootlink"));
    }
}

// From a temporary tree, one ".." for each of its components and one more.
std::string up_to_root_from_temp()
{
    // This first ".." leaves the TempDir's own folder; the loop climbs out of the temp directory
    // and the final one is spare, since ".." at the root stays there. With temp "/tmp" and a
    // TempDir at "/tmp/x", the result "/../../.." yields "/tmp/x/../../..", which is "/".
    std::string ups = "/..";
    for (auto const& part : fs::temp_directory_path().relative_path()) {
        // A temp path with a trailing slash yields an empty last element, which must not add a
        // step.
        if (!part.empty())
            ups += "/..";
    }
    return ups + "/..";
}

INSTANTIATE_TEST_SUITE_P(Spellings, RootSpelling,
    ::testing::Values("/", "//", "///", "/.", "/./", "/..", "/../", "/./..", "/../../.", "//.//..//",
        "@/rootlink/.", "@/rootlink/..", "@/rootlink/./", "@" + up_to_root_from_temp()));

TEST(NamesRootFolder, OtherPathsDoNotNameIt)
{
    TempDir dir;
    fs::create_directory_symlink("/", dir / "rootlink");
    // The link itself, with or without a slash, names the link and not the root. "/nonexistent/.."
    // is not taken as the root even though it reduces to "/" lexically.
    for (auto const& path : { (dir / "rootlink").string(), (dir / "rootlink").string() + "/", dir.path().string(),
             std::string("/tmp"), std::string("/nonexistent/.."), std::string("/./tmp") })
        EXPECT_FALSE(names_root_folder(path)) << path;
}

TEST(RemovePathList, AFolderSwappedForALinkDuringTheWalkNeverSendsItOutside)
{
    TempDir dir;
    Outside outside(dir / "outside");
    // Sixty rounds, each with eighty files, give the swapper many chances to land between the
    // walk's steps.
    for (int round = 0; round < 60; ++round) {
        auto tree = dir / "tree";
        fs::create_directories(tree / "sub" / "nested");
        for (int i = 0; i < 40; ++i) {
            write_file(tree / "sub" / ("f" + std::to_string(i)), "x");
            write_file(tree / "sub" / "nested" / ("f" + std::to_string(i)), "x");
        }
        fs::create_directory_symlink(outside.dir, tree / "swap");

        // The swapper keeps exchanging the folder and the link, so that the walk meets
        // each name sometimes as the one and sometimes as the other.
        std::atomic<bool> done { false };
        std::thread swapper([&] {
            auto from = (tree / "sub").string();
            auto to = (tree / "swap").string();
            while (!done.load())
                ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
        });
        EXPECT_EQ(remove_path_list(List { tree.string() }), 0);
        done = true;
        swapper.join();

        outside.expect_intact();
        // Stops after a failing round so one fault is not repeated across the remaining rounds.
        if (::testing::Test::HasFailure())
            return;
        // The first pass may leave entries behind because names moved under it; a second pass
        // without the swapper must finish the tree.
        EXPECT_EQ(remove_path_list(List { tree.string() }), 0);
        ASSERT_FALSE(exists_nofollow(tree)) << "round " << round;
    }
}

TEST(RemoveItem, TreeDeeperThanTheDescriptorsHeldOpen)
{
    TempDir dir;
    // More levels than the usual limit of 1024 descriptors.
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::mkdirat(fd, "deep", 0700), 0);
    // The test itself holds at most two descriptors at once: each level is closed after the next
    // one is opened.
    int level = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // A failed open ends the loop with level at -1, which the assertion after it reports.
    for (int i = 0; i < 1500 && level >= 0; ++i) {
        ASSERT_EQ(::mkdirat(level, "d", 0700), 0);
        int file = ::openat(level, "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
        int next = ::openat(level, "d", O_RDONLY | O_DIRECTORY);
        ::close(level);
        level = next;
    }
    ASSERT_GE(level, 0);
    ::close(level);

    // The walk must finish a tree 1500 levels deep without running out of descriptors.
    ASSERT_TRUE(remove_item((dir / "deep").string()));
    EXPECT_FALSE(exists_nofollow(dir / "deep"));
}

TEST(RemoveItem, ReportsTheErrnoOfAMissingItem)
{
    TempDir dir;
    auto removed = remove_item((dir / "missing").string());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, ENOENT);
    // A final "." is refused with EINVAL rather than being treated as missing.
    auto dot = remove_item((dir / ".").string());
    ASSERT_FALSE(dot);
    EXPECT_EQ(dot.error().code, EINVAL);
}

TEST(RemoveItem, DoesNotDescendIntoAnotherFileSystem)
{
    if (!is_root())
        GTEST_SKIP() << "mounting a file system needs root";
    TempDir dir;
    fs::create_directories(dir / "tree" / "mnt");
    write_file(dir / "tree" / "f", "f");
    // The mount can still fail even as root, for example inside a restricted container, so it
    // skips rather than fails.
    if (::mount("quillmoor-test", (dir / "tree" / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    write_file(dir / "tree" / "mnt" / "kept", "kept");

    // The walk must stop at the mount boundary: the item as a whole reports failure, yet files on
    // the tree's own file system are still removed.
    auto removed = remove_item((dir / "tree").string());
    EXPECT_FALSE(removed);
    EXPECT_EQ(read_file(dir / "tree" / "mnt" / "kept"), "kept");
    EXPECT_FALSE(exists_nofollow(dir / "tree" / "f"));
    ::umount2((dir / "tree" / "mnt").c_str(), MNT_DETACH);
}

// ---- trash ----

class Trash : public ::testing::Test {
protected:
    // Creates the Trash and the source folder; the paths come from members declared after dir,
    // which member order initialises first.
    void SetUp() override
    {
        fs::create_directories(home / ".Trash");
        fs::create_directories(src);
    }

    // A fixed time text, counting how often a candidate asked for one.
    TimeTextSource fixed_time()
    {
        // Captures this so every call is counted in time_calls, letting tests check how many
        // candidates needed a time.
        return [this]() -> ErrorOr<std::string> {
            ++time_calls;
            return std::string("3.30.32 PM");
        };
    }

    TempDir dir;
    fs::path home = dir / "home";
    fs::path trash = home / ".Trash";
    fs::path src = dir / "src";
    int time_calls = 0;
};

// One naming case: the source name, whether it is a folder, the names already in the Trash, the
// expected final name and the expected number of time requests.
struct NamingCase {
    std::string source;
    bool folder;
    std::vector<std::string> taken;
    std::string expected;
    int time_calls;
};

TEST_F(Trash, CandidateNamingSequence)
{
    // The time is asked for only once the plain name is taken, once for each timed candidate
    // tried. The suffix goes before the last dot, so "report.final.pdf" keeps "report.final". A
    // leading dot is not an extension, while a trailing dot stays after the time. With two names
    // taken, the second timed candidate adds " 1": "report 3.30.32 PM 1.pdf".
    std::vector<NamingCase> cases {
        { "report.pdf", false, {}, "report.pdf", 0 },
        { "report.pdf", false, { "report.pdf" }, "report 3.30.32 PM.pdf", 1 },
        { "report.pdf", false, { "report.pdf", "report 3.30.32 PM.pdf" }, "report 3.30.32 PM 1.pdf", 2 },
        { "report.pdf", false, { "report.pdf", "report 3.30.32 PM.pdf", "report 3.30.32 PM 1.pdf" },
            "report 3.30.32 PM 2.pdf", 3 },
        { "report.final.pdf", false, { "report.final.pdf" }, "report.final 3.30.32 PM.pdf", 1 },
        { "Tool.app", true, { "Tool.app" }, "Tool 3.30.32 PM.app", 1 },
        { "notes", false, { "notes" }, "notes 3.30.32 PM", 1 },
        { "notes", false, { "notes", "notes 3.30.32 PM" }, "notes 3.30.32 PM 1", 2 },
        { ".profile", false, { ".profile" }, ".profile 3.30.32 PM", 1 },
        { "draft.", false, { "draft." }, "draft 3.30.32 PM.", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.expected);
        // The Trash is rebuilt for every case so names taken in earlier cases do not leak forward.
        fs::remove_all(trash);
        fs::create_directories(trash);
        for (auto const& name : c.taken)
            write_file(trash / name, "taken " + name);
        if (c.folder) {
            fs::create_directories(src / c.source);
            write_file(src / c.source / "inside", "payload");
        } else {
            write_file(src / c.source, "payload");
        }
        time_calls = 0;

        // Returns the name the item received inside the Trash, which the case compares with
        // expected.
        auto moved = move_to_trash_in_home((src / c.source).string(), home.string(), ::geteuid(), fixed_time());
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(*moved, c.expected);
        EXPECT_EQ(time_calls, c.time_calls);
        EXPECT_FALSE(exists_nofollow(src / c.source));
        EXPECT_EQ(read_file(c.folder ? trash / c.expected / "inside" : trash / c.expected), "payload");
        // Every name already present must still hold its own content, so no candidate overwrote an
        // existing entry.
        for (auto const& name : c.taken)
            EXPECT_EQ(read_file(trash / name), "taken " + name);
    }
}

TEST_F(Trash, ADanglingLinkTakesItsName)
{
    // A dangling link still occupies its name, so the existence check must not follow links.
    fs::create_symlink(dir / "nowhere", trash / "report.pdf");
    write_file(src / "report.pdf", "payload");
    auto moved = move_to_trash_in_home((src / "report.pdf").string(), home.string(), ::geteuid(), fixed_time());
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, "report 3.30.32 PM.pdf");
    EXPECT_TRUE(fs::is_symlink(trash / "report.pdf"));
    // The move must not create anything at the dangling link's target.
    EXPECT_FALSE(exists_nofollow(dir / "nowhere"));
}

TEST_F(Trash, ALinkAsSourceIsMovedItself)
{
    write_file(dir / "target", "t");
    fs::create_symlink(dir / "target", src / "link");
    auto moved = move_to_trash_in_home((src / "link").string(), home.string(), ::geteuid(), fixed_time());
    ASSERT_TRUE(moved);
    // The link is moved as a link; its target stays where it was, unchanged.
    EXPECT_TRUE(fs::is_symlink(trash / "link"));
    EXPECT_EQ(read_file(dir / "target"), "t");
}

TEST_F(Trash, ATrashThatIsALinkReceivesNothing)
{
    fs::remove(trash);
    fs::create_directories(dir / "elsewhere");
    // A Trash that is itself a link is refused with ENOTDIR and nothing lands in its target.
    fs::create_directory_symlink(dir / "elsewhere", trash);
    write_file(src / "report.pdf", "payload");

    auto moved = move_to_trash_in_home((src / "report.pdf").string(), home.string(), ::geteuid(), fixed_time());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, ENOTDIR);
    EXPECT_EQ(read_file(src / "report.pdf"), "payload");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(Trash, AMissingTrashIsNotMade)
{
    // With no Trash, the move fails with ENOENT and does not create one.
    fs::remove(trash);
    write_file(src / "report.pdf", "payload");

    auto moved = move_to_trash_in_home((src / "report.pdf").string(), home.string(), ::geteuid(), fixed_time());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, ENOENT);
    EXPECT_EQ(read_file(src / "report.pdf"), "payload");
    EXPECT_FALSE(exists_nofollow(trash));
}

TEST_F(Trash, ATrashOfAnotherOwnerReceivesNothingButRootsDoes)
{
    if (!is_root())
        GTEST_SKIP() << "giving the Trash another owner needs root";
    write_file(src / "report.pdf", "payload");
    // Gives the Trash an owner other than the caller id used next, so that the ownership check
    // refuses with EPERM.
    ASSERT_EQ(::chown(trash.c_str(), 4242, 4242), 0);
    auto refused = move_to_trash_in_home((src / "report.pdf").string(), home.string(), 4243, fixed_time());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EPERM);
    EXPECT_EQ(read_file(src / "report.pdf"), "payload");

    auto own = move_to_trash_in_home((src / "report.pdf").string(), home.string(), 4242, fixed_time());
    ASSERT_TRUE(own);
    // A root-owned Trash is accepted for a caller that is not its owner.
    ASSERT_EQ(::chown(trash.c_str(), 0, 0), 0);
    write_file(src / "second", "payload");
    auto roots = move_to_trash_in_home((src / "second").string(), home.string(), 4243, fixed_time());
    ASSERT_TRUE(roots);
    EXPECT_EQ(read_file(trash / "second"), "payload");
}

TEST_F(Trash, NothingMovesAcrossFileSystems)
{
    struct stat here {}, shm {};
    // Compares device ids to make sure /dev/shm really is a different file system from the
    // temporary folder.
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char pattern[] = "/dev/shm/quillmoor-trash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path other = pattern;
    write_file(other / "report.pdf", "payload");

    // The move must fail with EXDEV rather than copy; the source is left intact and the Trash
    // stays empty.
    auto moved = move_to_trash_in_home((other / "report.pdf").string(), home.string(), ::geteuid(), fixed_time());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, EXDEV);
    EXPECT_EQ(read_file(other / "report.pdf"), "payload");
    EXPECT_TRUE(fs::is_empty(trash));
    fs::remove_all(other);
}

TEST(TrashTimeText, IsTheLocalizedMediumTimeWithoutColons)
{
    auto text = trash_time_text();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->empty());
    // Colons are ruled out of the text, and at least two dots stand between the time fields.
    EXPECT_EQ(text->find(':'), std::string::npos) << *text;
    // Hours, minutes and seconds, whatever the locale puts around them.
    EXPECT_GE(std::count(text->begin(), text->end(), '.'), 2) << *text;
}

TEST(TrashPathList, FewerThanTwoStringsOrAnUnknownUserMoveNothing)
{
    TempDir dir;
    write_file(dir / "f", "f");
    // The first string is taken as the user name, so fewer than two strings leave nothing to move.
    EXPECT_EQ(trash_path_list(List {}), 0);
    EXPECT_EQ(trash_path_list(List { "root" }), 0);
    EXPECT_EQ(trash_path_list(List { "quillmoor-no-such-user", (dir / "f").string() }), 0);
    // Both an unknown name and an empty name fail without touching the file.
    EXPECT_FALSE(move_to_user_trash((dir / "f").string(), "quillmoor-no-such-user"));
    EXPECT_FALSE(move_to_user_trash((dir / "f").string(), ""));
    EXPECT_EQ(read_file(dir / "f"), "f");
}

// The one test of the account lookup: the current user's real home, where the test puts
// a folder of its own and, when there is none, a Trash that it takes away again.
TEST(TrashPathList, MovesIntoTheCurrentUsersTrash)
{
    // Uses the real account entry, so the test skips when the home cannot be written.
    struct passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !pw->pw_dir || ::access(pw->pw_dir, W_OK) != 0)
        GTEST_SKIP() << "the current user has no writable home";
    fs::path home = pw->pw_dir;
    std::string user = pw->pw_name;
    auto trash = home / ".Trash";
    bool made_trash = false;
    // A Trash created here is removed at the end, so the user's home is left as it was found.
    if (!exists_nofollow(trash)) {
        fs::create_directory(trash);
        made_trash = true;
    }
    struct stat st {};
    // Matches the ownership rule tested above: a Trash owned by the caller or by root, and not a
    // link.
    if (::lstat(trash.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0))
        GTEST_SKIP() << trash << " is not a Trash folder this test may use";

    // Beside the Trash, so that the move stays on one file system.
    std::string pattern = (home / ".quillmoor-trash-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path work = pattern;
    auto name = work.filename().string() + ".txt";
    write_file(work / name, "payload");

    // The empty string between the user and the path is skipped, and the call still returns 0.
    EXPECT_EQ(trash_path_list(List { user, "", (work / name).string() }), 0);
    EXPECT_FALSE(exists_nofollow(work / name));
    EXPECT_EQ(read_file(trash / name), "payload");

    fs::remove(trash / name);
    fs::remove_all(work);
    if (made_trash)
        fs::remove(trash);
}

TEST(TrashPathList, AUserNameThatIsNotUtf8MovesNothing)
{
    TempDir dir;
    write_file(dir / "f", "f");
    // A user name that is not UTF-8 ends the call before any lookup, so the file stays.
    EXPECT_EQ(trash_path_list(List { "ro\xffot", (dir / "f").string() }), 0);
    EXPECT_EQ(read_file(dir / "f"), "f");
}

// ---- truncation ----

TEST(TruncatePathList, CutsRegularFilesKeepingOwnerModeAndLinks)
{
    TempDir dir;
    write_file(dir / "log", "some log text");
    ::chmod((dir / "log").c_str(), 0640);
    // A hard link shares the inode, so emptying the file in place shows through both names.
    ASSERT_EQ(::link((dir / "log").c_str(), (dir / "hardlink").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "log").c_str(), &before), 0);

    // The empty first string is skipped; the file keeps its inode, mode, owner and link count, so
    // it was cut in place, not replaced.
    EXPECT_EQ(truncate_path_list(List { "", (dir / "log").string() }), 0);
    struct stat after {};
    ASSERT_EQ(::stat((dir / "log").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(read_file(dir / "hardlink"), "");
}

TEST(TruncatePathList, SkipsLinksFoldersPipesMissingAndUndecodableNames)
{
    TempDir dir;
    write_file(dir / "system-file", "precious");
    // A link named like a log must not pass its truncation on to its target.
    fs::create_symlink(dir / "system-file", dir / "log-swapped-for-link");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    write_file(dir / "bad\xff", "kept");
    write_file(dir / "plain", "cut");

    // A pipe would block an open for writing without a reader; the call returns.
    List list { (dir / "log-swapped-for-link").string(), (dir / "folder").string(), (dir / "pipe").string(),
        (dir / "missing").string(), (dir / "bad\xff").string(), (dir / "plain").string() };
    EXPECT_EQ(truncate_path_list(list), 0);
    EXPECT_EQ(read_file(dir / "system-file"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / "log-swapped-for-link"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(read_file(dir / "bad\xff"), "kept");
    EXPECT_EQ(fs::file_size(dir / "plain"), 0u);
}

// ---- thinning ----

class Thin : public ::testing::Test {
protected:
    // Every test places its fake or real lipo in tools before making tools the lookup place.
    void SetUp() override { fs::create_directories(tools); }
    TempDir dir;
    fs::path tools = dir / "tools";
};

TEST_F(Thin, CommandLineCarriesThePathTwiceAsOneWord)
{
    test::FakeTool lipo(tools, "lipo");
    test::ScopedToolPath path(tools);
    // Quotes, semicolons, command substitution, backticks, a backslash and a glob would all be
    // interpreted if a shell ever saw the path.
    std::string weird = (dir / "it's a \"fat\" file; $(touch x) `y` \\ *.o").string();

    // Selector 1 maps to x86_64 and 2 to arm64, as the recorded calls show. The empty string is
    // not skipped here and is passed on as an empty argument.
    EXPECT_EQ(thin_path_list(List { weird, "" }, 1), 0);
    EXPECT_EQ(thin_path_list(List { weird }, 2), 0);
    using Args = std::vector<std::string>;
    EXPECT_EQ(lipo.calls(), (std::vector<Args> { Args { weird, "-thin", "x86_64", "-output", weird },
                                Args { "", "-thin", "x86_64", "-output", "" },
                                Args { weird, "-thin", "arm64", "-output", weird } }));
    // No file named x in the working folder shows the $(touch x) part was never run by a shell.
    EXPECT_FALSE(exists_nofollow(fs::current_path() / "x"));
}

TEST_F(Thin, OtherSelectorsAndUndecodablePathsRunNothing)
{
    test::FakeTool lipo(tools, "lipo");
    test::ScopedToolPath path(tools);
    // Any selector other than 1 or 2 runs nothing, and the call still returns 0.
    for (int32_t arch : { 0, 3, -1, 0x01000007 })
        EXPECT_EQ(thin_path_list(List { (dir / "f").string() }, arch), 0) << arch;
    EXPECT_EQ(thin_path_list(List { "bad\xff" }, 1), 0);
    EXPECT_TRUE(lipo.calls().empty());

    // A string that failed decoding reports failure, while an unknown selector on a decoded path
    // reports success without running the tool.
    EXPECT_FALSE(lipo_thin_file(std::nullopt, 1));
    EXPECT_TRUE(lipo_thin_file(std::string("f"), 3));
    EXPECT_TRUE(lipo.calls().empty());
}

TEST_F(Thin, RealLipoKeepsTheSelectedSliceOfAPathWithSpacesAndQuotes)
{
    if (!fs::exists("/usr/lib/llvm-14/bin/llvm-lipo") || !fs::exists("/usr/bin/clang-14"))
        GTEST_SKIP() << "needs clang-14 and llvm-lipo (LLVM 14)";
    // The real tool is placed under the name the code looks up, so only the tool differs from the
    // fake-tool tests.
    fs::create_symlink("/usr/lib/llvm-14/bin/llvm-lipo", tools / "lipo");
    write_file(dir / "tiny.c", "int tiny(int x) { return x * 3 + 1; }\n");
    struct Slice {
        int32_t selector;
        const char* target;
        fs::path object;
    };
    std::vector<Slice> slices { { 1, "x86_64-apple-macos11", dir / "x86_64.o" },
        { 2, "arm64-apple-macos11", dir / "arm64.o" } };
    for (auto const& s : slices) {
        auto built = test::run_program(
            { "/usr/bin/clang-14", "-target", s.target, "-c", (dir / "tiny.c").string(), "-o", s.object.string() });
        ASSERT_EQ(built.exit_code, 0) << built.err;
    }
    // The fat file is rebuilt on each pass because thinning overwrites it in place.
    for (auto const& s : slices) {
        auto fat = dir / "it's a \"universal\" file.o";
        auto made = test::run_program({ "/usr/lib/llvm-14/bin/llvm-lipo", "-create", slices[0].object.string(),
            slices[1].object.string(), "-output", fat.string() });
        ASSERT_EQ(made.exit_code, 0) << made.err;
        // The fat file must differ from the slice beforehand, or the equality check after thinning
        // would prove nothing.
        ASSERT_NE(read_file(fat), read_file(s.object));

        test::ScopedToolPath path(tools);
        EXPECT_EQ(thin_path_list(List { fat.string() }, s.selector), 0);
        EXPECT_EQ(read_file(fat), read_file(s.object)) << s.target;
    }
}

}
}
