/*
 * Tests FileSize's path and text helpers: parent-path checks, the guessed user home path,
 * truncation with an ellipsis, version and build-version extraction, version comparison and the
 * search for an enclosing package folder. Most tests run a table of C strings through u and
 * text_or_absent, where a null pointer stands for an absent argument or result. The home-path
 * tests derive their expected value from the user database with an independent byte-level split.
 * The package tests build a folder tree in a fresh TempDir for each test.
 */
#include "support/temp_dir.h"
#include "unicode_print.h"
#include "util/file_size.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using quillmoor::FileSize;
using quillmoor::test::TempDir;
using quillmoor::test::text_or_absent;
using quillmoor::test::u;

namespace {

// receiver is the candidate parent and path the candidate child; expected tells whether receiver
// counts as a parent of path.
struct ParentCase {
    const char* receiver;
    const char* path; // nullptr: absent
    bool expected;
};

TEST(FileSizePaths, IsParentPath)
{
    // The table fixes the rules. Matching is by whole components, so /Users/al is no parent of
    // /Users/alice, and a path is never its own parent. Repeated or trailing slashes in the
    // receiver do not matter, but a trailing slash on the child alone makes /Users/alice/ no child
    // of /Users/alice. /a and a never match across absolute and relative forms, and case matters.
    // An empty receiver is a parent of any non-empty path except /.
    const std::vector<ParentCase> cases {
        { "/Users", "/Users/alice/Documents", true },
        { "/Users/", "/Users/alice", true },
        { "/Users/alice", "/Users/alice/", false },
        { "/Users/alice", "/Users/alice", false },
        { "/Users/al", "/Users/alice", false },
        { "/", "/tmp", true },
        { "//", "/tmp", true },
        { "/", "/", false },
        { "a/b", "a/b/c", true },
        { "a//b", "a/b/c", true },
        { "/a", "a/b", false },
        { "a", "/a/b", false },
        { "/A", "/a/b", false },
        { "/Users/alice/Documents", "/Users", false },
        { "", "/tmp", true },
        { "", "a", true },
        { "", "", false },
        { "", "/", false },
        { "/Users", nullptr, false },
        { "", nullptr, false },
        // Composed and decomposed forms differ code unit by code unit.
        { "/caf\xC3\xA9", "/cafe\xCC\x81/x", false },
        { "/caf\xC3\xA9", "/caf\xC3\xA9/x", true },
    };
    // A null path column becomes an absent argument, and the failure message prints (absent) for
    // it.
    for (auto const& c : cases)
        EXPECT_EQ(FileSize::ac_isParentPath(u(c.receiver), text_or_absent(c.path)), c.expected)
            << c.receiver << " / " << (c.path ? c.path : "(absent)");
}

// home is a home folder as the user database would store it, login is the login name, and expected
// is the guessed path.
struct HomeCase {
    const char* home;
    const char* login;
    const char* expected;
};

TEST(FileSizePaths, UserHomePathGuess)
{
    // The guess is /Users/ followed by the third slash-separated piece of home when one exists,
    // else the login. /Volumes/Data/alice splits into empty, Volumes, Data, alice and yields
    // /Users/Data. /root and home/alice have only two pieces and fall back to the login, while
    // //alice yields alice.
    const std::vector<HomeCase> cases {
        { "/Users/alice", "alice", "/Users/alice" },
        { "/Users/alice", "bob", "/Users/alice" },
        { "/var/root", "root", "/Users/root" },
        { "/Volumes/Data/alice", "alice", "/Users/Data" },
        { "/home/alice/", "x", "/Users/alice" },
        { "/root", "root", "/Users/root" },
        { "/", "nobody", "/Users/nobody" },
        { "", "nobody", "/Users/nobody" },
        { "home/alice", "alice2", "/Users/alice2" },
        { "//alice", "x", "/Users/alice" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(quillmoor::user_home_path_guess(u(c.home), u(c.login)), u(c.expected)) << c.home;
}

// The guess from the user database entry, computed independently on bytes.
std::string expected_home_path_for(uid_t uid)
{
    // When the uid has no user database entry, the expected value falls back to /Users/ followed
    // by the numeric uid.
    passwd* entry = getpwuid(uid);
    if (entry == nullptr)
        return "/Users/" + std::to_string(uid);
    std::string home = entry->pw_dir;
    std::vector<std::string> pieces;
    size_t start = 0;
    // Splitting keeps empty pieces, so a leading slash makes pieces[0] empty; /var/root gives
    // empty, var, root, and pieces[2] is root.
    for (size_t slash; (slash = home.find('/', start)) != std::string::npos; start = slash + 1)
        pieces.push_back(home.substr(start, slash - start));
    pieces.push_back(home.substr(start));
    // Pieces after the third are ignored; with two or fewer pieces the login name from the entry
    // is used instead.
    return "/Users/" + (pieces.size() > 2 ? pieces[2] : std::string(entry->pw_name));
}

TEST(FileSizePaths, UserHomePathOfCurrentUser)
{
    std::string expected = expected_home_path_for(geteuid());
    EXPECT_EQ(FileSize::ac_getUserHomePath(), u(expected.c_str()));
    // As root with home /root, the split yields only two pieces, so the login root is used; this
    // pins that concrete text besides the derived one.
    if (geteuid() == 0 && getpwuid(0) != nullptr && std::string(getpwuid(0)->pw_dir) == "/root") {
        EXPECT_EQ(FileSize::ac_getUserHomePath(), u"/Users/root");
    }
}

TEST(FileSizePaths, UserHomePathOfAnotherUser)
{
    // Switching a child to another uid with setresuid needs privilege, so the test skips when not
    // running as root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child process as another user";
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user named nobody";
    uid_t const uid = nobody->pw_uid;
    std::string expected = expected_home_path_for(uid);
    // The answer comes back through a pipe because only the forked child changes identity; the
    // parent stays root and collects the bytes.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // setresuid sets the real, effective and saved uid together, so ac_getUserHomePath sees
        // nobody. The child ends with _exit: status 2 means the switch failed and 3 a short write,
        // and either fails the exit-status assertion in the parent.
        if (setresuid(uid, uid, uid) != 0)
            _exit(2);
        std::string result;
        FileSize::ac_getUserHomePath().toUTF8String(result);
        ssize_t written = write(fds[1], result.data(), result.size());
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 3);
    }
    // The parent must close its copy of the write end; otherwise read would never return 0 after
    // the child exits and the loop would block.
    close(fds[1]);
    std::string received;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child's output is trusted only after it exited normally with status 0.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(received, expected);
    // Beyond matching the derived guess, the result must be exactly /Users/nobody, which holds
    // only when the split of nobody's home yields nobody or falls back to the login.
    EXPECT_EQ(received, "/Users/nobody");
}

// mode chooses where the ellipsis goes. length is the result length in UTF-16 code units and is
// signed so that negative and extreme values can be tested.
struct TruncateCase {
    const char* receiver;
    int32_t mode;
    int64_t length;
    const char* expected;
};

TEST(FileSizeText, TruncatesString)
{
    constexpr int64_t huge = std::numeric_limits<int64_t>::max();
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    // Mode 0 keeps the end, mode 1 keeps the start, and mode 2 or any other value (9, -1) splits
    // around the middle with the odd unit on the right: length 8 gives ab...hij. Below length 4
    // the dots shrink to length minus 1 with one unit kept, and length 1 keeps a single unit. A
    // length at least the text length returns the text unchanged, and zero or negative gives
    // empty.
    const std::vector<TruncateCase> cases {
        { "abcdefghij", 0, 7, "...ghij" },
        { "abcdefghij", 1, 7, "abcd..." },
        { "abcdefghij", 2, 7, "ab...ij" },
        { "abcdefghij", 9, 7, "ab...ij" },
        { "abcdefghij", -1, 7, "ab...ij" },
        { "abcdefghij", 2, 8, "ab...hij" },
        { "abcdefghij", 2, 5, "a...j" },
        { "abcdefghij", 2, 4, "...j" },
        { "abcdefghij", 0, 4, "...j" },
        { "abcdefghij", 1, 4, "a..." },
        { "abcdefghij", 1, 3, "a.." },
        { "abcdefghij", 0, 3, "..j" },
        { "abcdefghij", 2, 3, "..j" },
        { "abcdefghij", 1, 2, "a." },
        { "abcdefghij", 0, 2, ".j" },
        { "abcdefghij", 2, 2, ".j" },
        { "abcdefghij", 1, 1, "a" },
        { "abcdefghij", 0, 1, "j" },
        { "abcdefghij", 2, 1, "j" },
        { "abcdefghij", 0, 9, "...efghij" },
        { "abcdefghij", 0, 10, "abcdefghij" },
        { "abcdefghij", 1, 11, "abcdefghij" },
        { "abcdefghij", 2, huge, "abcdefghij" },
        { "abcdefghij", 0, 0, "" },
        { "abcdefghij", 1, -3, "" },
        { "abcdefghij", 2, lowest, "" },
        { "", 1, 5, "" },
        { "", 1, 0, "" },
        // Lengths count UTF-16 code units: é is one unit, the emoji two.
        { "caf\xC3\xA9s and more", 1, 7, "caf\xC3\xA9..." },
        { "\xF0\x9F\x98\x80xyz", 0, 5, "\xF0\x9F\x98\x80xyz" },
        { "\xF0\x9F\x98\x80xyz", 0, 4, "...z" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(FileSize::ac_truncatesString(u(c.receiver), c.mode, c.length), u(c.expected))
            << c.receiver << " mode " << c.mode << " length " << c.length;
}

TEST(FileSizeText, TruncationCutsInsideSurrogatePairs)
{
    // The emoji takes two code units, so a cut can fall between the halves of its surrogate pair.
    icu::UnicodeString receiver = u"a\U0001F600bcdef"; // 8 code units
    ASSERT_EQ(receiver.length(), 8);
    // Mode 1 at length 5 keeps two units plus three dots, so only the lead surrogate D83D
    // survives; the result still measures exactly 5 units.
    icu::UnicodeString kept_lead = FileSize::ac_truncatesString(receiver, 1, 5);
    EXPECT_EQ(kept_lead, icu::UnicodeString(u"a\xD83D..."));
    EXPECT_EQ(kept_lead.length(), 5);
    icu::UnicodeString trail_first = icu::UnicodeString(u"xyz\U0001F600");
    // Mode 0 at length 4 keeps one unit from the end, which is the trail surrogate of the emoji
    // alone.
    EXPECT_EQ(FileSize::ac_truncatesString(trail_first, 0, 4), icu::UnicodeString(u"...\xDE00"));
}

struct VersionCase {
    const char* receiver;
    const char* expected; // nullptr: absent
};

TEST(FileSizeText, VersionString)
{
    // The result is the first run of digits joined by single full stops. A doubled or trailing
    // full stop ends it, and a leading one is skipped. Leading zeros and digit runs too long for
    // any integer type are kept as text, and text without a digit gives an absent result.
    const std::vector<VersionCase> cases {
        { "Version 10.15.7 (Build 19H2)", "10.15.7" },
        { "beta2", "2" },
        { "1..2", "1" },
        { "1.2.", "1.2" },
        { ".5", "5" },
        { "v007.010", "007.010" },
        { "12345678901234567890.1", "12345678901234567890.1" },
        { "abc", nullptr },
        { "", nullptr },
        { "x.y", nullptr },
    };
    for (auto const& c : cases)
        EXPECT_EQ(FileSize::ac_versionString(u(c.receiver)), text_or_absent(c.expected)) << c.receiver;
}

TEST(FileSizeText, BuildVersionString)
{
    // The table fits a match from the first opening parenthesis to the last closing one on the
    // same line, whose content is then read like ac_versionString. For example, App (beta) 2.0
    // (77) spans beta) 2.0 (77 and yields 2.0, and Build 19H2 yields 19. No digit, no pair or an
    // empty pair gives absent.
    const std::vector<VersionCase> cases {
        { "1.2.3 (456)", "456" },
        { "Version 10.15.7 (Build 19H2)", "19" },
        { "App (beta) 2.0 (77)", "2.0" },
        { "(1.2.3)", "1.2.3" },
        { "x (a)b)", nullptr },
        { "x (a)7)", "7" },
        { "1.2.3", nullptr },
        { "()", nullptr },
        { "1.2 ()", nullptr },
        { ")1(", nullptr },
        { "(1", nullptr },
        // The full stop does not match a line end, so a pair split over two lines does
        // not count; the search goes on to a later opening parenthesis.
        { "a (1\n2)", nullptr },
        { "a (1\n(2))", "2" },
        { "", nullptr },
    };
    for (auto const& c : cases)
        EXPECT_EQ(FileSize::ac_buildVersionString(u(c.receiver)), text_or_absent(c.expected)) << c.receiver;
}

struct CompareCase {
    const char* a;
    const char* b; // nullptr: absent
    bool expected;
};

TEST(FileSizeText, CompareVersion)
{
    // Parts are compared numerically, and a part without digits counts as 0, as does a missing
    // one. A larger a gives true and a smaller one false. When all parts compare equal, the result
    // is true exactly when the two texts differ: 2.0 against 2 and 1.01 against 1.1 are true,
    // while 2.0 against 2.0 is false. An absent b always gives false.
    const std::vector<CompareCase> cases {
        { "1.10", "1.2", true },
        { "1.2", "1.10", false },
        { "2.0", "2.0", false },
        { "2.0", "2", true },
        { "2", "2.0", true },
        { "2", "2.0.1", false },
        { "2", "2.0.0.3", false },
        { "2", "2.0.0.0", true },
        { "1.01", "1.1", true },
        { "1.2", nullptr, false },
        { "", nullptr, false },
        { "3", "2.9.9", true },
        { "2.9.9", "3", false },
        { "1.2.3", "1.2.4", false },
        { "1.2.4", "1.2.3", true },
        { "10", "9", true },
        { "", "", false },
        { "", "0", true },
        { "0", "", true },
        { "1.a", "1.0", true },
        { "1.7b", "1.7", true },
        { "1.2", "1.2.-1", true },
        { "-1", "0", false },
        { " 5", "5", true },
        { "1..2", "1.0.2", true },
        { "1..2", "1.0.3", false },
        { "9223372036854775808", "9223372036854775807", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(FileSize::ac_compareVersion(u(c.a), text_or_absent(c.b)), c.expected)
            << c.a << " against " << (c.b ? c.b : "(absent)");
}

// Builds package folders with .app, .plugin and upper-case .KEXT extensions, a plugin nested in an
// app, plain folders, a regular file named like a package, a hidden .app folder and a symbolic
// link to a package.
class FindBundlePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::create_directories(m_tmp / "Applications/Editor.app/Contents/MacOS");
        quillmoor::test::write_file(m_tmp / "Applications/Editor.app/Contents/MacOS/Editor", "binary");
        fs::create_directories(m_tmp / "Applications/Editor.app/Contents/PlugIns/Spell.plugin/Contents");
        fs::create_directories(m_tmp / "Library/Extensions/DRIVER.KEXT/Contents");
        fs::create_directories(m_tmp / "Documents/Folder.d");
        quillmoor::test::write_file(m_tmp / "Documents/Notes.app", "a file, not a folder");
        fs::create_directories(m_tmp / "Documents/.app/inner");
        // Link.app points at the real Editor.app; the tests expect no package when the link itself
        // is the input.
        fs::create_directory_symlink(m_tmp / "Applications/Editor.app", m_tmp / "Documents/Link.app");
    }

    std::optional<icu::UnicodeString> find(const std::string& relative) const
    {
        // relative is appended as text, so it must begin with a slash; find and at share this
        // prefix so their results compare equal text for text.
        std::string path = m_tmp.path().string() + relative;
        return FileSize::ac_findBundlePath(u(path.c_str()));
    }

    std::optional<icu::UnicodeString> at(const std::string& relative) const
    {
        std::string path = m_tmp.path().string() + relative;
        return u(path.c_str());
    }

    TempDir m_tmp;
};

TEST_F(FindBundlePath, FindsTheNearestEnclosingPackage)
{
    // When the input is itself the package, it comes back unchanged, trailing slash included.
    // Otherwise the result ends at the package name, whatever slashes follow it.
    EXPECT_EQ(find("/Applications/Editor.app/Contents/MacOS/Editor"), at("/Applications/Editor.app"));
    EXPECT_EQ(find("/Applications/Editor.app/Contents"), at("/Applications/Editor.app"));
    EXPECT_EQ(find("/Applications/Editor.app"), at("/Applications/Editor.app"));
    EXPECT_EQ(find("/Applications/Editor.app/"), at("/Applications/Editor.app/"));
    EXPECT_EQ(find("/Applications/Editor.app//Contents//MacOS/"), at("/Applications/Editor.app"));
    // The nearest enclosing package wins: the plugin inside the app is returned, not the app.
    EXPECT_EQ(find("/Applications/Editor.app/Contents/PlugIns/Spell.plugin/Contents"),
        at("/Applications/Editor.app/Contents/PlugIns/Spell.plugin"));
    EXPECT_EQ(find("/Library/Extensions/DRIVER.KEXT/Contents"), at("/Library/Extensions/DRIVER.KEXT"));
    // A path that does not exist is simply no package; the walk goes on above it.
    EXPECT_EQ(find("/Applications/Editor.app/Contents/Missing/file"), at("/Applications/Editor.app"));
}

TEST_F(FindBundlePath, AbsentWithoutPackage)
{
    EXPECT_EQ(find("/Documents/Folder.d"), std::nullopt);
    EXPECT_EQ(find("/Applications"), std::nullopt);
    // A regular file with a package extension is not a package.
    EXPECT_EQ(find("/Documents/Notes.app"), std::nullopt);
    // A leading full stop marks a hidden name, not an extension.
    EXPECT_EQ(find("/Documents/.app/inner"), std::nullopt);
    // The final symbolic link is not followed.
    EXPECT_EQ(find("/Documents/Link.app"), std::nullopt);
    // The root, a doubled root, the empty text and an absolute path under a missing folder all
    // give absent.
    EXPECT_EQ(FileSize::ac_findBundlePath(u"/"), std::nullopt);
    EXPECT_EQ(FileSize::ac_findBundlePath(u"//"), std::nullopt);
    EXPECT_EQ(FileSize::ac_findBundlePath(u""), std::nullopt);
    EXPECT_EQ(FileSize::ac_findBundlePath(u"/nonexistent-quillmoor/a.app/b"), std::nullopt);
    // A relative path walks up to the empty text and stops there.
    EXPECT_EQ(FileSize::ac_findBundlePath(u"nonexistent-quillmoor/a/b"), std::nullopt);
}

TEST_F(FindBundlePath, RelativePathFromWorkingFolder)
{
    // The working folder is process-wide, so it is restored right after the call, before the
    // expectation, to keep later tests unaffected.
    std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(m_tmp / "Applications");
    auto found = FileSize::ac_findBundlePath(u"Editor.app/Contents/MacOS/Editor");
    std::filesystem::current_path(saved);
    // A relative input yields a relative result, resolved against the working folder set above.
    EXPECT_EQ(found, icu::UnicodeString(u"Editor.app"));
}

TEST_F(FindBundlePath, VeryDeepPathDoesNotExhaustTheStack)
{
    // The 20000 added /x components do not exist, so the walk has to climb about 40000 characters
    // back to Editor.app.
    std::string deep = m_tmp.path().string() + "/Applications/Editor.app";
    for (int i = 0; i < 20000; ++i)
        deep += "/x";
    EXPECT_EQ(FileSize::ac_findBundlePath(u(deep.c_str())), at("/Applications/Editor.app"));
}

}
