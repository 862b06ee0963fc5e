/*
 * Tests the process helpers on real child processes. proc_name and proc_pidpath fill a caller
 * buffer, kill_process and kill_process_verified send SIGKILL, get_task_port answers with a
 * 16-byte reply, and ProcessHandleTable numbers processes. kill_process returns 0 or -1.
 * kill_process_verified also gives -3 for an empty or non-UTF-8 name and -4 when the pid has no
 * process or the name fits neither its name nor its path. The shared handle table drops entries of
 * exited processes at the next lookup, so its sizes are checked as differences.
 */
#include "system/processes.h"

#include "platform/process_info.h"
#include "platform/process_table.h"
#include "support/child.h"
#include "support/temp_dir.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::killed_by_sigkill;
using test::sleep_binary;
using test::SleepingChild;
using test::unused_pid;

std::string own_name()
{
    std::array<char, 4096> buffer {};
    // An empty string means the lookup failed.
    return proc_name(::getpid(), buffer) > 0 ? std::string(buffer.data()) : std::string();
}

TEST(ProcInfo, NameAndPathOfAChild)
{
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    std::array<char, 4096> buffer {};
    // The result is the name's length, 5 for "sleep".
    ASSERT_EQ(proc_name(child.pid(), buffer), 5);
    EXPECT_STREQ(buffer.data(), "sleep");

    std::array<char, 4096> path {};
    auto expected = fs::canonical(sleep_binary()).string();
    // The path is compared with the canonical path of the sleep binary, links resolved, and the
    // result is its length.
    ASSERT_EQ(proc_pidpath(child.pid(), path), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(path.data()), expected);

    std::array<char, 5> small {};
    EXPECT_EQ(proc_name(child.pid(), small), 0) << "a name that does not fit is not cut";
    // A pid with no process and pid 0 both give 0.
    EXPECT_EQ(proc_pidpath(unused_pid(), path), 0);
    EXPECT_EQ(proc_name(0, buffer), 0);
}

TEST(KillProcess, KillsAChildWithSigkill)
{
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    // 0 means the signal was sent, and the wait status shows that SIGKILL ended the child.
    EXPECT_EQ(kill_process(child.pid()), 0);
    EXPECT_TRUE(killed_by_sigkill(child.wait()));
}

TEST(KillProcess, RefusesItsOwnProcessAndItsThreads)
{
    EXPECT_EQ(kill_process(::getpid()), -1);

    // A thread's id is a valid target of kill(2) on Linux and would stop this whole
    // process; had anything been sent, this test program would be gone.
    std::promise<pid_t> tid;
    std::promise<void> done;
    std::thread thread([&] {
        tid.set_value(::gettid());
        done.get_future().wait();
    });
    pid_t thread_id = tid.get_future().get();
    EXPECT_EQ(kill_process(thread_id), -1);
    auto name = own_name();
    ASSERT_FALSE(name.empty());
    // The verified form refuses these ids with -1 too, although the name matches this process.
    EXPECT_EQ(kill_process_verified(thread_id, name), -1);
    EXPECT_EQ(kill_process_verified(::getpid(), name), -1);
    done.set_value();
    thread.join();
}

TEST(KillProcess, PidNotInUse)
{
    EXPECT_EQ(kill_process(unused_pid()), -1);
    // kill_process gives -1, while the verified form reports the missing process as -4.
    EXPECT_EQ(kill_process_verified(unused_pid(), "sleep"), -4);
}

