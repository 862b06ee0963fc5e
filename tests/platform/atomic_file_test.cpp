/*
 * Checks AtomicFile: a file is written under a temporary identity and appears under its name only
 * at commit. create and commit replace an existing name, and on the way remove the temporaries
 * that writers of the same name left when they died; a writer holds an flock from creation, and a
 * temporary whose lock can still be held by someone stays. The cases show which names count as
 * such temporaries: a hidden name of the file followed by a fixed word and eight lowercase letters
 * or digits, and only for regular files. create_new and commit_new never take a name that already
 * exists, links included.
 */
#include "platform/atomic_file.h"

#include "platform/system.h"
#include "support/temp_dir.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <sys/file.h>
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

// On failure the test is marked and an empty UniqueFd is returned, so the caller can go on.
UniqueFd open_folder(const fs::path& folder)
{
    auto fd = sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(fd.has_value());
    return fd ? std::move(*fd) : UniqueFd {};
}

// Fails the test if the text is not written in full.
void write_text(int fd, const std::string& text)
{
    ASSERT_TRUE(sys::write_all(fd, std::as_bytes(std::span(text.data(), text.size()))).has_value());
}

// A second open file description of the file behind `fd`: a lock taken on it conflicts
// with a lock held through `fd`.
UniqueFd reopen(int fd)
{
    // Opening through /proc/self/fd gives a new open file description even for a file with no
    // name.
    auto proc = "/proc/self/fd/" + std::to_string(fd);
    auto other = sys::open_at(AT_FDCWD, proc.c_str(), O_RDONLY);
    EXPECT_TRUE(other.has_value());
    return other ? std::move(*other) : UniqueFd {};
}

struct StaleCase {
    const char* name;
    std::function<void(const fs::path& folder)> make;  // makes "victim" entries in the folder
    // Whether the next write is expected to remove those entries.
    bool removed;
};

// Prints the case name in test output in place of the raw bytes of the struct.
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleTemporaries : public testing::TestWithParam<StaleCase> { };

// What a writer killed during its commit leaves is removed by the next write of the same
// file, and nothing else is.
TEST_P(StaleTemporaries, NextWriteOfTheSameFileRemovesOnlyDeadWritersTemporaries)
{
    auto const& c = GetParam();
    TempDir dir;
    write_file(dir / "f", "old");
    write_file(dir / "outside", "outside");
    c.make(dir.path());
    // Taken after the entries are made, so expected and actual results are drawn from the same
    // listing.
    auto before = folder_names(dir.path());

    auto folder = open_folder(dir.path());
    {
        auto file = AtomicFile::create(folder.get(), "f");
        ASSERT_TRUE(file.has_value()) << file.error().message();
        write_text(file->fd(), "new");
        // The commit of a write to "f" is where the dead writer's temporaries must go.
        ASSERT_TRUE(file->commit(0644, ::geteuid(), ::getegid()).has_value());
    }
    EXPECT_EQ(read_file(dir / "f"), "new");
    EXPECT_EQ(read_file(dir / "outside"), "outside");
    auto after = folder_names(dir.path());
    if (c.removed) {
        std::vector<std::string> expected;
        // Expected listing: every name but those with the temporaries' word in them.
        std::copy_if(before.begin(), before.end(), std::back_inserter(expected),
            [](const std::string& n) { return n.find("quillmoor") == std::string::npos; });
        EXPECT_EQ(after, expected);
    } else {
        EXPECT_EQ(after, before);
    }
}

// A name of the temporary form for "f", with an eight-character tail.
const std::string kStale = ".f.quillmoor-k1lled00";

INSTANTIATE_TEST_SUITE_P(AtomicFile, StaleTemporaries,
    testing::Values(
        StaleCase { "temporary of the file", [](const fs::path& d) { write_file(d / kStale, "new"); }, true },
        StaleCase { "two temporaries of the file",
            [](const fs::path& d) {
                write_file(d / kStale, "new");
                write_file(d / ".f.quillmoor-0000zzzz", "");
            },
            true },
        StaleCase { "seven letters", [](const fs::path& d) { write_file(d / ".f.quillmoor-k1lled0", "x"); }, false },
        StaleCase { "capital letters", [](const fs::path& d) { write_file(d / ".f.quillmoor-K1LLED00", "x"); }, false },
        StaleCase { "another file's", [](const fs::path& d) { write_file(d / ".g.quillmoor-k1lled00", "x"); }, false },
        StaleCase { "not hidden", [](const fs::path& d) { write_file(d / "f.quillmoor-k1lled00", "x"); }, false },
        StaleCase { "a folder", [](const fs::path& d) { fs::create_directory(d / kStale); }, false },
        StaleCase { "a symbolic link", [](const fs::path& d) { fs::create_symlink(d / "outside", d / kStale); },
            false },
        StaleCase { "a pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / kStale).c_str(), 0600), 0); }, false }),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes '_'.
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
            '_');
        return name;
    });

