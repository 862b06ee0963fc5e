/*
 * Tests the listening-port survey. text_int32_value reads numbers out of lsof text,
 * read_port_survey turns a listing into (pid, state, port) entries, and build_port_survey_reply
 * packs entries into a reply record. cmdForStatPort ties them together: given an 8-byte request it
 * runs lsof -n -P, filters and reads the listing, and fills the caller's reply. Most tests set the
 * output and exit status of a fake lsof; one binds a real loopback listener and looks for it in
 * the installed lsof's output.
 */
#include "system/port_survey.h"

#include "platform/unique_fd.h"
#include "service/dispatcher.h"
#include "support/fake_tool.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quillmoor {
namespace {

using test::FakeTool;
using test::ScopedEnv;
using test::ScopedToolPath;
using test::TempDir;

// Copies the reply's bytes so that whole replies can be compared with ==.
std::vector<std::byte> bytes_of(const ReplyRecord& record)
{
    auto span = reply_bytes(*record);
    return { span.begin(), span.end() };
}

// The expected bytes of a reply that carries these entries.
std::vector<std::byte> expected_reply(const std::vector<PortSurveyEntry>& entries)
{
    std::vector<test::SurveyRow> rows;
    for (auto const& e : entries)
        rows.push_back({ e.pid, e.state, e.port });
    return test::survey_reply(rows);
}

std::vector<std::byte> survey_request()
{
    // Two int32 values in host byte order: 8, equal to the request's length, then 8026.
    std::vector<std::byte> request(8);
    int32_t header[2] = { 8, 8026 };
    std::memcpy(request.data(), header, sizeof header);
    return request;
}

ReplyRecord run_survey()
{
    auto request = survey_request();
    ReplyRecord reply;
    // cmdForStatPort writes its answer through the pointer into reply.
    LEXPCFunction::cmdForStatPort(request, &reply);
    return reply;
}

TEST(TextInt32Value, Table)
{
    struct Case {
        std::string_view text;
        int32_t value;
    };
    // The table shows the reading rule. Leading white space, Unicode spaces included, is skipped
    // and one optional sign is taken. Decimal digits are then read up to the first other
    // character, and values outside int32 clamp, so 2147483648 gives INT32_MAX. Anything else
    // before the digits gives 0.
    for (auto [text, value] : {
             Case { "10", 10 },
             Case { "7b", 7 },
             Case { "b7", 0 },
             Case { "", 0 },
             Case { "0", 0 },
             Case { "007", 7 },
             Case { "   42", 42 },
             Case { "\t\n\r\v\f 42", 42 },
             Case { "\xc2\xa0" "12", 12 },          // no-break space
             Case { "\xe3\x80\x80" "12", 12 },      // ideographic space
             Case { "\xef\xbc\x91\xef\xbc\x92", 0 }, // full-width digits are not read
             Case { "+5", 5 },
             Case { "-5", -5 },
             Case { "- 5", 0 },
             Case { "--5", 0 },
             Case { "+-5", 0 },
             Case { " +", 0 },
             Case { "0x10", 0 },
             Case { "12 34", 12 },
             Case { "8765 (LISTEN)", 8765 },
             Case { "2147483647", INT32_MAX },
             Case { "2147483648", INT32_MAX },
             Case { "99999999999999999999999999", INT32_MAX },
             Case { "-2147483648", INT32_MIN },
             Case { "-2147483649", INT32_MIN },
             Case { "-99999999999999999999999999", INT32_MIN },
             Case { "\xff" "5", 0 }, // a byte that is no character stops the white space
         })
        EXPECT_EQ(text_int32_value(text), value) << '"' << text << '"';
}

TEST(ReadPortSurvey, Lines)
{
    struct Case {
        const char* name;
        std::string_view listing;
        std::vector<PortSurveyEntry> entries;
    };
    // A line ending in (LISTEN) gets state 1 and any other line gets state 0. The port is read
    // after the last colon, a repeated (pid, port) pair keeps its first state, and in these cases
    // a pid followed by only one or two spaces gives no entry.
    for (auto const& c : {
             Case { "empty", "", {} },
             Case { "only a line feed", "\n", {} },
             Case { "one entry", "sshd      101     root    3u  IPv4 0x1      0t0  TCP *:22 (LISTEN)\n", { { 101, 1, 22 } } },
             Case { "no final line feed", "x 101   y:22 (LISTEN)", { { 101, 1, 22 } } },
             Case { "pid then one space", "sshd      101 root    3u  IPv4 0x1      0t0  TCP *:22 (LISTEN)\n", {} },
             Case { "pid then two spaces, decimal device behind",
                 "sshd      101  root    3u  IPv4  11151      0t0  TCP *:22 (LISTEN)\n", {} },
             Case { "decimal device column not read",
                 "python3   5233                root    3u     IPv4  11151      0t0      TCP 127.0.0.1:8765 (LISTEN)\n",
                 { { 5233, 1, 8765 } } },
             Case { "thread line not read",
                 "python3   6878 6919 python3   root    3u     IPv4  25630      0t0      TCP 127.0.0.1:52333 (LISTEN)\n",
                 {} },
             Case { "escaped command name",
                 "a\\x20b    7220                root    3u     IPv4  26380      0t0      TCP 127.0.0.1:34111 (LISTEN)\n",
                 { { 7220, 1, 34111 } } },
             Case { "IPv6 address", "srv   9     u   TCP [fe80::1%lo]:4433 (LISTEN)", { { 9, 1, 4433 } } },
             Case { "state 0 when not ending in (LISTEN)", "srv   9     u   TCP *:80 (LISTEN) ", { { 9, 0, 80 } } },
             Case { "port clamped", "srv   9     u   TCP *:4294967297 (LISTEN)", { { 9, 1, INT32_MAX } } },
             Case { "same pair twice", "a   5     x:1 (LISTEN)\nb   5     y:1 (LISTEN)\n", { { 5, 1, 1 } } },
             Case { "same pid, other state, same port", "a   5     x:1 (LISTEN)\nb   5     y:1 LISTEN\n",
                 { { 5, 1, 1 } } },
         })
        EXPECT_EQ(read_port_survey(c.listing).value(), c.entries) << c.name;
}

TEST(BuildPortSurveyReply, EmptyAndTwoEntries)
{
    // Even with no entries the reply is 432 bytes; two entries give 844 = 20 + 2 * 412, the layout
    // the real-lsof test reads.
    auto empty = build_port_survey_reply(8026, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(bytes_of(empty).size(), 432u);
    EXPECT_EQ(bytes_of(empty), expected_reply({}));

    std::vector<PortSurveyEntry> two { { 101, 1, 22 }, { 202, 0, 8080 } };
    auto reply = build_port_survey_reply(8026, two);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size, 844);
    EXPECT_EQ(bytes_of(reply), expected_reply(two));
}

class PortSurveyWithFakeLsof : public ::testing::Test {
protected:
    TempDir m_dir;
    FakeTool m_lsof { m_dir.path(), "lsof" };
    ScopedToolPath m_path { m_dir.path() };
};

TEST_F(PortSurveyWithFakeLsof, CraftedListingByteForByte)
{
    // A line without a colon takes its port from the start of the line, so "4242" gives 4242 and
    // "nocolon" gives 0. The relay line ends in LISTEN without parentheses, so its state is 0 and
    // its port comes after the last colon.
    m_lsof.set_output(
        "COMMAND     PID   TID TASKCMD   USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
        "sshd        101                 root    3u  IPv4  11151      0t0  TCP *:22 (LISTEN)\n"
        "sshd        101                 root    4u  IPv6  11153      0t0  TCP [::]:22 (LISTEN)\n"
        "python3     202                 root    5u  IPv6  11200      0t0  TCP [::1]:8765 (LISTEN)\n"
        "python3     202   203 python3   root    5u  IPv6  11200      0t0  TCP [::1]:8765 (LISTEN)\n"
        "nginx       303                 root    6u  IPv4  11300      0t0  TCP *:80 (LISTEN)\n"
        "nginx       304                 www     6u  IPv4  11300      0t0  TCP *:80 (LISTEN)\n"
        "short       405  root    7u  IPv4  11400      0t0  TCP *:9000 (LISTEN)\n"
        "nocolon     506                 root    8u  unix  11500      0t0  LISTEN-socket (LISTEN)\n"
        "4242        507                 root    9u  unix  11600      0t0  sock (LISTEN)\n"
        "relay       608                 root   10u  IPv4  11700      0t0  TCP 10.0.0.1:4444->10.0.0.2:5555 "
        "(ESTABLISHED) LISTEN\n"
        "launchd       1     root   11u  IPv6 0x8c1b2e3f4a5b6c7d      0t0  TCP *:631 (LISTEN)\n"
        "lowercase   709                 root   12u  IPv4  11800      0t0  TCP *:7000 (listen)\n"
        "sshd        101                 root   13u  IPv4  11900      0t0  TCP 10.0.0.1:22 (LISTEN)\n");

    auto reply = run_survey();
    ASSERT_TRUE(reply);
    // The header and the lowercase line are dropped by grep; the thread line and the
    // line whose pid is followed by two spaces give nothing; repeats of (22, 101) and
    // the decimal DEVICE numbers never become entries.
    EXPECT_EQ(bytes_of(reply),
        expected_reply({ { 101, 1, 22 }, { 202, 1, 8765 }, { 303, 1, 80 }, { 304, 1, 80 }, { 506, 1, 0 },
            { 507, 1, 4242 }, { 608, 0, 5555 }, { 1, 1, 631 } }));
    // lsof's -n and -P keep addresses and ports numeric, so the port can be read as digits.
    EXPECT_EQ(m_lsof.calls(), (std::vector<std::vector<std::string>> { { "-n", "-P" } }));
}

TEST_F(PortSurveyWithFakeLsof, NothingListeningGivesThe432ByteReply)
{
    // A header alone, or only a line not in LISTEN state, leaves the same empty reply as no output
    // at all.
    for (auto const* output : { "", "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n",
             "sshd   101     root  3u  IPv4  TCP *:22 (ESTABLISHED)\n" }) {
        m_lsof.set_output(output);
        auto reply = run_survey();
        ASSERT_TRUE(reply);
        EXPECT_EQ(bytes_of(reply), expected_reply({})) << output;
    }
}

TEST_F(PortSurveyWithFakeLsof, OutputThatIsNotUtf8GivesNoEntries)
{
    // In the C locale grep passes the line on as it is instead of calling it binary.
    ScopedEnv locale("LC_ALL", "C");
    m_lsof.set_output("sshd        101                 root    3u  IPv4  11151      0t0  TCP *:22 (LISTEN) \xff\xfe\n");
    auto reply = run_survey();
    ASSERT_TRUE(reply);
    EXPECT_EQ(bytes_of(reply), expected_reply({}));
}

TEST_F(PortSurveyWithFakeLsof, FailingLsofStillAnswers)
{
    m_lsof.set_output("sshd        101                 root    3u  IPv4  11151      0t0  TCP *:22 (LISTEN)\n");
    // lsof's exit status is ignored, and its output is still read.
    m_lsof.set_exit_status(1);
    auto reply = run_survey();
    ASSERT_TRUE(reply);
    EXPECT_EQ(bytes_of(reply), expected_reply({ { 101, 1, 22 } }));
}

TEST_F(PortSurveyWithFakeLsof, NullPointersAndShortRequestsWriteNothing)
{
    auto request = survey_request();
    // A null reply pointer means nothing is run.
    LEXPCFunction::cmdForStatPort(request, nullptr);
    ReplyRecord reply = LEXPCFunction::cmdSimpleReply(7, 7);
    // An empty request leaves the earlier reply in place, while a 7-byte request, one short of the
    // 8-byte form, leaves reply empty; lsof never runs in either case.
    LEXPCFunction::cmdForStatPort({}, &reply);
    EXPECT_TRUE(reply);
    LEXPCFunction::cmdForStatPort(std::span(request).first(7), &reply);
    EXPECT_FALSE(reply);
    EXPECT_TRUE(m_lsof.calls().empty());
}

bool lsof_installed()
{
    // Only these fixed directories are checked, independent of the search path.
    for (auto const* dir : { "/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin" }) {
        if (::access((std::string(dir) + "/lsof").c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

TEST(PortSurveyWithRealLsof, OwnListenerAppearsOnceWithPidAndPort)
{
    if (!lsof_installed())
        GTEST_SKIP() << "lsof is not installed";

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    // The zeroed address leaves port 0, so bind takes any free port, which getsockname then
    // reports.
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
    int32_t port = ntohs(addr.sin_port);

    // A second thread makes lsof print a task line for the same socket as well, whose
    // numbers must not turn into entries.
    std::promise<void> done;
    std::thread waiter([future = done.get_future()] { future.wait(); });
    auto reply = run_survey();
    done.set_value();
    waiter.join();

    ASSERT_TRUE(reply);
    auto bytes = bytes_of(reply);
    int32_t n = reply->result;
    ASSERT_GE(n, 1);
    // Each entry takes 412 bytes after a 20-byte head, and the entry count is in reply->result.
    ASSERT_EQ(bytes.size(), 20u + 412u * static_cast<size_t>(n));
    std::vector<PortSurveyEntry> ours;
    for (int32_t i = 0; i < n; ++i) {
        PortSurveyEntry e {};
        // Within an entry the state sits at offset 0, the pid at 4 and the port at 108; only
        // entries on our port are kept.
        std::memcpy(&e.state, bytes.data() + 20 + 412 * i, 4);
        std::memcpy(&e.pid, bytes.data() + 20 + 412 * i + 4, 4);
        std::memcpy(&e.port, bytes.data() + 20 + 412 * i + 108, 4);
        if (e.port == port)
            ours.push_back(e);
    }
    // Exactly one entry must remain, with this process's pid, state 1 and the bound port, even
    // with the second thread alive.
    EXPECT_EQ(ours, (std::vector<PortSurveyEntry> { { static_cast<int32_t>(::getpid()), 1, port } }));
}

}
}
