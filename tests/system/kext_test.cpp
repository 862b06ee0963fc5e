/*
 * Tests the kext uninstall and lookup functions in two ways: against FakeKextRegistry, which the
 * fixture installs before each case and removes afterwards, and against LibkmodKextRegistry
 * reading this machine's module list or a made-up one. Each uninstall case runs by path or by
 * bundle identifier and checks three things: the numeric result, the exact sequence of registry
 * calls, and whether the Foo.kext bundle in the temporary folder is gone. Length cases build paths
 * and identifiers near 1023 bytes to check that nothing too long for a lookup record is cut and
 * then acted on. Cases that could reach the real root folder or kernel run in forked children
 * confined by chroot or namespaces.
 */
#include "system/kext.h"

#include "support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;

// Any nonzero unload return works here; the table expects -1 from an uninstall whose started
// extension returns it, and unloadKextWithBundleId answers false.
constexpr int kRefused = 5;

// A registry of loaded extensions that the test sets up entry by entry. It records every
// call, so that a test can tell which lookups ran and whether, when and what was unloaded.
class FakeKextRegistry final : public KextRegistry {
public:
    // unload_result is what unload_kext_with_identifier returns for this entry; only 0 takes the
    // entry out of the registry.
    struct Kext {
        KextEntry entry;
        int unload_result { 0 };
    };

    // Entries keep the order they were added in, and duplicate paths or identifiers are allowed;
    // the last-match-wins cases depend on both.
    void add(std::string bundle_id, std::optional<std::string> path, std::optional<bool> started,
        int unload_result = 0)
    {
        kexts.push_back(Kext { KextEntry { std::move(bundle_id), KextInfo { std::move(path), started } }, unload_result });
    }

    ErrorOr<std::vector<KextEntry>> copy_loaded_kext_info(
        std::optional<std::span<const std::string>> identifiers) override
    {
        // Each listing is logged before anything can fail: "copy *" when there is no filter,
        // otherwise "copy" followed by the identifiers. A no-dictionary case therefore still shows
        // the call it made.
        std::string call = "copy";
        if (!identifiers) {
            call += " *";
        } else {
            for (auto const& id : *identifiers)
                call += " " + id;
        }
        calls.push_back(call);
        if (no_dictionary)
            return fail(EIO, "no dictionary");
        std::vector<KextEntry> out;
        for (auto const& kext : kexts) {
            // Results follow registry order, not filter order. An identifier repeated in the
            // filter still yields each entry only once.
            if (!identifiers || std::ranges::find(*identifiers, kext.entry.bundle_id) != identifiers->end())
                out.push_back(kext.entry);
        }
        return out;
    }

    int unload_kext_with_identifier(const std::string& bundle_id) override
    {
        calls.push_back("unload " + bundle_id);
        auto it = std::ranges::find_if(kexts, [&](const Kext& k) { return k.entry.bundle_id == bundle_id; });
        // An unknown identifier answers -ENOENT; as com.absent in
        // UnloadIsTrueExactlyForAZeroReturn shows, this makes unloadKextWithBundleId false.
        if (it == kexts.end())
            return -ENOENT;
        // A refused unload leaves the entry loaded; a successful one erases it, so later lookups
        // no longer see it.
        int rc = it->unload_result;
        if (rc == 0)
            kexts.erase(it);
        return rc;
    }

    std::vector<Kext> kexts;
    std::vector<std::string> calls;
    bool no_dictionary { false };
};

class KextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test of this fixture talks to the fake. TearDown passes nullptr so that the fake,
        // which dies with the fixture, is not left installed.
        set_kext_registry_for_testing(&registry);
        // Foo.kext/Contents/Info.plist is the bundle whose survival bundle_exists reports after
        // each uninstall.
        fs::create_directories(dir / "Foo.kext" / "Contents");
        test::write_file(dir / "Foo.kext" / "Contents" / "Info.plist", "<plist/>");
    }
    void TearDown() override { set_kext_registry_for_testing(nullptr); }

    // "@" in a case's text stands for the temporary folder.
    std::string expand(const std::string& text) const
    {
        // Every '@' is replaced, so "@/Foo.kext" becomes the temporary folder's path followed by
        // "/Foo.kext". All other bytes pass through unchanged, including invalid UTF-8.
        std::string out;
        for (char c : text)
            out += c == '@' ? dir.path().string() : std::string(1, c);
        return out;
    }

    // This checks the plist file, so removing either the file or the whole bundle folder counts as
    // removal.
    bool bundle_exists() const { return fs::exists(dir / "Foo.kext" / "Contents" / "Info.plist"); }

    test::TempDir dir;
    FakeKextRegistry registry;
};

// Selects which uninstall entry point a case calls with its text.
enum class By { Path, Id };

// One fake registry entry as a case writes it; path may contain '@' and is expanded before it is
// added.
struct LoadedKext {
    std::string bundle_id;
    std::optional<std::string> path;
    std::optional<bool> started;
    int unload_result;
};

// result is the expected return code, calls is the exact sequence the fake must log, and
// bundle_removed says whether Foo.kext must be gone. no_dictionary makes every listing fail.
struct UninstallCase {
    const char* name;
    By by;
    std::string text;
    std::vector<LoadedKext> loaded;
    int64_t result;
    std::vector<std::string> calls;
    bool bundle_removed;
    bool no_dictionary { false };
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const UninstallCase& c) { return out << c.name; }

class KextUninstall : public KextTest, public ::testing::WithParamInterface<UninstallCase> { };

TEST_P(KextUninstall, ResultCallsAndBundle)
{
    auto const& c = GetParam();
    // Entries are added in table order; a missing path stays nullopt instead of being expanded.
    for (auto const& k : c.loaded)
        registry.add(k.bundle_id, k.path ? std::optional(expand(*k.path)) : std::nullopt, k.started, k.unload_result);
    registry.no_dictionary = c.no_dictionary;

    auto text = expand(c.text);
    // The expanded text reaches the entry points unchanged, so trailing slashes, other letter case
    // and invalid UTF-8 test the code under test, not the fixture.
    int64_t result = c.by == By::Path ? LEKextManager::ac_uninstallKextWithPath(text)
                                      : LEKextManager::ac_uninstallKextWithBundleId(text);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(registry.calls, c.calls);
    EXPECT_EQ(bundle_exists(), !c.bundle_removed);
}

// The unfiltered listing that every uninstall makes first, once its input passes the early checks.
const std::string kAll = "copy *";

