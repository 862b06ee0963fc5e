// Process control and kernel-extension removal through the real daemon and the real CLI.

#include "quillmoor_client.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

// The hex text the CLI's raw mode prints for a reply made of these little-endian
// 32-bit fields.
std::string reply_hex(std::initializer_list<int32_t> fields)
{
    client::Bytes bytes;
    for (int32_t field : fields) {
        std::byte raw[4];
        std::memcpy(raw, &field, sizeof raw);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    return client::to_hex(bytes) + "\n";
}

std::string raw(const DaemonProcess& daemon, const client::Bytes& request)
{
    auto r = run_ctl(daemon, { "raw", client::to_hex(request) });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// How many of the daemon's descriptors are pidfds on process `target`, from the
// "Pid:" line the kernel shows for a pidfd.
size_t pidfds_on(pid_t daemon, pid_t target)
{
    size_t count = 0;
    std::error_code ec;
    auto wanted = "Pid:\t" + std::to_string(target);
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fdinfo", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::ifstream info(it->path());
        std::string line;
        while (std::getline(info, line)) {
            if (line == wanted)
                ++count;
        }
    }
    return count;
}

TEST(SystemEndToEnd, KillProcess)
{
    DaemonProcess daemon;
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);

    EXPECT_EQ(raw(daemon, client::pid_request(8005, daemon.pid())), reply_hex({ 12, 8005, -1 }));
    EXPECT_EQ(raw(daemon, client::pid_request(8005, -1)), reply_hex({ 12, 8005, -1 }));
    EXPECT_EQ(raw(daemon, client::pid_request(8005, unused_pid())), reply_hex({ 12, 8005, -1 }));
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(child.running());

    EXPECT_EQ(raw(daemon, client::pid_request(8005, child.pid())), reply_hex({ 12, 8005, 0 }));
    EXPECT_TRUE(killed_by_sigkill(child.wait()));

    SleepingChild second;
    auto r = run_ctl(daemon, { "kill", std::to_string(second.pid()) });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "result 0\n");
    EXPECT_TRUE(killed_by_sigkill(second.wait()));
}

TEST(SystemEndToEnd, KillVerified)
{
    DaemonProcess daemon;
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);

    EXPECT_EQ(raw(daemon, client::kill_verified_request(child.pid(), "")), reply_hex({ 12, 8029, -3 }));
    EXPECT_EQ(raw(daemon, client::kill_verified_request(child.pid(), "Sleep")), reply_hex({ 12, 8029, -4 }));
    EXPECT_EQ(raw(daemon, client::kill_verified_request(unused_pid(), "sleep")), reply_hex({ 12, 8029, -4 }));
    // The daemon's own executable path holds its name: found, then refused.
    EXPECT_EQ(raw(daemon, client::kill_verified_request(daemon.pid(), "quillmoor-helperd")),
        reply_hex({ 12, 8029, -1 }));
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(child.running());

    EXPECT_EQ(raw(daemon, client::kill_verified_request(child.pid(), "/sleep")), reply_hex({ 12, 8029, 0 }));
    EXPECT_TRUE(killed_by_sigkill(child.wait()));
}

TEST(SystemEndToEnd, TaskPortReusesOneHandlePerProcess)
{
    DaemonProcess daemon;
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);

    auto request = client::pid_request(8001, child.pid());
    auto first = raw(daemon, request);
    auto parsed = client::from_hex(first.substr(0, first.size() - 1));
    ASSERT_TRUE(parsed);
    auto reply = client::parse_reply(*parsed, 8001);
    ASSERT_TRUE(reply);
    auto const* task_port = std::get_if<client::TaskPortReply>(&*reply);
    ASSERT_NE(task_port, nullptr);
    EXPECT_EQ(task_port->size, 16);
    EXPECT_EQ(task_port->magic, 8001);
    EXPECT_EQ(task_port->result, 0);
    EXPECT_NE(task_port->task_port, 0u);
    EXPECT_EQ(first, reply_hex({ 16, 8001, 0, static_cast<int32_t>(task_port->task_port) }));

    EXPECT_EQ(pidfds_on(daemon.pid(), child.pid()), 1u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(raw(daemon, request), first);
    EXPECT_EQ(pidfds_on(daemon.pid(), child.pid()), 1u);

    EXPECT_EQ(raw(daemon, client::pid_request(8001, unused_pid())), reply_hex({ 16, 8001, ESRCH, 0 }));
    EXPECT_TRUE(child.running());
}

TEST(SystemEndToEnd, KextUninstallWithTheLibkmodRegistry)
{
    DaemonProcess daemon;
    TempDir dir;
    auto bundle = dir / "Quillmoor Test.kext";
    fs::create_directories(bundle / "Contents");
    write_file(bundle / "Contents" / "Info.plist", "<plist/>");

    EXPECT_EQ(raw(daemon, client::text_request(8022, "org.quillmoor.test.not-loaded")), reply_hex({ 12, 8022, -4 }));
    EXPECT_EQ(raw(daemon, client::text_request(8022, "")), reply_hex({ 12, 8022, -3 }));
    EXPECT_EQ(raw(daemon, client::text_request(8027, (dir / "Missing.kext").string())), reply_hex({ 12, 8027, -2 }));
    EXPECT_TRUE(fs::exists(bundle / "Contents" / "Info.plist"));

    EXPECT_EQ(raw(daemon, client::text_request(8027, bundle.string())), reply_hex({ 12, 8027, 0 }));
    EXPECT_FALSE(fs::exists(bundle));

    auto r = run_ctl(daemon, { "kext-uninstall", "--id", "org.quillmoor.test.not-loaded" });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "result -4\n");
    EXPECT_TRUE(daemon.running());
}

}
}
