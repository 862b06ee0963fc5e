/*
 * Checks run_shell_command and shell_quote by running real shell command lines. The cases pin down
 * what comes back: standard output only, a result regardless of exit status, and no value for
 * output with the bytes ff fe while the UTF-8 "é" passes. They also cover a megabyte of output,
 * background children that still hold the pipe, and SIGPIPE being ignored in the calling process.
 * A quoted hostile string must reach printf unchanged and create no file.
 */
#include "service/shell.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace quillmoor {
namespace {

TEST(RunShellCommand, OutputCases)
{
    struct Case {
        const char* line;
        std::optional<std::string> output;
    };
    // Exit status does not matter: "Error" comes back after exit 1, and "" after exit 3. Text
    // written to standard error is not part of the result.
    for (auto const& c : { Case { "true", "" }, Case { "printf Error; exit 1", "Error" },
             Case { "echo oops >&2", "" }, Case { "printf 'a\\nb\\n'", "a\nb\n" },
             Case { "printf '\\xff\\xfe'", std::nullopt }, Case { "printf 'caf\\xc3\\xa9'", "caf\xc3\xa9" },
             Case { "exit 3", "" } }) {
        EXPECT_EQ(run_shell_command(c.line), c.output) << c.line;
    }
}

TEST(RunShellCommand, OneMegabyteOfOutputDoesNotStall)
{
    // 1048576 bytes is far more than a pipe holds, so a runner that waited for the exit before
    // reading would hang here.
    auto out = run_shell_command("head -c 1048576 /dev/zero | tr '\\0' 'q'");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 1048576u);
    EXPECT_EQ(out->find_first_not_of('q'), std::string::npos);
}

TEST(RunShellCommand, ReturnsOnlyWhenBackgroundChildrenCloseTheOutput)
{
    // The background child holds the pipe: the runner reads until it is done too.
    auto out = run_shell_command("(sleep 0.2; printf late) & printf early");
    ASSERT_TRUE(out);
    // The order follows the writes: "early" at once, then "late" after 0.2 s.
    EXPECT_EQ(*out, "earlylate");
}

TEST(RunShellCommand, ToolsGetDefaultSigpipe)
{
    // With SIGPIPE ignored, `yes` would see EPIPE and report an error instead of ending
    // quietly; the daemon ignores SIGPIPE, so the runner must restore it.
    signal(SIGPIPE, SIG_IGN);
    // PIPESTATUS[0] is the exit status of yes. 141 is 128 plus SIGPIPE's number, the shell's code
    // for a death by that signal. The disposition is set back to default right after the call so
    // that later tests are not affected.
    auto out = run_shell_command("yes 2>&1 | head -n 1; echo \"${PIPESTATUS[0]}\"");
    signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "y\n141\n");
}

TEST(ShellQuote, Cases)
{
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Each ' becomes '\'' (close, escaped quote, reopen), for example it's gives 'it'\''s'.
    // Everything else, including $, backquotes and backslashes, stays literal inside the quotes.
    for (auto [in, out] : { Case { "", "''" }, Case { "plain", "'plain'" }, Case { "it's", "'it'\\''s'" },
             Case { "''", "''\\'''\\'''" }, Case { "a b;$x`y`\\", "'a b;$x`y`\\'" } })
        EXPECT_EQ(shell_quote(in), out) << in;
}

TEST(ShellQuote, HostileTextReachesTheProgramAsOneArgument)
{
    test::TempDir dir;
    auto marker = dir / "pwned";
    std::string hostile = "a b; touch " + marker.string() + " $(touch " + marker.string() + ") 'q' \"dq\" `x` \\ \n*";
    // The quoted empty string is still one argument, so printf prints a second "|" for it; that
    // gives the trailing "||".
    auto out = run_shell_command("printf '%s|' " + shell_quote(hostile) + " " + shell_quote(""));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, hostile + "||");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}
}