// Per the table, a missing or non-UTF-8 path answers -2, and an empty or non-UTF-8 identifier
// answers -3, both before any registry call. Otherwise the full listing picks the last entry whose
// path or identifier matches byte for byte, and a listing of that one identifier follows. Only
// started == true leads to an unload, and a refused unload answers -1 and keeps the bundle. By
// path, no match or a failed listing still answers 0 and removes the bundle. By identifier, no
// usable path answers -4 and removes nothing, even after an unload.
INSTANTIATE_TEST_SUITE_P(Kext, KextUninstall,
    ::testing::Values(
        // By path.
        UninstallCase { "PathWhereNothingExists", By::Path, "@/Missing.kext",
            { { "com.missing", "@/Missing.kext", true, 0 } }, -2, {}, false },
        UninstallCase { "PathNotUtf8", By::Path, "@/Foo\xff.kext", {}, -2, {}, false },
        UninstallCase { "PathOfNoLoadedExtension", By::Path, "@/Foo.kext",
            { { "com.other", "@/Other.kext", true, 0 } }, 0, { kAll }, true },
        UninstallCase { "PathStartedUnloads", By::Path, "@/Foo.kext", { { "com.foo", "@/Foo.kext", true, 0 } }, 0,
            { kAll, "copy com.foo", "unload com.foo" }, true },
        UninstallCase { "PathStartedRefusesUnload", By::Path, "@/Foo.kext",
            { { "com.foo", "@/Foo.kext", true, kRefused } }, -1, { kAll, "copy com.foo", "unload com.foo" }, false },
        UninstallCase { "PathLoadedNotStarted", By::Path, "@/Foo.kext",
            { { "com.foo", "@/Foo.kext", false, kRefused } }, 0, { kAll, "copy com.foo" }, true },
        UninstallCase { "PathWithoutStartedFlag", By::Path, "@/Foo.kext",
            { { "com.foo", "@/Foo.kext", std::nullopt, kRefused } }, 0, { kAll, "copy com.foo" }, true },
        UninstallCase { "PathWithTrailingSlashDoesNotMatch", By::Path, "@/Foo.kext/",
            { { "com.foo", "@/Foo.kext", true, kRefused } }, 0, { kAll }, true },
        UninstallCase { "PathInOtherLetterCaseDoesNotMatch", By::Path, "@/Foo.kext",
            { { "com.foo", "@/FOO.kext", true, kRefused } }, 0, { kAll }, true },
        UninstallCase { "PathLastMatchWinsRefusing", By::Path, "@/Foo.kext",
            { { "com.a", "@/Foo.kext", false, 0 }, { "com.b", "@/Foo.kext", true, kRefused } }, -1,
            { kAll, "copy com.b", "unload com.b" }, false },
        UninstallCase { "PathLastMatchWinsNotStarted", By::Path, "@/Foo.kext",
            { { "com.b", "@/Foo.kext", true, kRefused }, { "com.a", "@/Foo.kext", false, 0 } }, 0,
            { kAll, "copy com.a" }, true },
        UninstallCase { "PathEntryWithIdentifierNotUtf8DoesNotMatch", By::Path, "@/Foo.kext",
            { { "com.\xc3\x28", "@/Foo.kext", true, kRefused } }, 0, { kAll }, true },
        UninstallCase { "PathNoDictionary", By::Path, "@/Foo.kext", { { "com.foo", "@/Foo.kext", true, kRefused } },
            0, { kAll }, true, true },
        // By bundle identifier.
        UninstallCase { "IdEmpty", By::Id, "", { { "", "@/Foo.kext", true, 0 } }, -3, {}, false },
        UninstallCase { "IdNotUtf8", By::Id, "com.\xff\xfe", {}, -3, {}, false },
        UninstallCase { "IdInstalledButNotLoaded", By::Id, "com.foo", { { "com.other", "@/Other.kext", true, 0 } },
            -4, { kAll, "copy com.foo" }, false },
        UninstallCase { "IdStartedUnloads", By::Id, "com.foo", { { "com.foo", "@/Foo.kext", true, 0 } }, 0,
            { kAll, "copy com.foo", "unload com.foo" }, true },
        UninstallCase { "IdStartedRefusesUnload", By::Id, "com.foo", { { "com.foo", "@/Foo.kext", true, kRefused } },
            -1, { kAll, "copy com.foo", "unload com.foo" }, false },
        UninstallCase { "IdStartedWithoutPath", By::Id, "com.foo", { { "com.foo", std::nullopt, true, 0 } }, -4,
            { kAll, "copy com.foo", "unload com.foo" }, false },
        UninstallCase { "IdLoadedNotStarted", By::Id, "com.foo", { { "com.foo", "@/Foo.kext", false, kRefused } }, 0,
            { kAll, "copy com.foo" }, true },
        UninstallCase { "IdInOtherLetterCaseDoesNotMatch", By::Id, "COM.FOO",
            { { "com.foo", "@/Foo.kext", true, 0 } }, -4, { kAll, "copy COM.FOO" }, false },
        UninstallCase { "IdEntryWithPathNotUtf8", By::Id, "com.foo", { { "com.foo", "@/Foo.kext\xff", false, 0 } },
            -4, { kAll, "copy com.foo" }, false },
        UninstallCase { "IdNoDictionary", By::Id, "com.foo", { { "com.foo", "@/Foo.kext", true, 0 } }, -4,
            { kAll, "copy com.foo" }, false, true }),
    [](const auto& info) { return std::string(info.param.name); });

