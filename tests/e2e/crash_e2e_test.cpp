// The daemon killed with SIGKILL at random moments while it strips a universal file,
// rewrites the companion's Info.plist and replaces files: afterwards every file holds
// wholly its old or wholly its new content, and no temporary file is left in sight
// once the next write of the same file has run.

#include "peer_session.h"
#include "platform/settings.h"
#include "quillmoor_client.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

using client::to_hex;

// Whether `name` is a temporary that a write of `target` names while it commits:
// "." + target + ".quillmoor-" + eight letters or digits.
bool is_temporary_of(const std::string& name, const std::string& target)
{
    std::string prefix = "." + target + ".quillmoor-";
    if (name.size() != prefix.size() + 8 || name.rfind(prefix, 0) != 0)
        return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Whether the folder of the rewritten `file` holds nothing but the file and hidden
// temporaries of it, each of which must hold the whole `new_contents` (a temporary is
// named only once its content is complete; an empty `new_contents`, not yet known,
// matches none). The temporaries go into `leftovers`.
bool only_whole_temporaries(const fs::path& folder, const std::string& file, const std::string& new_contents,
    std::set<std::string>& leftovers)
{
    for (auto const& name : folder_names(folder)) {
        if (name == file)
            continue;
        if (!is_temporary_of(name, file)) {
            ADD_FAILURE() << "unexpected " << name;
            return false;
        }
        EXPECT_FALSE(new_contents.empty() || read_file(folder / name) != new_contents)
            << name << " is not the whole new file";
        leftovers.insert(name);
    }
    return true;
}

std::string random_bytes(size_t count, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string out(count, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

void put_be32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

struct KillFigures {
    int kills { 0 };
    std::map<std::string, int> states;  // what each kill left behind
    std::set<std::string> leftovers;    // named temporaries that kills left behind
    double window_ms { 0 };
};

// One operation under test: how to put its files in their old state, the request that
// changes them, and how to tell which state a kill left (counting named temporaries).
struct Operation {
    std::string binary;
    EnvOverrides env;
    std::string request;
    std::string success_reply;
    std::function<void()> restore;
    std::function<std::string(std::set<std::string>& leftovers)> state;
};

class CrashSafety : public testing::Test {
protected:
    CrashSafety() : m_seed(std::random_device {}()), m_random(m_seed) {}

    // Runs the request once without a kill; its time from "sent" to the reply.
    double run_whole(const Operation& op)
    {
        DaemonProcess daemon(op.env, op.binary);
        PeerSession peer({ test_binary_path("peer_probe"), "send-report", daemon.socket_path(), op.request });
        EXPECT_EQ(peer.read_line(), "sent");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(peer.read_line(), op.success_reply);
        auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(peer.wait(), 0);
        return elapsed;
    }

    // Kills the daemon `cycles` times, each at a random moment between the request
    // leaving the peer and a quarter past the time the whole operation takes.
    KillFigures kill_loop(const Operation& op, int cycles)
    {
        KillFigures figures;
        op.restore();
        figures.window_ms = 1.25 * run_whole(op);
        std::set<std::string> leftovers;
        EXPECT_EQ(op.state(leftovers), "new");
        std::uniform_real_distribution<double> delay(0, figures.window_ms);
        for (int i = 0; i < cycles; ++i) {
            op.restore();
            auto daemon = std::make_unique<DaemonProcess>(op.env, op.binary);
            PeerSession peer({ test_binary_path("peer_probe"), "send-report", daemon->socket_path(), op.request });
            if (peer.read_line() != "sent") {
                ADD_FAILURE() << "the request was not sent in cycle " << i;
                break;
            }
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay(m_random)));
            ::kill(daemon->pid(), SIGKILL);
            daemon.reset();
            auto reply = peer.read_line();
            peer.wait();
            auto state = op.state(figures.leftovers);
            // A reply is sent only once the new content is in place.
            if (reply == op.success_reply) {
                EXPECT_EQ(state, "new") << "cycle " << i;
            }
            ++figures.kills;
            ++figures.states[state];
            if (HasFailure())
                break;
        }
        return figures;
    }

    void print(const char* what, const KillFigures& f)
    {
        std::string states;
        for (auto const& [name, count] : f.states)
            states += " " + name + "=" + std::to_string(count);
        std::printf("%s: %d kills within %.1f ms of the request (seed %u); left:%s; named temporaries left by a kill: "
                    "%d\n",
            what, f.kills, f.window_ms, m_seed, states.c_str(), static_cast<int>(f.leftovers.size()));
    }

    unsigned m_seed;
    std::mt19937 m_random;
    TempDir m_dir;
};

constexpr int kStripKills = 100;
constexpr int kDockKills = 100;
constexpr int kReplaceKillsPerMode = 50;

// An x86_64 slice of 6 MiB and an arm64 slice of 4 MiB behind it; stripping keeps the
// first 16384 + 6 MiB bytes with the entry count lowered to 1 and the arm64 entry zeroed.
struct FatFile {
    std::string old_contents;
    std::string new_contents;
};

FatFile make_fat_file()
{
    constexpr uint32_t kIntelOffset = 16384;
    constexpr uint32_t kIntelSize = 6 << 20;
    constexpr uint32_t kArmOffset = kIntelOffset + kIntelSize;
    constexpr uint32_t kArmSize = 4 << 20;
    FatFile f;
    f.old_contents = random_bytes(kArmOffset + kArmSize, 7);
    std::fill_n(f.old_contents.begin(), kIntelOffset, '\0');
    put_be32(f.old_contents, 0, 0xCAFEBABE);
    put_be32(f.old_contents, 4, 2);
    // cputype, cpusubtype, offset, size, align
    uint32_t entries[2][5] = {
        { 0x01000007, 3, kIntelOffset, kIntelSize, 14 },
        { 0x0100000C, 0, kArmOffset, kArmSize, 14 },
    };
    for (int e = 0; e < 2; ++e)
        for (int field = 0; field < 5; ++field)
            put_be32(f.old_contents, 8 + 20 * e + 4 * field, entries[e][field]);
    f.new_contents = f.old_contents.substr(0, kArmOffset);
    put_be32(f.new_contents, 4, 1);
    std::fill_n(f.new_contents.begin() + 28, 20, '\0');
    return f;
}

TEST_F(CrashSafety, StripLeavesTheOldOrTheNewFile)
{
    fs::create_directories(m_dir / "bin");
    auto fat = make_fat_file();
    auto path = m_dir / "bin" / "tool";
    std::vector<std::string> paths { path.string() };

    Operation op;
    op.binary = test_binary_path("quillmoor-helperd-probe");
    op.request = to_hex(client::file_action_request(2, paths));
    op.success_reply = "0c000000461f000000000000";
    op.restore = [&] {
        if (fs::exists(path) && fs::file_size(path) == fat.old_contents.size())
            return;
        write_file(path, fat.old_contents);
        fs::permissions(path, fs::perms(0755));
    };
    op.state = [&](std::set<std::string>& leftovers) -> std::string {
        if (!only_whole_temporaries(m_dir / "bin", "tool", fat.new_contents, leftovers))
            return "stray file";
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755));
        auto contents = read_file(path);
        if (contents == fat.old_contents)
            return "old";
        if (contents == fat.new_contents)
            return "new";
        ADD_FAILURE() << "the file is neither old nor new: " << contents.size() << " bytes";
        return "broken";
    };

    auto figures = kill_loop(op, kStripKills);
    print("strip", figures);

    // A kill between naming the temporary and renaming it leaves a hidden, complete copy
    // of the new file; the next write of the same file removes it.
    write_file(path, fat.old_contents);
    write_file(m_dir / "bin" / ".tool.quillmoor-k1lled00", fat.new_contents);
    run_whole(op);
    EXPECT_EQ(folder_names(m_dir / "bin"), std::vector<std::string> { "tool" });
    EXPECT_TRUE(read_file(path) == fat.new_contents);
}

