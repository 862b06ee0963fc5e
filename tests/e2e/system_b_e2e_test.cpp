// The port survey, login items and receipts and the launchd commands through the real
// daemon and the real quillmoorctl, with recording fakes first on the daemon's PATH.

#include "quillmoor_client.h"
#include "support/daemon.h"
#include "support/fake_tool.h"
#include "support/replies.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace quillmoor {
namespace {

using client::Bytes;
using client::to_hex;
using test::DaemonProcess;
using test::FakeTool;
using test::run_ctl;
using test::TempDir;
using Calls = std::vector<std::vector<std::string>>;

class SystemToolsEndToEnd : public ::testing::Test {
protected:
    SystemToolsEndToEnd() { test::write_file(m_plist, "<plist/>"); }

    static std::string daemon_path(const TempDir& tools)
    {
        char const* path = std::getenv("PATH");
        return tools.path().string() + ":" + (path ? path : "/usr/bin:/bin");
    }

    // Sends the request through `quillmoorctl raw` and returns the reply as hex.
    std::string raw(const Bytes& request)
    {
        auto result = run_ctl(m_daemon, { "raw", to_hex(request) });
        EXPECT_EQ(result.exit_code, 0) << result.err;
        if (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }

    TempDir m_tools;
    TempDir m_jobs;
    FakeTool m_lsof { m_tools.path(), "lsof" };
    FakeTool m_launchctl { m_tools.path(), "launchctl" };
    FakeTool m_osascript { m_tools.path(), "osascript" };
    FakeTool m_pkgutil { m_tools.path(), "pkgutil" };
    std::string m_plist = (m_jobs / "com.example.it's $job.plist").string();
    DaemonProcess m_daemon { { { "PATH", daemon_path(m_tools) } } };
};

TEST_F(SystemToolsEndToEnd, PortSurveyByteExactAndAsATable)
{
    m_lsof.set_output("COMMAND     PID   TID TASKCMD   USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
                      "sshd        101                 root    3u  IPv4  11151      0t0  TCP *:22 (LISTEN)\n"
                      "sshd        101                 root    4u  IPv6  11153      0t0  TCP [::]:22 (LISTEN)\n"
                      "sshd        101   102 sshd      root    4u  IPv6  11153      0t0  TCP [::]:22 (LISTEN)\n"
                      "nginx     30303                 www     6u  IPv4  11300      0t0  TCP *:8080 (LISTEN)\n"
                      "relay       608                 root   10u  IPv4  11700      0t0  TCP 10.0.0.1:4444->10.0.0.2:5555 "
                      "(ESTABLISHED) LISTEN\n");
    EXPECT_EQ(raw(client::header_request(8026)), to_hex(test::survey_reply({ { 101, 1, 22 }, { 30303, 1, 8080 }, { 608, 0, 5555 } })));

    auto table = run_ctl(m_daemon, { "ports" });
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out, "PID      PORT   STATE\n"
                         "101      22     LISTEN\n"
                         "30303    8080   LISTEN\n"
                         "608      5555   other\n"
                         "3 entries\n");