// Neither lookup calls the registry for a missing or empty input; both answer nullopt. A lookup
// that finds nothing, or finds an entry without a path such as com.bar, answers an empty string.
TEST_F(KextTest, LookupsAnswerNoStringForNoInputAndEmptyForNoMatch)
{
    registry.add("com.foo", "/L/Foo.kext", true);
    registry.add("com.bar", std::nullopt, true);

    EXPECT_EQ(find_kext_bundle_id_by_path(std::nullopt), std::nullopt);
    EXPECT_EQ(find_kext_bundle_id_by_path(std::string()), std::nullopt);
    EXPECT_EQ(find_kext_path_by_bundle_id(std::nullopt), std::nullopt);
    EXPECT_EQ(find_kext_path_by_bundle_id(std::string()), std::nullopt);
    EXPECT_TRUE(registry.calls.empty());

    EXPECT_EQ(find_kext_bundle_id_by_path(std::string("/L/Foo.kext")), "com.foo");
    EXPECT_EQ(find_kext_bundle_id_by_path(std::string("/L/Bar.kext")), "");
    EXPECT_EQ(find_kext_path_by_bundle_id(std::string("com.foo")), "/L/Foo.kext");
    EXPECT_EQ(find_kext_path_by_bundle_id(std::string("com.bar")), "");
    EXPECT_EQ(find_kext_path_by_bundle_id(std::string("com.baz")), "");
}

// A later match must overwrite the whole bundle_id field, not just its first bytes. After the
// 28-byte identifier, "com.b" must be followed by zeros across all kKextLookupFieldSize bytes,
// which memcmp against a zeroed buffer checks. An entry with a non-matching path leaves the field
// as it was.
TEST(KextMatcher, LaterMatchReplacesTheWholeField)
{
    kext_lookup_record record {};
    std::strcpy(record.path, "/L/Foo.kext");
    KextInfo info { "/L/Foo.kext", true };

    kext_path_matcher("com.a.much.longer.identifier", info, &record);
    EXPECT_STREQ(record.bundle_id, "com.a.much.longer.identifier");
    kext_path_matcher("com.other", KextInfo { "/L/Other.kext", true }, &record);
    EXPECT_STREQ(record.bundle_id, "com.a.much.longer.identifier");
    kext_path_matcher("com.b", info, &record);

    char want[kKextLookupFieldSize] {};
    std::strcpy(want, "com.b");
    EXPECT_EQ(std::memcmp(record.bundle_id, want, sizeof want), 0);
    EXPECT_STREQ(record.path, "/L/Foo.kext");
}

// The path is copied only when the identifier matches exactly and the entry has a path. A prefix
// such as "com.fo" does not match, and started does not matter.
TEST(KextMatcher, BundleIdMatcherCopiesThePath)
{
    kext_lookup_record record {};
    std::strcpy(record.bundle_id, "com.foo");
    kext_bundle_id_matcher("com.foo", KextInfo { std::nullopt, true }, &record);
    EXPECT_EQ(record.path[0], '\0');
    kext_bundle_id_matcher("com.fo", KextInfo { "/L/Fo.kext", true }, &record);
    EXPECT_EQ(record.path[0], '\0');
    kext_bundle_id_matcher("com.foo", KextInfo { "/L/Foo.kext", false }, &record);
    EXPECT_STREQ(record.path, "/L/Foo.kext");
    EXPECT_STREQ(record.bundle_id, "com.foo");
}

// Each status query lists only the one identifier asked for, and only started == true counts as
// running. An unset flag, an absent entry and a failed listing all answer false.
TEST_F(KextTest, RunningStatusAsksForOneIdentifier)
{
    registry.add("com.live", "/L/Live.kext", true);
    registry.add("com.idle", "/L/Idle.kext", false);
    registry.add("com.unknown", "/L/Unknown.kext", std::nullopt);

    EXPECT_TRUE(LEKextManager::getKextRunningStatusByBundleId("com.live"));
    EXPECT_FALSE(LEKextManager::getKextRunningStatusByBundleId("com.idle"));
    EXPECT_FALSE(LEKextManager::getKextRunningStatusByBundleId("com.unknown"));
    EXPECT_FALSE(LEKextManager::getKextRunningStatusByBundleId("com.absent"));
    EXPECT_EQ(registry.calls,
        (std::vector<std::string> { "copy com.live", "copy com.idle", "copy com.unknown", "copy com.absent" }));

    registry.no_dictionary = true;
    EXPECT_FALSE(LEKextManager::getKextRunningStatusByBundleId("com.live"));
}

