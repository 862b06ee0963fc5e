// Removal, truncation, thinning, replacement and the Dock flag through the real daemon
// and the real quillmoorctl.

#include "platform/settings.h"
#include "protocol/records.h"
#include "quillmoor_client.h"
#include "support/daemon.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

// Sends the request bytes, hex-encoded, through quillmoorctl's raw command and returns what it
// printed (the reply's hex and a newline); a nonzero exit fails the test, showing the CLI's
// standard error.
std::string raw(const DaemonProcess& daemon, std::span<const std::byte> request)
{
    auto r = run_ctl(daemon, { "raw", client::to_hex(request) });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Runs quillmoorctl with `args` against this daemon and returns its standard output; a nonzero
// exit fails the test.
std::string ctl(const DaemonProcess& daemon, const std::vector<std::string>& args)
{
    auto r = run_ctl(daemon, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone, and the link
// itself is checked, not what it points to.
bool exists_nofollow(const fs::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

TEST(FilesEndToEnd, RemoveRefusesTheRootAndNeverFollowsLinks)
{
    DaemonProcess daemon;
    TempDir dir;
    fs::create_directories(dir / "outside");
    write_file(dir / "outside" / "keep", "keep");
    write_file(dir / "a", "a");
    fs::create_directories(dir / "b" / "sub");
    fs::create_directory_symlink(dir / "outside", dir / "b" / "sub" / "escape");
    write_file(dir / "c", "c");

    // A root spelled with extra dots or separators fails the whole request: the file listed before
    // it is kept too, and the raw reply ends in ffffffff where the CLI prints result -1.
    EXPECT_EQ(ctl(daemon, { "remove", (dir / "c").string(), "/./" }), "result -1\n");
    EXPECT_EQ(read_file(dir / "c"), "c");
    std::vector<std::string> root_list { (dir / "c").string(), "//" };
    EXPECT_EQ(raw(daemon, client::file_action_request(FILE_ACTION_REMOVE, root_list)), "0c000000461f0000ffffffff\n");
    EXPECT_EQ(read_file(dir / "c"), "c");

    // b/sub/escape links to outside; the tree holding the link goes, but the link's target and its
    // file survive.
    EXPECT_EQ(ctl(daemon, { "remove", (dir / "a").string(), (dir / "b").string() }), "result 0\n");
    EXPECT_FALSE(exists_nofollow(dir / "a"));
    EXPECT_FALSE(exists_nofollow(dir / "b"));
    EXPECT_EQ(read_file(dir / "outside" / "keep"), "keep");

    // A missing path and an empty one do not fail the list: the reply still ends in zeros, the
    // later entry is still removed, and the daemon keeps running.
    std::vector<std::string> list { (dir / "missing").string(), "", (dir / "c").string() };
    EXPECT_EQ(raw(daemon, client::file_action_request(FILE_ACTION_REMOVE, list)), "0c000000461f000000000000\n");
    EXPECT_FALSE(exists_nofollow(dir / "c"));
    EXPECT_TRUE(daemon.running());
}

TEST(FilesEndToEnd, TruncateCutsFilesButNotLinkTargets)
{
    DaemonProcess daemon;
    TempDir dir;
    write_file(dir / "log", "log text");
    write_file(dir / "system", "precious");
    fs::create_symlink(dir / "system", dir / "swapped");

    // swapped is a link to system; the request answers 0 while the link's target keeps its bytes.
    EXPECT_EQ(ctl(daemon, { "truncate", (dir / "log").string(), (dir / "swapped").string() }), "result 0\n");
    EXPECT_EQ(fs::file_size(dir / "log"), 0u);
    EXPECT_EQ(read_file(dir / "system"), "precious");
}

TEST(FilesEndToEnd, ThinRunsLipoOnTheDaemonsPath)
{
    TempDir tools;
    FakeTool lipo(tools.path(), "lipo");
    // The fake lipo's folder comes first on the daemon's PATH, so the daemon runs it instead of
    // any installed lipo.
    DaemonProcess daemon({ { "PATH", tools.path().string() + ":" + std::getenv("PATH") } });
    std::string path = "/tmp/it's a universal file.o";

    EXPECT_EQ(ctl(daemon, { "thin", "--arch", "arm64", path }), "result 0\n");
    std::vector<std::string> one { path };
    EXPECT_EQ(raw(daemon, client::file_action_request(FILE_ACTION_THIN, one, 3)), "0c000000461f000000000000\n");
    using Args = std::vector<std::string>;
    // Exactly one lipo call is recorded across both requests, and the path is passed whole as
    // input and output despite its quote and spaces.
    EXPECT_EQ(lipo.calls(), (std::vector<Args> { Args { path, "-thin", "arm64", "-output", path } }));
}

TEST(FilesEndToEnd, ReplaceInBothModesAndRefuseOthers)
{
    DaemonProcess daemon;
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "old", "old");
    // Mode 1 moves the source over the destination, so the source is gone afterwards.
    EXPECT_EQ(ctl(daemon, { "replace", "--mode", "1", (dir / "new").string(), (dir / "old").string() }), "result 0\n");
    EXPECT_EQ(read_file(dir / "old"), "new");
    EXPECT_FALSE(exists_nofollow(dir / "new"));

    fs::create_directories(dir / "tree" / "sub");
    write_file(dir / "tree" / "sub" / "f", "f");
    // Mode 2 copies a folder tree over a plain file and leaves the source tree in place.
    EXPECT_EQ(ctl(daemon, { "replace", "--mode", "2", (dir / "tree").string(), (dir / "old").string() }),
        "result 0\n");
    EXPECT_EQ(read_file(dir / "old" / "sub" / "f"), "f");
    EXPECT_EQ(read_file(dir / "tree" / "sub" / "f"), "f");

    // The client builds a mode 3 request; the daemon refuses it with ffffffff and leaves the
    // copied tree untouched.
    auto refused = client::replace_file_request(3, (dir / "tree").string(), (dir / "old").string());
    ASSERT_TRUE(refused);
    EXPECT_EQ(raw(daemon, *refused), "0c0000004d1f0000ffffffff\n");
    EXPECT_EQ(read_file(dir / "old" / "sub" / "f"), "f");
}

// The dev daemon edits the companion bundle of its build; the test puts it back.
class DockFlagEndToEnd : public ::testing::Test {
protected:
    // The companion's Info.plist must exist before the test; its bytes are kept so TearDown can
    // put them back.
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(info)) << info;
        saved = read_file(info);
    }
    void TearDown() override
    {
        // Rewrites the file only when it was removed or changed, including by the removal at the
        // end of the dock test.
        if (!exists_nofollow(info) || read_file(info) != saved)
            write_file(info, saved);
    }

    fs::path info = build_settings().companion_info_plist();
    std::string saved;
};

TEST_F(DockFlagEndToEnd, ReplyBytesAndTheFlagInTheCompanionsInfoPlist)
{
    DaemonProcess daemon;
    struct Case {
        int8_t hidden;
        const char* value;
    };
    // Every nonzero hidden value, 2 and -1 included, gives <true/>; 0 gives <false/>. Each request
    // answers with the same success reply.
    for (auto c : { Case { 1, "<true/>" }, Case { 0, "<false/>" }, Case { 2, "<true/>" }, Case { 0, "<false/>" },
             Case { -1, "<true/>" } }) {
        EXPECT_EQ(raw(daemon, client::dock_hidden_request(c.hidden)), "0c000000471f000000000000\n") << int(c.hidden);
        auto text = read_file(info);
        // The flag must sit directly under its key with the tab and newline layout, and the other
        // keys must survive the rewrite.
        EXPECT_NE(text.find(std::string("\t<key>LSUIElement</key>\n\t") + c.value + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("<key>CFBundleIdentifier</key>"), std::string::npos);
    }
    EXPECT_EQ(ctl(daemon, { "dock-hidden", "0" }), "result 0\n");

    // With the Info.plist gone the request fails with ffffffff and does not create a new file.
    fs::remove(info);
    EXPECT_EQ(raw(daemon, client::dock_hidden_request(1)), "0c000000471f0000ffffffff\n");
    EXPECT_FALSE(exists_nofollow(info));
}

}
}