TEST(AtomicFile, TemporaryOfALiveWriterStaysUntilItsWriterIsGone)
{
    TempDir dir;
    write_file(dir / "f", "old");
    auto folder = open_folder(dir.path());

    // In an optional so the writer can be destroyed at a chosen moment, standing in for its death.
    std::optional<AtomicFile> live;
    {
        auto created = AtomicFile::create(folder.get(), "f");
        ASSERT_TRUE(created.has_value());
        live.emplace(std::move(*created));
    }
    // The writer holds its lock from the start, before its file has any name.
    auto other = reopen(live->fd());
    // The writer's lock is already held, so a non-blocking exclusive lock through another
    // description fails with EWOULDBLOCK.
    auto locked = sys::flock(other.get(), LOCK_EX | LOCK_NB);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code, EWOULDBLOCK);
    // Drops the second description before going on.
    other = UniqueFd {};

    // The writer's file under a temporary name, as it is for a moment during its commit.
    auto proc = "/proc/self/fd/" + std::to_string(live->fd());
    // Gives the writer's open file a temporary name in the folder, following the /proc link to the
    // file itself.
    ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), folder.get(), kStale.c_str(), AT_SYMLINK_FOLLOW), 0);

    {
        auto second = AtomicFile::create(folder.get(), "f");
        ASSERT_TRUE(second.has_value());
        write_text(second->fd(), "second");
        ASSERT_TRUE(second->commit(0644, ::geteuid(), ::getegid()).has_value());
    }
    // The live writer still holds its lock, so its temporary is left in place.
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string> { kStale, "f" }));

    // The writer dies without finishing: its lock goes with it, and the next write of
    // the file removes what it left.
    live.reset();
    {
        // The lock went with the writer, so this commit removes the temporary.
        auto third = AtomicFile::create(folder.get(), "f");
        ASSERT_TRUE(third.has_value());
        write_text(third->fd(), "third");
        ASSERT_TRUE(third->commit(0644, ::geteuid(), ::getegid()).has_value());
    }
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string> { "f" });
    EXPECT_EQ(read_file(dir / "f"), "third");
}

TEST(AtomicFile, NewFileAppearsOnlyWhole)
{
    TempDir dir;
    auto folder = open_folder(dir.path());
    {
        // Creating gives no name at all until the commit.
        auto file = AtomicFile::create_new(folder.get(), "n");
        ASSERT_TRUE(file.has_value());
        write_text(file->fd(), "part");
        // Half written, the file is still not in the folder.
        EXPECT_TRUE(folder_names(dir.path()).empty());
        write_text(file->fd(), " and the rest");
        ASSERT_TRUE(file->commit_new().has_value());
    }
    EXPECT_EQ(read_file(dir / "n"), "part and the rest");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string> { "n" });

    // Given up before its commit: nothing stays.
    {
        auto file = AtomicFile::create_new(folder.get(), "gone");
        ASSERT_TRUE(file.has_value());
        write_text(file->fd(), "never seen");
    }
    // Destroyed without commit_new: no trace in the folder.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string> { "n" });
}

TEST(AtomicFile, NewFileNeverReplacesAName)
{
    TempDir dir;
    auto folder = open_folder(dir.path());
    write_file(dir / "taken", "mine");
    // An existing name is refused at creation, with EEXIST.
    auto early = AtomicFile::create_new(folder.get(), "taken");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().code, EEXIST);

    fs::create_symlink(dir / "nowhere", dir / "link");
    // A dangling link counts as a taken name too.
    auto dangling = AtomicFile::create_new(folder.get(), "link");
    ASSERT_FALSE(dangling.has_value());
    EXPECT_EQ(dangling.error().code, EEXIST);

    // The name is taken while the new file is written.
    auto late = AtomicFile::create_new(folder.get(), "later");
    ASSERT_TRUE(late.has_value());
    write_text(late->fd(), "new");
    write_file(dir / "later", "theirs");
    // The commit checks the name again and fails with EEXIST, instead of replacing what another
    // writer put there.
    auto committed = late->commit_new();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().code, EEXIST);
    EXPECT_EQ(read_file(dir / "later"), "theirs");
    EXPECT_EQ(read_file(dir / "taken"), "mine");
}

}
}