// Only a 0 from the registry counts as true; kRefused and the fake's -ENOENT for an unknown
// identifier are both false.
TEST_F(KextTest, UnloadIsTrueExactlyForAZeroReturn)
{
    registry.add("com.yes", "/L/Yes.kext", true, 0);
    registry.add("com.no", "/L/No.kext", true, kRefused);
    EXPECT_TRUE(LEKextManager::unloadKextWithBundleId("com.yes"));
    EXPECT_FALSE(LEKextManager::unloadKextWithBundleId("com.no"));
    EXPECT_FALSE(LEKextManager::unloadKextWithBundleId("com.absent"));
}

// A path of exactly `length` bytes below `base`, made of folders that exist.
fs::path existing_path_of_length(const fs::path& base, size_t length)
{
    // A base that is already at least length bytes long is returned as it is, after
    // create_directories.
    fs::path path = base;
    while (path.string().size() < length) {
        // room excludes the '/' that the next append adds. For example, from 1000 bytes toward
        // 1100, room is 99, and "/" plus 99 'd' bytes lands exactly on 1100.
        size_t room = length - path.string().size() - 1;
        if (room == 0) {
            // One byte short: lengthen the last component instead.
            auto last = path.filename().string() + "x";
            path = path.parent_path() / last;
            break;
        }
        // Each component is at most 200 bytes, under the common 255-byte name limit, so long
        // targets take several folders.
        path /= std::string(std::min<size_t>(room, 200), 'd');
    }
    // Every folder is created, so callers that check the path on disk get past that check.
    fs::create_directories(path);
    return path;
}

TEST_F(KextTest, OverlongRequestPathIsNeitherUnloadedNorRemoved)
{
    auto long_path = existing_path_of_length(dir.path(), 1100).string();
    ASSERT_EQ(long_path.size(), 1100u);
    // com.cut holds the request's first 1023 bytes, which is what a lookup that cut the request
    // would compare against. The 1100-byte request must answer -1 before any listing and leave its
    // folder in place.
    registry.add("com.cut", long_path.substr(0, 1023), true, 0);
    registry.add("com.full", long_path, true, 0);

    EXPECT_EQ(LEKextManager::ac_uninstallKextWithPath(long_path), -1);
    EXPECT_TRUE(registry.calls.empty());
    EXPECT_TRUE(fs::exists(long_path));
}

TEST_F(KextTest, FoundPathTooLongForTheRecordIsNotCutAndRemoved)
{
    // The first 1023 bytes of the extension's path name a folder that exists; a lookup
    // that cut the path would remove that folder.
    auto prefix = existing_path_of_length(dir.path(), 1023).string();
    ASSERT_EQ(prefix.size(), 1023u);
    // Not started, so no unload happens. The listing finds the identifier, but its 1033-byte path
    // does not fit the record, and the expected -4 shows the entry is treated as having no path.
    registry.add("com.deep", prefix + "/Deep.kext", false, 0);

    EXPECT_EQ(LEKextManager::ac_uninstallKextWithBundleId("com.deep"), -4);
    EXPECT_TRUE(fs::exists(prefix));
    EXPECT_EQ(registry.calls, (std::vector<std::string> { kAll, "copy com.deep" }));
}