// kill_process and kill_process_verified with pids 0 and -1, run as the first process of
// a process-id namespace of its own beside a sleeping sibling: had a signal been sent to
// the process group or to every process, only that sibling could have received it.
TEST(KillProcess, PidsZeroAndMinusOneSendNothing)
{
    // The pipe carries the five results from the innermost child back to this process.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t outer = ::fork();
    if (outer == 0) {
        ::close(fds[0]);
        // Without root, a new pid namespace also needs a new user namespace; exit code 2 marks
        // that unshare failed, so the parent can skip.
        int flags = CLONE_NEWPID | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
        if (::unshare(flags) < 0)
            ::_exit(2);
        // The first child forked after unshare is process 1 of the new namespace.
        pid_t inner = ::fork();
        if (inner == 0) {
            ::setsid();
            std::array<int32_t, 5> results {};
            {
                SleepingChild sibling;
                // The sibling's state is read before it leaves scope.
                results = { kill_process(0), kill_process(-1), kill_process_verified(0, "sleep"),
                    kill_process_verified(-1, "sleep"), sibling.running() ? 1 : 0 };
            }
            auto n = ::write(fds[1], results.data(), sizeof results);
            ::_exit(n == sizeof results ? 0 : 1);
        }
        // The inner child's exit code is passed out unchanged.
        int status = 0;
        ::waitpid(inner, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    ::close(fds[1]);
    std::array<int32_t, 5> results {};
    // The write end was closed above, so a child that dies without writing gives a short read
    // instead of a hang.
    auto n = ::read(fds[0], results.data(), sizeof results);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(outer, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "this machine allows no process-id namespace for the test";
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof results));
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    // Neither id names a process entry, so both lookups fail first.
    EXPECT_EQ(results[2], -4);
    EXPECT_EQ(results[3], -4);
    EXPECT_EQ(results[4], 1) << "the sibling was signalled";
}

// A copy of sleep named "napper" in a folder named "Quillmoor Helpers": its name and
// its path differ, so each test can tell which of the two matched.
class KillVerified : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir / "Quillmoor Helpers");
        fs::copy_file(sleep_binary(), napper);
        // owner_all makes sure that the copy can be run by this user.
        fs::permissions(napper, fs::perms::owner_all);
    }

    test::TempDir dir;
    fs::path napper = dir / "Quillmoor Helpers" / "napper";
};

TEST_F(KillVerified, Cases)
{
    struct Case {
        std::string name;
        int32_t result;
    };
    // A name counts when it occurs, with exact case, anywhere in the process name or path. "app"
    // lies inside "napper" and "Helpers/napper" inside the path, while "Napper" or a trailing
    // space gives -4 and an empty or non-UTF-8 name gives -3.
    const std::vector<Case> cases {
        { "napper", 0 },
        { "app", 0 },
        { "Quillmoor Helpers", 0 },
        { "Helpers/napper", 0 },
        { "Napper", -4 },
        { "quillmoor helpers", -4 },
        { "sleep", -4 },
        { "napper ", -4 },
        { "", -3 },
        { "\xff", -3 },
        { "nap\xc3", -3 },
    };
    for (auto const& c : cases) {
        // Each case gets a fresh child, since a matching case kills it.
        SleepingChild child(napper.string());
        ASSERT_GT(child.pid(), 0);
        EXPECT_EQ(kill_process_verified(child.pid(), c.name), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_TRUE(killed_by_sigkill(child.wait())) << c.name;
        } else {
            // A refused name must leave the child untouched.
            EXPECT_TRUE(child.running()) << c.name;
        }
    }
}

TEST_F(KillVerified, RealSleepByItsName)
{
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    // Case matters for the real sleep too.
    EXPECT_EQ(kill_process_verified(child.pid(), "Sleep"), -4);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(kill_process_verified(child.pid(), "sleep"), 0);
    EXPECT_TRUE(killed_by_sigkill(child.wait()));
}

// Four 4-byte fields, 16 bytes in all, matching the size field the tests expect.
struct TaskPortReplyFields {
    int32_t size, magic, result;
    uint32_t task_port;
};

TaskPortReplyFields fields(const ReplyRecord& reply)
{
    TaskPortReplyFields out {};
    auto bytes = reply_bytes(*reply);
    EXPECT_EQ(bytes.size(), kTaskPortReplySize);
    std::memcpy(&out, bytes.data(), sizeof out);
    return out;
}

