/*
 * Tests the launchd helpers against a fake launchctl placed first on the tool search path,
 * checking both the integer results and the argument lists each run received. unload_launchd_job
 * and toggle_launchd_job return a raw wait status, so an exit code e comes back as e * 256, and
 * they return -1 when they refuse before running anything. is_launchd_job_loaded runs "launchctl
 * list" and gives 1 or 0 from searching its output for the label. The fixture's members are built
 * in declaration order, so m_dir exists before the fake tool is written into it and before the
 * search path points there.
 */
#include "system/launchd.h"

#include "support/fake_tool.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quillmoor {
namespace {

using test::FakeTool;
using test::ScopedToolPath;
using test::TempDir;
using test::write_file;
using Calls = std::vector<std::vector<std::string>>;

class LaunchdJobs : public ::testing::Test {
protected:
    // The plist file must exist, since the unload tests show that a path naming no file is refused
    // with -1 before launchctl runs.
    LaunchdJobs() { write_file(m_plist, "<plist/>"); }

    TempDir m_dir;
    TempDir m_jobs;
    FakeTool m_launchctl { m_dir.path(), "launchctl" };
    ScopedToolPath m_path { m_dir.path() };
    // A name with a space, a single quote, a double quote and a dollar sign.
    std::string m_plist = (m_jobs / "com.example.it's \"my\" $job.plist").string();
};

TEST_F(LaunchdJobs, UnloadPassesTheWaitStatusThrough)
{
    struct Case {
        int exit_status;
        int32_t result;
    };
    // Each exit code comes back shifted left by eight bits, as in a wait status: 3 gives 3 * 256 =
    // 768 and 255 gives 65280.
    for (auto [exit_status, result] : { Case { 0, 0 }, Case { 1, 256 }, Case { 3, 768 }, Case { 255, 65280 } }) {
        m_launchctl.set_exit_status(exit_status);
        EXPECT_EQ(unload_launchd_job(m_plist), result) << exit_status;
    }
    // All four runs pass the path unchanged as one argument after "unload", with its quotes and
    // dollar sign intact.
    EXPECT_EQ(m_launchctl.calls(), Calls(4, { "unload", m_plist }));
}

TEST_F(LaunchdJobs, UnloadRunsNothingWithoutAFile)
{
    // The link points at a name that was never created, so the entry exists but names no file.
    std::filesystem::create_symlink(m_jobs / "nothing-here", m_jobs / "dangling.plist");
    EXPECT_EQ(unload_launchd_job((m_jobs / "missing.plist").string()), -1);
    EXPECT_EQ(unload_launchd_job((m_jobs / "dangling.plist").string()), -1);
    EXPECT_EQ(unload_launchd_job(""), -1);
    EXPECT_EQ(unload_launchd_job((m_jobs / "bad\xff").string()), -1);
    EXPECT_TRUE(m_launchctl.calls().empty());
}

TEST_F(LaunchdJobs, UnloadFollowsALinkTheRequestNames)
{
    auto link = (m_jobs / "link.plist").string();
    std::filesystem::create_symlink(m_plist, link);
    EXPECT_EQ(unload_launchd_job(link), 0);
    // The link's own path, not its target, is what reaches launchctl.
    EXPECT_EQ(m_launchctl.calls(), (Calls { { "unload", link } }));
}

TEST_F(LaunchdJobs, ToggleCommandLines)
{
    std::string label = "com.example.my 'job\" $x";
    // Action 1 runs enable on "system/" plus the label and then load on the plist; action 2 runs
    // disable and then unload.
    EXPECT_EQ(toggle_launchd_job(1, label, m_plist), 0);
    EXPECT_EQ(toggle_launchd_job(2, label, m_plist), 0);
    EXPECT_EQ(m_launchctl.calls(),
        (Calls { { "enable", "system/" + label }, { "load", m_plist }, { "disable", "system/" + label },
            { "unload", m_plist } }));
}

TEST_F(LaunchdJobs, FailedFirstRunSkipsTheSecond)
{
    m_launchctl.set_exit_status(5);
    // The first run's failure is returned at once and no load or unload follows, so the result is
    // 5 * 256 = 1280.
    EXPECT_EQ(toggle_launchd_job(1, "com.example.job", m_plist), 5 * 256);
    EXPECT_EQ(toggle_launchd_job(2, "com.example.job", m_plist), 5 * 256);
    EXPECT_EQ(m_launchctl.calls(), (Calls { { "enable", "system/com.example.job" }, { "disable", "system/com.example.job" } }));
}

TEST_F(LaunchdJobs, SecondRunDecidesWhenTheFirstSucceeds)
{
    // A launchctl that fails only its load and unload runs.
    write_file(m_dir / "launchctl", "#!/bin/bash\ncase \"$1\" in load) exit 7;; unload) exit 9;; esac\nexit 0\n");
    // The file is rewritten at the fake tool's path, so enable and disable succeed and the load
    // status 7 * 256 = 1792 is returned, then the unload status 9 * 256 = 2304.
    EXPECT_EQ(toggle_launchd_job(1, "com.example.job", m_plist), 7 * 256);
    EXPECT_EQ(toggle_launchd_job(2, "com.example.job", m_plist), 9 * 256);
}

TEST_F(LaunchdJobs, ToggleRefusalsRunNothing)
{
    struct Case {
        const char* what;
        int32_t action;
        std::string label;
        std::string plist;
    };
    auto missing = (m_jobs / "missing.plist").string();
    // Only actions 1 and 2 are accepted, the plist must exist and both strings must be valid
    // UTF-8; every refusal gives -1.
    for (auto const& c : {
             Case { "action 3", 3, "com.example.job", m_plist },
             Case { "action 0", 0, "com.example.job", m_plist },
             Case { "action -1", -1, "com.example.job", m_plist },
             Case { "missing file, action 1", 1, "com.example.job", missing },
             Case { "missing file, action 3", 3, "com.example.job", missing },
             Case { "plist path not UTF-8", 1, "com.example.job", m_plist + "\xff" },
             Case { "label not UTF-8", 1, "com.example.\xc3", m_plist },
         })
        EXPECT_EQ(toggle_launchd_job(c.action, c.label, c.plist), -1) << c.what;
    EXPECT_TRUE(m_launchctl.calls().empty());
}

TEST_F(LaunchdJobs, IsLoadedReadsTheJobList)
{
    // The label is searched for in the whole output, the header line included.
    m_launchctl.set_output("PID\tStatus\tLabel\n"
                           "123\t0\tcom.example.agent\n"
                           "-\t0\tcom.example.other job\n");
    struct Case {
        std::string_view label;
        int32_t result;
    };
    for (auto [label, result] : {
             Case { "com.example.agent", 1 },
             Case { "com.example.other job", 1 },
             Case { "example", 1 },            // grep matches anywhere in a line
             Case { "com.example.agen.", 1 },  // and reads the label as its pattern
             Case { "com.example.missing", 0 },
             Case { "-", 1 },                  // a label beginning with "-" is still a pattern
             Case { "--version", 0 },
             Case { "-r", 0 },
         })
        EXPECT_EQ(is_launchd_job_loaded(label), result) << label;
    // Each query runs "launchctl list" exactly once, whatever the label.
    EXPECT_EQ(m_launchctl.calls(), Calls(8, { "list" }));
}

TEST_F(LaunchdJobs, IsLoadedGivesZeroForNothingToRead)
{
    // An empty or non-UTF-8 label gives 0 without running launchctl.
    EXPECT_EQ(is_launchd_job_loaded(""), 0);
    EXPECT_EQ(is_launchd_job_loaded("bad\xff"), 0);
    EXPECT_TRUE(m_launchctl.calls().empty());

    m_launchctl.set_output("");
    m_launchctl.set_exit_status(1);
    // An empty listing with a failing exit still gives 0, not an error value.
    EXPECT_EQ(is_launchd_job_loaded("com.example.agent"), 0);
    // In the C locale grep passes the line on as it is instead of calling it binary.
    test::ScopedEnv locale("LC_ALL", "C");
    m_launchctl.set_output("123\t0\tcom.example.agent \xff\n");
    m_launchctl.set_exit_status(0);
    // The matching line holds a byte that is not UTF-8, so the match is not counted and the result
    // is 0.
    EXPECT_EQ(is_launchd_job_loaded("com.example.agent"), 0);
    m_launchctl.set_output("123\t0\tcom.example.agent\n");
    EXPECT_EQ(is_launchd_job_loaded("com.example.agent"), 1);
    EXPECT_EQ(m_launchctl.calls().size(), 3u);
}

}
}
