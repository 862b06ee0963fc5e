/*
 * Tests how login items and package receipts are removed through the osascript and pkgutil tools,
 * using fake tools found through the search path. ac_removeLoginItem builds a "delete every login
 * item" script around apple_script_string_literal and hands it to osascript as the single argument
 * after -e. It gives 1 on success, -1 when the script cannot run or fails, and 0 when the name is
 * refused. removePkgInfoBy passes the identifier to pkgutil --forget and takes its result from the
 * tool's output rather than its exit status.
 */
#include "system/login_items.h"

#include "platform/script_runner.h"
#include "platform/unique_fd.h"
#include "service/dispatcher.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quillmoor {
namespace {

using test::FakeTool;
using test::ScopedToolPath;
using test::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// Every generated script is this prefix followed by the quoted name.
constexpr std::string_view kScriptHead = "tell application \"System Events\" to delete every login item whose name is ";

// Names with the characters that a string literal or a shell would read specially.
struct NameCase {
    std::string_view name;
    std::string_view literal;
};
// Each pair is a name and the literal expected for it; only backslash and double quote are
// escaped, so shell characters and UTF-8 pass through.
constexpr NameCase kNames[] = {
    { "Dropbox", R"("Dropbox")" },
    { "My Helper", R"("My Helper")" },
    { R"(say "hi")", R"("say \"hi\"")" },
    { R"(back\slash)", R"("back\\slash")" },
    { R"(\")", R"("\\\"")" },
    { R"(end\)", R"("end\\")" },
    { "$HOME; rm -rf / `id` 'x'", R"("$HOME; rm -rf / `id` 'x'")" },
    { "caf\xc3\xa9", "\"caf\xc3\xa9\"" },
};

TEST(AppleScriptStringLiteral, BackslashesFirstThenQuotes)
{
    // Order matters: for \" the backslash is doubled first, giving \\", and then the quote gets
    // its own backslash, giving \\\"; escaping quotes first would have that added backslash
    // doubled as well.
    for (auto [name, literal] : kNames)
        EXPECT_EQ(apple_script_string_literal(name), literal) << name;
}

class LoginItems : public ::testing::Test {
protected:
    TempDir m_dir;
    FakeTool m_osascript { m_dir.path(), "osascript" };
    FakeTool m_pkgutil { m_dir.path(), "pkgutil" };
    ScopedToolPath m_path { m_dir.path() };
};

TEST_F(LoginItems, ScriptReachesTheInterpreterAsOneArgument)
{
    Calls expected;
    for (auto [name, literal] : kNames) {
        EXPECT_EQ(LEXPCFunction::ac_removeLoginItem(name), 1) << name;
        // The whole script arrives as one argument, so spaces and shell characters in the name
        // never split it.
        expected.push_back({ "-e", std::string(kScriptHead) + std::string(literal) });
    }
    EXPECT_EQ(m_osascript.calls(), expected);
}

TEST_F(LoginItems, ScriptErrorIsMinusOne)
{
    // A non-zero osascript exit maps to -1 after exactly one run.
    m_osascript.set_exit_status(1);
    EXPECT_EQ(LEXPCFunction::ac_removeLoginItem("Dropbox"), -1);
    EXPECT_EQ(m_osascript.calls().size(), 1u);
}

TEST_F(LoginItems, EmptyOrUndecodableNameRunsNothing)
{
    EXPECT_EQ(LEXPCFunction::ac_removeLoginItem(""), 0);
    EXPECT_EQ(LEXPCFunction::ac_removeLoginItem("bad\xff"), 0);
    EXPECT_EQ(LEXPCFunction::ac_removeLoginItem("\xed\xa0\x80"), 0); // an encoded surrogate
    EXPECT_TRUE(m_osascript.calls().empty());
}

TEST_F(LoginItems, ScriptValueIsNotPrinted)
{
    // osascript prints the script's value; the daemon writes nothing of its own.
    m_osascript.set_output("true\n");
    TempDir out_dir;
    auto out_path = out_dir / "stdout";
    // Flushing first keeps output already buffered by stdio from landing in the capture file.
    std::fflush(stdout);
    UniqueFd saved(::dup(STDOUT_FILENO));
    UniqueFd file(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(saved && file);
    ::dup2(file.get(), STDOUT_FILENO);
    // Standard output points at the file only while ac_removeLoginItem runs, and it is restored
    // before any assertion can print.
    auto result = LEXPCFunction::ac_removeLoginItem("Dropbox");
    ::dup2(saved.get(), STDOUT_FILENO);
    EXPECT_EQ(result, 1);
    // The file stays empty although osascript printed "true".
    EXPECT_EQ(test::read_file(out_path), "");
}

TEST(RunAppleScript, Errors)
{
    TempDir dir;
    {
        // While only_empty is in scope no osascript can be found, so the failure carries ENOENT
        // and the login-item call gives -1.
        ScopedToolPath only_empty(dir.path(), true);
        auto missing = run_apple_script("return 1");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code, ENOENT);
        EXPECT_EQ(LEXPCFunction::ac_removeLoginItem("Dropbox"), -1);
    }
    // This fake osascript exists from here on and is created failing; run_apple_script reports its
    // non-zero exit as EIO.
    FakeTool osascript(dir.path(), "osascript", "", 3);
    ScopedToolPath path(dir.path());
    auto failed = run_apple_script("return 1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EIO);
    osascript.set_exit_status(0);
    EXPECT_TRUE(run_apple_script("return 1"));
    // Only two runs are recorded, because the ENOENT case never reached a tool.
    EXPECT_EQ(osascript.calls(), (Calls { { "-e", "return 1" }, { "-e", "return 1" } }));
}

TEST_F(LoginItems, PackageIdReachesPkgutilUnchanged)
{
    Calls expected;
    for (std::string_view id : { "com.example.app", "com.example.it's", "a b", "$HOME", "x; rm -rf /", "back\\slash",
             "\"dq\"", "`id`", "-rf" }) {
        // The identifier reaches pkgutil unchanged as the one argument after --forget, even when
        // it starts with "-" or holds shell characters.
        EXPECT_EQ(LEXPCFunction::removePkgInfoBy(id), 0) << id;
        expected.push_back({ "--forget", std::string(id) });
    }
    EXPECT_EQ(m_pkgutil.calls(), expected);
}

TEST_F(LoginItems, PkgutilOutputDecides)
{
    struct Case {
        std::string_view output;
        int status;
        int64_t result;
    };
    // The exit status does not matter. Output holding "Error" in exactly that case, or bytes that
    // are not UTF-8, give -2, and anything else gives 0, so "ERROR" and "error:" count as success.
    for (auto [output, status, result] : {
             Case { "", 0, 0 },
             Case { "", 1, 0 },
             Case { "Forgot package 'com.example.app' on '/'.\n", 0, 0 },
             Case { "Error: No receipt for 'com.example.app' found at '/'.\n", 1, -2 },
             Case { "Error", 0, -2 },
             Case { "line one\nan Error later\n", 0, -2 },
             Case { "error: lower case does not count\n", 1, 0 },
             Case { "ERROR\n", 0, 0 },
             Case { "not text \xff\xfe\n", 0, -2 },
         }) {
        m_pkgutil.set_output(std::string(output));
        m_pkgutil.set_exit_status(status);
        EXPECT_EQ(LEXPCFunction::removePkgInfoBy("com.example.app"), result) << output;
    }
}

TEST_F(LoginItems, EmptyOrUndecodablePackageIdRunsNothing)
{
    EXPECT_EQ(LEXPCFunction::removePkgInfoBy(""), 0);
    EXPECT_EQ(LEXPCFunction::removePkgInfoBy("com.\xc0\xae"), 0); // an overlong form
    EXPECT_TRUE(m_pkgutil.calls().empty());
}

TEST(PkgForgetCommand, QuotesTheIdentifier)
{
    // The single quote in the identifier closes the quoted string, is added as \' and a new quoted
    // string opens, giving '\''.
    EXPECT_EQ(pkg_forget_command("com.example.it's"), "pkgutil --forget 'com.example.it'\\''s'");
}

}
}