TEST(TaskPort, LiveChildGetsAHandleThatIsReused)
{
    SleepingChild first, second;
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(second.pid(), 0);
    auto& table = ProcessHandleTable::shared();

    auto reply = get_task_port(first.pid());
    ASSERT_TRUE(reply);
    auto a = fields(reply);
    EXPECT_EQ(a.size, 16);
    EXPECT_EQ(a.magic, 8001);
    EXPECT_EQ(a.result, 0);
    EXPECT_NE(a.task_port, 0u);
    // The shared table may already hold entries from other tests, so later sizes are measured from
    // here.
    size_t after_first = table.size();

    auto again = fields(get_task_port(first.pid()));
    EXPECT_EQ(again.result, 0);
    // A second request for the same pid gives the same handle and adds no entry.
    EXPECT_EQ(again.task_port, a.task_port);
    EXPECT_EQ(table.size(), after_first);

    auto b = fields(get_task_port(second.pid()));
    EXPECT_EQ(b.result, 0);
    EXPECT_NE(b.task_port, 0u);
    EXPECT_NE(b.task_port, a.task_port);
    EXPECT_EQ(table.size(), after_first + 1);

    // Once the first child has exited its entry goes at the next request.
    ::kill(first.pid(), SIGKILL);
    first.wait();
    // Asking for the second child also drops the reaped first child's entry, so the size goes from
    // after_first + 1 back to after_first.
    EXPECT_EQ(fields(get_task_port(second.pid())).task_port, b.task_port);
    EXPECT_EQ(table.size(), after_first);
}

TEST(TaskPort, NoProcessGivesANonZeroResultAndNoHandle)
{
    struct Case {
        pid_t pid;
        int32_t result;
    };
    // An unused pid gives ESRCH, and pids 0 and -1 give EINVAL; each still gets a full 16-byte
    // reply with handle 0.
    for (auto [pid, result] : { Case { unused_pid(), ESRCH }, Case { 0, EINVAL }, Case { -1, EINVAL } }) {
        auto reply = fields(get_task_port(pid));
        EXPECT_EQ(reply.size, 16);
        EXPECT_EQ(reply.magic, 8001);
        EXPECT_EQ(reply.result, result) << pid;
        EXPECT_EQ(reply.task_port, 0u) << pid;
    }
}

TEST(TaskPort, ExitedButUnreapedProcessHasNoHandle)
{
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    ::kill(child.pid(), SIGKILL);
    // The child is left unreaped, yet it still gets ESRCH and no new table entry.
    child.wait_until_exited();
    size_t before = ProcessHandleTable::shared().size();
    auto reply = fields(get_task_port(child.pid()));
    EXPECT_EQ(reply.result, ESRCH);
    EXPECT_EQ(reply.task_port, 0u);
    EXPECT_LE(ProcessHandleTable::shared().size(), before);
}

TEST(ProcessHandleTable, OneEntryPerProcessNumberedFromOne)
{
    // A fresh table, not the shared one, so handles start at 1.
    ProcessHandleTable table;
    SleepingChild a, b;
    auto first = table.handle_for(a.pid());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(table.handle_for(a.pid()).value_or(0), *first);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.handle_for(b.pid()).value_or(0), 2u);
    EXPECT_EQ(table.size(), 2u);
    // Handles go on rising with each new process, including this process itself.
    EXPECT_EQ(table.handle_for(::getpid()).value_or(0), 3u);

    ::kill(b.pid(), SIGKILL);
    b.wait();
    // The lookup of a drops b's exited entry, leaving a and this process, so the size is 2.
    EXPECT_EQ(table.handle_for(a.pid()).value_or(0), *first);
    EXPECT_EQ(table.size(), 2u);
    auto missing = table.handle_for(b.pid());
    ASSERT_FALSE(missing);
    // A pid whose process is gone gives an error carrying ESRCH instead of a handle.
    EXPECT_EQ(missing.error().code, ESRCH);
}

}
}