    m_lsof.set_output("");
    EXPECT_EQ(raw(client::header_request(8026)), to_hex(test::survey_reply({})));
    auto empty = run_ctl(m_daemon, { "ports" });
    EXPECT_EQ(empty.out, "PID      PORT   STATE\n0 entries\n");
    EXPECT_EQ(m_lsof.calls(), Calls(4, { "-n", "-P" }));
}

TEST_F(SystemToolsEndToEnd, EveryRowByteExact)
{
    auto missing = (m_jobs / "missing.plist").string();
    std::string label = "com.example.my 'job\"";
    struct Case {
        const char* what;
        Bytes request;
        std::function<void()> setup;
        int32_t result;
        FakeTool* tool;
        Calls calls;
    };
    auto toggle = [](int32_t action, std::string_view l, std::string_view p) {
        return client::launchd_toggle_request(action, l, p).value();
    };
    std::vector<Case> cases {
        { "8019 success", client::text_request(8019, m_plist), [&] { m_launchctl.set_exit_status(0); }, 0, &m_launchctl,
            { { "unload", m_plist } } },
        { "8019 exit 1", client::text_request(8019, m_plist), [&] { m_launchctl.set_exit_status(1); }, 256,
            &m_launchctl, { { "unload", m_plist } } },
        { "8019 missing", client::text_request(8019, missing), [] { }, -1, &m_launchctl, {} },
        { "8040 enable", toggle(1, label, m_plist), [&] { m_launchctl.set_exit_status(0); }, 0, &m_launchctl,
            { { "enable", "system/" + label }, { "load", m_plist } } },
        { "8040 disable, failing", toggle(2, label, m_plist), [&] { m_launchctl.set_exit_status(2); }, 512,
            &m_launchctl, { { "disable", "system/" + label } } },
        { "8040 action 3", toggle(3, label, m_plist), [] { }, -1, &m_launchctl, {} },
        { "8041 loaded", client::text_request(8041, "com.example.agent"),
            [&] {
                m_launchctl.set_exit_status(0);
                m_launchctl.set_output("PID\tStatus\tLabel\n123\t0\tcom.example.agent\n");
            },
            1, &m_launchctl, { { "list" } } },
        { "8041 not loaded", client::text_request(8041, "com.example.other"), [] { }, 0, &m_launchctl, { { "list" } } },
        { "8041 empty", client::text_request(8041, ""), [] { }, 0, &m_launchctl, {} },
        { "8023 removed", client::text_request(8023, "My \"Helper\"\\"), [&] { m_osascript.set_exit_status(0); }, 1,
            &m_osascript,
            { { "-e", "tell application \"System Events\" to delete every login item whose name is "
                      "\"My \\\"Helper\\\"\\\\\"" } } },
        { "8023 script error", client::text_request(8023, "Dropbox"), [&] { m_osascript.set_exit_status(1); }, -1,
            &m_osascript,
            { { "-e", "tell application \"System Events\" to delete every login item whose name is \"Dropbox\"" } } },
        { "8023 empty", client::text_request(8023, ""), [] { }, 0, &m_osascript, {} },
        { "8028 forgotten", client::text_request(8028, "com.example.it's; $x"), [] { }, 0, &m_pkgutil,
            { { "--forget", "com.example.it's; $x" } } },
        { "8028 error", client::text_request(8028, "com.example.app"),
            [&] { m_pkgutil.set_output("Error: No receipt for 'com.example.app' found at '/'.\n"); }, -2, &m_pkgutil,
            { { "--forget", "com.example.app" } } },
        { "8028 empty", client::text_request(8028, ""), [] { }, 0, &m_pkgutil, {} },
    };
    for (auto& c : cases) {
        c.setup();
        auto before = c.tool->calls().size();
        int32_t magic;
        std::memcpy(&magic, c.request.data() + 4, sizeof magic);
        EXPECT_EQ(raw(c.request), to_hex(test::simple_reply(magic, c.result))) << c.what;
        auto calls = c.tool->calls();
        EXPECT_EQ(Calls(calls.begin() + static_cast<ptrdiff_t>(before), calls.end()), c.calls) << c.what;
    }
}

TEST_F(SystemToolsEndToEnd, NamedSubcommandsPrintTheResult)
{
    m_launchctl.set_exit_status(1);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (auto const& c : {
             Case { { "launchd-unload", m_plist }, "result 256\n" },
             Case { { "launchd-toggle", "enable", "com.example.job", m_plist }, "result 256\n" },
             Case { { "launchd-loaded", "com.example.job" }, "result 0\n" },
             Case { { "login-item-remove", "Dropbox" }, "result 1\n" },
             Case { { "pkg-forget", "com.example.app" }, "result 0\n" },
         }) {
        auto result = run_ctl(m_daemon, c.args);
        EXPECT_EQ(result.exit_code, 0) << c.args[0] << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.args[0];
    }
}

}
}