// The companion's Info.plist with many keys, so that reading and writing it takes a while.
std::string large_info_plist(int keys)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n<dict>\n"
                      "\t<key>CFBundleIdentifier</key>\n\t<string>org.quillmoor.Quillmoor</string>\n"
                      "\t<key>LSUIElement</key>\n\t<false/>\n";
    for (int i = 0; i < keys; ++i) {
        auto n = std::to_string(i);
        xml += "\t<key>QMKey" + n + "</key>\n\t<string>value number " + n + " of the crash test</string>\n";
    }
    xml += "</dict>\n</plist>\n";
    return xml;
}

TEST_F(CrashSafety, InfoPlistIsTheOldOrTheNewFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the daemon edits the Info.plist of its compiled-in companion; putting a test copy in its "
                        "place (a mount namespace) needs root";
    // The daemon runs in a mount namespace of its own in which a folder of this test is
    // the companion's Contents folder: the build's own Info.plist is left alone.
    fs::create_directories(m_dir / "Contents");
    fs::create_directories(m_dir / "wrapper");
    auto companion_contents = fs::path(build_settings().companion_app) / "Contents";
    write_file(m_dir / "wrapper" / "daemon",
        "#!/bin/sh\nexec '" + test_binary_path("peer_probe") + "' mount-exec '" + (m_dir / "Contents").string() + "' '"
            + companion_contents.string() + "' '" + test_binary_path("quillmoor-helperd-probe") + "'\n");
    fs::permissions(m_dir / "wrapper" / "daemon", fs::perms(0755));
    if (run_program({ test_binary_path("peer_probe"), "mount-exec", (m_dir / "Contents").string(),
                        companion_contents.string(), "/bin/true" })
            .exit_code
        != 0)
        GTEST_SKIP() << "this machine does not allow a mount namespace";

    constexpr int kKeys = 5000;
    auto old_contents = large_info_plist(kKeys);
    std::string new_contents;
    auto path = m_dir / "Contents" / "Info.plist";

    Operation op;
    op.binary = (m_dir / "wrapper" / "daemon").string();
    op.request = to_hex(client::dock_hidden_request(1));
    op.success_reply = "0c000000471f000000000000";
    op.restore = [&] {
        if (read_file(path) != old_contents) {
            write_file(path, old_contents);
            fs::permissions(path, fs::perms(0644));
        }
    };
    op.state = [&](std::set<std::string>& leftovers) -> std::string {
        if (!only_whole_temporaries(m_dir / "Contents", "Info.plist", new_contents, leftovers))
            return "stray file";
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
        auto contents = read_file(path);
        if (contents == old_contents)
            return "old";
        if (new_contents.empty()) {
            // The first run, without a kill, shows what the new file is.
            new_contents = contents;
            auto flag = contents.find("<key>LSUIElement</key>");
            EXPECT_NE(flag, std::string::npos);
            EXPECT_EQ(contents.find("<true/>", flag), contents.find('<', flag + 22));
            EXPECT_NE(contents.find("<key>QMKey" + std::to_string(kKeys - 1) + "</key>"), std::string::npos);
        }
        if (contents == new_contents)
            return "new";
        ADD_FAILURE() << "the Info.plist is neither old nor new: " << contents.size() << " bytes";
        return "broken";
    };

    auto figures = kill_loop(op, kDockKills);
    print("Info.plist", figures);

    write_file(path, old_contents);
    write_file(m_dir / "Contents" / ".Info.plist.quillmoor-k1lled00", new_contents);
    run_whole(op);
    EXPECT_EQ(folder_names(m_dir / "Contents"), std::vector<std::string> { "Info.plist" });
    EXPECT_EQ(read_file(path), new_contents);
}