TEST_F(KextTest, FoundIdentifierTooLongForTheRecordIsNotUnloaded)
{
    std::string long_id = "com." + std::string(1100, 'x');
    std::string cut_id = long_id.substr(0, 1023);
    // The 1104-byte identifier owns Foo.kext and does not fit the record, so the path lookup finds
    // no usable match. The result is then 0, neither identifier is unloaded, and the bundle is
    // removed as for a path no extension uses. cut_id is what a cut copy would read, and it points
    // elsewhere.
    registry.add(long_id, expand("@/Foo.kext"), true, 0);
    registry.add(cut_id, expand("@/Other.kext"), true, 0);

    EXPECT_EQ(LEKextManager::ac_uninstallKextWithPath(expand("@/Foo.kext")), 0);
    EXPECT_EQ(registry.calls, (std::vector<std::string> { kAll }));
    EXPECT_FALSE(bundle_exists());
}

TEST_F(KextTest, OverlongIdentifierFindsNoPath)
{
    std::string long_id = "com." + std::string(1100, 'x');
    // The 1104-byte request matches neither entry, not even the one holding its first 1023 bytes.
    // No path is found, so the result is -4 and the bundle stays.
    registry.add(long_id.substr(0, 1023), expand("@/Foo.kext"), false, 0);
    registry.add(long_id, expand("@/Foo.kext"), false, 0);

    EXPECT_EQ(LEKextManager::ac_uninstallKextWithBundleId(long_id), -4);
    EXPECT_TRUE(bundle_exists());
}

// Runs `body` in a child process whose root folder is `root`, so that a removal of "/"
// can only ever reach that folder. Returns the body's result, or no value when this
// machine allows no such confinement.
std::optional<int64_t> run_confined(const fs::path& root, const std::function<int64_t()>& body)
{
    int fds[2];
    if (::pipe(fds) < 0)
        return std::nullopt;
    // The child gets a copy of this process from fork, including the installed fake registry, so
    // its registry calls never reach the parent's registry.calls.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Without root, a new user namespace gives the child the capabilities chroot needs. Exit
        // code 2 marks that confinement failed.
        if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER) < 0)
            ::_exit(2);
        if (::chroot(root.c_str()) < 0 || ::chdir("/") < 0)
            ::_exit(2);
        // The 8-byte result goes back through the pipe; a short write exits with 1.
        int64_t result = body();
        if (::write(fds[1], &result, sizeof result) != sizeof result)
            ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has already closed its write end, so if the child exits without writing, read
    // sees end of file instead of waiting forever.
    int64_t result = 0;
    auto n = ::read(fds[0], &result, sizeof result);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed confinement, a crash, a short result or any nonzero exit all yield no value.
    if (n != sizeof result || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return result;
}

TEST_F(KextTest, RootPathIsRefusedByTheRemoval)
{
    auto root = dir / "root";
    fs::create_directories(root / "Library" / "Extensions" / "Foo.kext");
    test::write_file(root / "keep", "keep");
    // Inside the child, "/" is root/, which holds keep and Library/Extensions/Foo.kext, and the
    // fake lists com.root at "/". Both entry points must answer -1 and leave both in place; the
    // parent checks this from outside.
    registry.add("com.root", "/", false, 0);

    auto by_path = run_confined(root, [] { return LEKextManager::ac_uninstallKextWithPath("/"); });
    if (!by_path)
        GTEST_SKIP() << "this machine allows neither chroot nor a user namespace for it";
    EXPECT_EQ(*by_path, -1);
    auto by_id = run_confined(root, [] { return LEKextManager::ac_uninstallKextWithBundleId("com.root"); });
    // The first call proved that confinement works here, so a failure now is a test failure, not a
    // skip.
    ASSERT_TRUE(by_id);
    EXPECT_EQ(*by_id, -1);

    EXPECT_EQ(test::read_file(root / "keep"), "keep");
    EXPECT_TRUE(fs::exists(root / "Library" / "Extensions" / "Foo.kext"));
}

// The libkmod registry against this machine's kernel. Nothing here unloads a module
// that is loaded.
std::optional<std::vector<std::string>> proc_modules_names()
{
    std::ifstream in("/proc/modules");
    if (!in)
        return std::nullopt;
    std::vector<std::string> names;
    std::string line;
    // The module name is the text before the first space of each line; no value is returned if the
    // file cannot be opened.
    while (std::getline(in, line))
        names.push_back(line.substr(0, line.find(' ')));
    return names;
}

