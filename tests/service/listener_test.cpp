/*
 * Tests LEDaemonListenerDelegate and check_peer_requirement against real processes. DelegateTest
 * copies the peer_probe test program into a temporary bin folder under a chosen name and spawns it
 * to connect to a Unix socket the fixture listens on. The accepted socket and the identity from
 * identify_peer are then wrapped in an XPCConnection. ask() runs the delegate's acceptance
 * decision on that connection. The tests check which interface and exported object an accepted
 * connection gets, depending on the executable's name. They also check that a refused one is left
 * unconfigured, and which changes to Settings, permissions or the peer process make the
 * requirement check fail.
 */
#include "service/listener.h"

#include "support/daemon.h"
#include "support/temp_dir.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;

// A copy of the test peer program under a chosen name, run so that it connects to a
// socket of the test's and waits; the test accepts and asks the delegate about it.
class DelegateTest : public testing::Test {
protected:
    // bin is set to 0755 explicitly because a folder writable by group or others makes the peer be
    // refused (see RequirementCases).
    void SetUp() override
    {
        fs::create_directories(m_dir / "bin");
        fs::permissions(m_dir / "bin", fs::perms(0755));
        m_socket_path = (m_dir / "s.sock").string();
        // SOCK_CLOEXEC keeps the listening socket out of the spawned peer.
        m_listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // strncpy leaves the last byte of sun_path as the zero from the value-initialized addr, so
        // the path stays terminated.
        std::strncpy(addr.sun_path, m_socket_path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(m_listener.get(), 4), 0);
    }

    void TearDown() override
    {
        // m_child is positive only while a spawned peer has not been reaped; kill then waitpid so
        // that no zombie is left behind.
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }

    std::string install_peer(const std::string& name)
    {
        auto path = (m_dir / "bin" / name).string();
        // overwrite_existing lets loops install the same name again in one directory.
        fs::copy_file(test::test_binary_path("peer_probe"), path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms(0755));
        return path;
    }

    // Starts the peer and accepts its connection.
    XPCConnection connect_peer(const std::string& executable)
    {
        std::string mode = "count-bytes";
        // Arguments are the program path, the mode and the socket path; posix_spawn takes
        // non-const char pointers, hence the casts.
        char* argv[] = { const_cast<char*>(executable.c_str()), mode.data(), m_socket_path.data(), nullptr };
        EXPECT_EQ(posix_spawn(&m_child, executable.c_str(), nullptr, nullptr, argv, environ), 0);
        // Blocks until the spawned peer connects, so the peer must be started first.
        UniqueFd accepted(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted.valid());
        auto peer = identify_peer(accepted.get());
        EXPECT_TRUE(peer.has_value());
        return XPCConnection(std::move(accepted), std::move(*peer));
    }

    Settings settings_for(const std::string& executable)
    {
        // The required owner is the test's own effective uid, which owns the copied file, so the
        // plain settings are met.
        Settings s;
        s.app_group = "group.test";
        s.socket_dir = m_dir.path().string();
        s.companion_app = (m_dir / "Quillmoor.app").string();
        s.peer_executable = executable;
        s.peer_owner_uid = ::geteuid();
        return s;
    }

    test::TempDir m_dir;
    std::string m_socket_path;
    UniqueFd m_listener;
    // -1 means no child is running; TearDown acts only on a positive pid.
    pid_t m_child { -1 };
};

// A fresh delegate per call; the listener holds an empty descriptor and only has to be passed
// along.
bool ask(const Settings& settings, XPCConnection& connection)
{
    LEDaemonListenerDelegate delegate(settings);
    XPCListener listener { UniqueFd {} };
    return delegate.shouldAcceptNewConnection(listener, connection);
}

TEST_F(DelegateTest, CompanionNamedQuillmoorGetsTheRemoteInterface)
{
    auto exe = install_peer("Quillmoor");
    auto connection = connect_peer(exe);
    ASSERT_TRUE(ask(settings_for(exe), connection));
    EXPECT_TRUE(connection.resumed());
    ASSERT_TRUE(connection.exportedInterface());
    EXPECT_EQ(connection.exportedInterface()->protocol, "LEDaemonXPCProtocol");
    EXPECT_NE(connection.exportedObject(), nullptr);
    ASSERT_TRUE(connection.remoteObjectInterface());
    EXPECT_EQ(connection.remoteObjectInterface()->protocol, "LECorvaneXPCProtocol");
}