TEST_F(CrashSafety, ReplacementLeavesTheOldOrTheNewFile)
{
    fs::create_directories(m_dir / "files");
    auto src = m_dir / "files" / "src";
    auto dst = m_dir / "files" / "dst";
    auto new_contents = random_bytes(8 << 20, 1);
    auto old_contents = random_bytes(6 << 20, 2);

    for (int mode : { 1, 2 }) {
        Operation op;
        op.binary = test_binary_path("quillmoor-helperd-probe");
        op.request = to_hex(client::replace_file_request(mode, src.string(), dst.string()).value());
        op.success_reply = "0c0000004d1f000000000000";
        op.restore = [&] {
            if (!fs::exists(src))
                write_file(src, new_contents);
            if (!fs::exists(dst) || fs::file_size(dst) != old_contents.size())
                write_file(dst, old_contents);
        };
        op.state = [&, mode](std::set<std::string>&) -> std::string {
            for (auto const& name : folder_names(m_dir / "files")) {
                if (name != "src" && name != "dst") {
                    ADD_FAILURE() << "unexpected " << name;
                    return "stray file";
                }
            }
            bool src_whole = fs::exists(src) && read_file(src) == new_contents;
            if (!fs::exists(dst)) {
                // Mode 2 removes the destination before it copies.
                if (mode == 2 && src_whole)
                    return "removed";
                ADD_FAILURE() << "dst is gone and src is " << (src_whole ? "whole" : "not whole");
                return "broken";
            }
            auto contents = read_file(dst);
            if (contents == old_contents && src_whole)
                return "old";
            // Mode 1 moves the source; mode 2 copies it.
            if (contents == new_contents && (mode == 1 ? !fs::exists(src) : src_whole))
                return "new";
            ADD_FAILURE() << "dst holds " << contents.size() << " bytes, neither old nor new";
            return "broken";
        };
        auto figures = kill_loop(op, kReplaceKillsPerMode);
        EXPECT_EQ(figures.states.count("broken"), 0u);
        print(mode == 1 ? "replace, mode 1" : "replace, mode 2", figures);
    }
}

}
}