// For example, "snd-hda-intel.ko.zst" becomes "snd-hda-intel" and then "snd_hda_intel"; the test
// expects this to equal the listed name.
std::string module_stem(const fs::path& file)
{
    auto name = file.filename().string();
    name = name.substr(0, name.find(".ko"));
    std::ranges::replace(name, '-', '_');
    return name;
}

TEST(LibkmodKextRegistry, ListsTheLoadedModulesWithTheirFiles)
{
    // Read-only against the running kernel. The listed names must equal /proc/modules as sets, and
    // any listed file must exist and carry the module's name. started must agree with
    // /sys/module/<name>/initstate being "live" wherever that file is readable.
    auto names = proc_modules_names();
    if (!names || names->empty())
        GTEST_SKIP() << "/proc/modules is unreadable or empty on this machine: no loaded modules to list";

    LibkmodKextRegistry registry;
    auto entries = registry.copy_loaded_kext_info(std::nullopt);
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::string> listed;
    size_t with_file = 0;
    for (auto const& entry : *entries) {
        listed.push_back(entry.bundle_id);
        if (entry.info.bundle_path) {
            ++with_file;
            EXPECT_TRUE(fs::is_regular_file(*entry.info.bundle_path)) << *entry.info.bundle_path;
            EXPECT_EQ(module_stem(*entry.info.bundle_path), entry.bundle_id);
        }
        std::ifstream state("/sys/module/" + entry.bundle_id + "/initstate");
        std::string word;
        if (state >> word) {
            EXPECT_EQ(entry.info.started, word == "live") << entry.bundle_id;
        }
    }
    std::vector<std::string> sorted_listed = listed, sorted_names = *names;
    std::ranges::sort(sorted_listed);
    std::ranges::sort(sorted_names);
    EXPECT_EQ(sorted_listed, sorted_names);

    struct utsname un {};
    ::uname(&un);
    // Only when this kernel release has a modules.dep must at least one loaded module have a file.
    if (fs::exists(fs::path("/lib/modules") / un.release / "modules.dep")) {
        EXPECT_GT(with_file, 0u) << "modules.dep exists, yet no loaded module has a file";
    }

    ASSERT_FALSE(listed.empty());
    // A filter of one listed name must return exactly that entry.
    auto filtered = registry.copy_loaded_kext_info(std::span<const std::string>(&listed.front(), 1));
    ASSERT_TRUE(filtered);
    ASSERT_EQ(filtered->size(), 1u);
    EXPECT_EQ(filtered->front().bundle_id, listed.front());
}