TEST_F(DelegateTest, AcceptedPeerWithAnotherNameGetsNoRemoteInterface)
{
    // A lowercase name, a name with ".app" and an unrelated name are all accepted, yet none gets
    // the remote interface. TearDown ends each peer before the next is spawned.
    for (auto name : { "quillmoor", "Quillmoor.app", "Helper" }) {
        auto exe = install_peer(name);
        auto connection = connect_peer(exe);
        ASSERT_TRUE(ask(settings_for(exe), connection)) << name;
        EXPECT_TRUE(connection.exportedObject()) << name;
        EXPECT_FALSE(connection.remoteObjectInterface()) << name;
        TearDown();
    }
}

TEST_F(DelegateTest, RefusedPeerIsConfiguredWithNothing)
{
    auto real = install_peer("Quillmoor");
    auto other = install_peer("Other");
    // The connection comes from the real copy while the settings name the other one.
    auto connection = connect_peer(real);
    // Named "Quillmoor", but not the configured executable.
    EXPECT_FALSE(ask(settings_for(other), connection));
    EXPECT_FALSE(connection.resumed());
    EXPECT_FALSE(connection.exportedInterface());
    EXPECT_EQ(connection.exportedObject(), nullptr);
    EXPECT_FALSE(connection.remoteObjectInterface());
}

TEST_F(DelegateTest, RequirementCases)
{
    struct Case {
        const char* name;
        void (*adjust)(Settings&, const fs::path& bin);
        bool accepted;
    };
    // "group the peer does not run as" asks for nogroup when the effective group is 0 and for root
    // otherwise, so the required group always differs from the peer's. The digest pin is 64 hex
    // zeros.
    const Case cases[] = {
        { "as configured", [](Settings&, const fs::path&) {}, true },
        { "folder writable by group", [](Settings&, const fs::path& bin) { fs::permissions(bin, fs::perms(0775)); },
            false },
        { "file writable by others",
            [](Settings& s, const fs::path&) { fs::permissions(s.peer_executable, fs::perms(0757)); }, false },
        { "another owner required", [](Settings& s, const fs::path&) { s.peer_owner_uid = ::geteuid() + 1; }, false },
        { "group that does not exist", [](Settings& s, const fs::path&) { s.peer_group = "no-such-group-qm"; },
            false },
        { "group the peer does not run as",
            [](Settings& s, const fs::path&) { s.peer_group = ::getegid() == 0 ? "nogroup" : "root"; }, false },
        { "wrong digest pin", [](Settings& s, const fs::path&) { s.peer_sha256 = std::string(64, '0'); }, false },
        { "missing executable", [](Settings& s, const fs::path& bin) { s.peer_executable = (bin / "gone").string(); },
            false },
    };
    for (auto const& c : cases) {
        auto exe = install_peer("Quillmoor");
        // Reset for each case because "folder writable by group" leaves bin at 0775.
        fs::permissions(m_dir / "bin", fs::perms(0755));
        auto connection = connect_peer(exe);
        auto settings = settings_for(exe);
        c.adjust(settings, m_dir / "bin");
        EXPECT_EQ(check_peer_requirement(connection.peer(), settings).has_value(), c.accepted) << c.name;
        TearDown();
        // The peer was reaped by the manual TearDown, so the pid is cleared to keep the fixture's
        // own TearDown from signalling it again.
        m_child = -1;
    }
}

TEST_F(DelegateTest, MatchingDigestPinIsAccepted)
{
    auto exe = install_peer("Quillmoor");
    auto content = test::read_file(exe);
    // Lowercase hex with two digits per byte turns the 32-byte digest into the 64-character pin.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    std::string hex;
    for (auto b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    auto connection = connect_peer(exe);
    auto settings = settings_for(exe);
    settings.peer_sha256 = hex;
    EXPECT_TRUE(check_peer_requirement(connection.peer(), settings).has_value());
}

TEST_F(DelegateTest, PeerThatExitedIsRefused)
{
    auto exe = install_peer("Quillmoor");
    auto connection = connect_peer(exe);
    ::kill(m_child, SIGKILL);
    ::waitpid(m_child, nullptr, 0);
    // Already reaped, so TearDown must not touch this pid; the check then runs against a peer that
    // no longer exists.
    m_child = -1;
    EXPECT_FALSE(check_peer_requirement(connection.peer(), settings_for(exe)).has_value());
}

}
}