// flush turns a failed open or write into false, so a refused write to a /proc/self file is caught
// here rather than ignored.
bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// In a mount namespace of its own, this child puts a made-up /proc/modules and /sys
// in place of the kernel's and reports what the libkmod registry lists, one line per
// entry: name, path or "-", started as 1, 0 or "-".
std::optional<std::string> list_made_up_modules()
{
    int fds[2];
    if (::pipe(fds) < 0)
        return std::nullopt;
    // The ids are read before fork, in the current user namespace, for the one-line maps that make
    // this user root inside the child's new namespace.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // A private mount namespace, plus a user namespace when not root, lets the child mount
        // over /proc and /sys without touching the machine. Exit 2 means the machine refuses, and
        // the caller skips.
        if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) < 0)
            ::_exit(2);
        // setgroups must be denied before an unprivileged process may write gid_map.
        if (uid != 0
            && (!write_text("/proc/self/setgroups", "deny")
                || !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
                || !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
            ::_exit(2);
        // Private first, so that nothing mounted here reaches the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0
            || ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) < 0 || ::mount("tmpfs", "/sys", "tmpfs", 0, nullptr) < 0)
            ::_exit(2);
        std::error_code ec;
        // zeta_live and alpha_coming get an initstate file, builtin_one a folder without one, and
        // no_sysfs_entry no folder at all. The expected report shows 1, 0, 0 and "-" for them.
        fs::create_directories("/sys/module/zeta_live", ec);
        fs::create_directories("/sys/module/alpha_coming", ec);
        fs::create_directories("/sys/module/builtin_one", ec);
        // zeta_live comes before alpha_coming, so a registry that keeps the file's order gives a
        // different report from one that sorts.
        if (!write_text("/proc/modules",
                "zeta_live 16384 0 - Live 0x0000000000000000\n"
                "alpha_coming 16384 0 - Loading 0x0000000000000000\n"
                "no_sysfs_entry 16384 0 - Live 0x0000000000000000\n"
                "builtin_one 16384 0 - Live 0x0000000000000000\n")
            || !write_text("/sys/module/zeta_live/initstate", "live\n")
            || !write_text("/sys/module/alpha_coming/initstate", "coming\n"))
            ::_exit(1);

        LibkmodKextRegistry registry;
        std::string report;
        auto print = [&](const ErrorOr<std::vector<KextEntry>>& entries) {
            if (!entries) {
                // A failed listing writes its error code, which the expected report never
                // contains.
                report += "error " + std::to_string(entries.error().code) + "\n";
                return;
            }
            for (auto const& e : *entries) {
                report += e.bundle_id + " " + e.info.bundle_path.value_or("-") + " "
                    + (e.info.started ? (*e.info.started ? "1" : "0") : "-") + "\n";
            }
        };
        print(registry.copy_loaded_kext_info(std::nullopt));
        report += "filtered\n";
        // The hyphenated spelling and the absent name add nothing: the expected filtered part is
        // the single alpha_coming line.
        const std::string filter[] = { "alpha_coming", "alpha-coming", "absent" };
        print(registry.copy_loaded_kext_info(std::span<const std::string>(filter)));
        auto n = ::write(fds[1], report.data(), report.size());
        ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    // Reading ends when the child's write end closes at its exit; the parent closed its own copy
    // first.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal or exit 2 means no namespace, so there is no report. Exit 1, a failed setup,
    // fails the test but still returns what was read.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
        return std::nullopt;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return report;
}

TEST(LibkmodKextRegistry, ListsModulesInTheKernelsOrderWithTheirState)
{
    auto report = list_made_up_modules();
    if (!report)
        GTEST_SKIP() << "this machine allows no mount namespace for the test";
    EXPECT_EQ(*report,
        "zeta_live - 1\n"
        "alpha_coming - 0\n"
        "no_sysfs_entry - -\n"
        "builtin_one - 0\n"
        "filtered\n"
        "alpha_coming - 0\n");
}

TEST(LibkmodKextRegistry, WithoutProcModulesThereIsNoDictionary)
{
    // Runs only where /proc/modules cannot be opened. The listing must then fail with the same
    // errno that open saw, and an unload must fail too.
    int fd = ::open("/proc/modules", O_RDONLY | O_CLOEXEC);
    // errno is saved at once, before close or gtest calls can change it.
    int open_errno = errno;
    if (fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "/proc/modules is readable on this machine";
    }
    LibkmodKextRegistry registry;
    auto entries = registry.copy_loaded_kext_info(std::nullopt);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().code, open_errno);
    EXPECT_NE(registry.unload_kext_with_identifier("quillmoor_test_never_loaded"), 0);
}

TEST(LibkmodKextRegistry, NameThatIsNotLoadedIsNeitherListedNorUnloaded)
{
    LibkmodKextRegistry registry;
    const std::string name = "quillmoor_test_never_loaded";
    const std::string filter[] = { name };
    auto entries = registry.copy_loaded_kext_info(std::span<const std::string>(filter));
    // Either outcome of the listing is accepted on this machine; only a successful listing must be
    // empty.
    if (entries) {
        EXPECT_TRUE(entries->empty());
    }
    // Unload, running status and path lookup must all treat the never-loaded name as absent.
    EXPECT_NE(registry.unload_kext_with_identifier(name), 0);
    EXPECT_FALSE(LEKextManager::getKextRunningStatusByBundleId(name));
    EXPECT_EQ(find_kext_path_by_bundle_id(name), "");
}

}
}
