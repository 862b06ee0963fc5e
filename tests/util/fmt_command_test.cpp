/*
 * Runs the built quillmoorctl binary with fmt subcommands and checks its exit status, standard
 * output and standard error against tables of expected results. Each test looks the binary up
 * through binary_path and skips when it is not executable. run_program returns the exit code and
 * both captured streams of one run.
 */
#include "support/daemon.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using quillmoor::test::binary_path;
using quillmoor::test::run_program;

namespace {

// One command line after the program name, with the exit status and the exact standard output
// expected; the rows that fail expect empty output.
struct CliCase {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
};

// The fmt subcommand of the real quillmoorctl runs the utilities in the CLI's own
// process; no daemon is started for it.
TEST(FmtCommand, PrintsResultsAndExitStatus)
{
    std::string ctl = binary_path("quillmoorctl");
    if (access(ctl.c_str(), X_OK) != 0)
        GTEST_SKIP() << ctl << " is not built (build the quillmoorctl target)";
    // Options may come before or after the operands: the first two rows differ only in where
    // --locale sits, and both expect the same text.
    const std::vector<CliCase> cases {
        { { "fmt", "size", "1500000", "--locale", "de_DE" }, 0, "1,5 MB\n" },
        { { "fmt", "--locale", "de_DE", "size", "1500000" }, 0, "1,5 MB\n" },
        { { "fmt", "size", "1500000", "--locale", "en_US" }, 0, "1.5 MB\n" },
        { { "fmt", "size", "1500000", "--binary", "--locale", "en_US" }, 0, "1.4 MB\n" },
        { { "fmt", "size", "18446744073709551615", "--no-delimiter", "--locale", "en_US" }, 0, "18.4EB\n" },
        { { "fmt", "size", "1500000", "--number-only", "--locale", "en_US" }, 0, "1.5\n" },
        { { "fmt", "digits", "1234567", "3", "--locale", "de_DE" }, 0, "1.23 MB\n" },
        { { "fmt", "mb", "5", "--delimiter", "_" }, 0, "  5_B\n" },
        { { "fmt", "unit", "1000001" }, 0, "MB\n" },
        { { "fmt", "speed", "0.15" }, 0, "0.2 B/s\n" },
        { { "fmt", "speed", "1500", "--no-space" }, 0, "1.5KB/s\n" },
        { { "fmt", "is-parent", "/", "/tmp" }, 0, "true\n" },
        { { "fmt", "truncate", "abcdefghij", "5", "--mode", "2" }, 0, "a...j\n" },
        { { "fmt", "version", "beta2" }, 0, "2\n" },
        { { "fmt", "build-version", "1.2.3" }, 1, "" },
        { { "fmt", "compare", "1.10", "1.2" }, 0, "true\n" },
        { { "fmt", "compare", "1.10" }, 0, "false\n" },
        { { "fmt", "bundle", "/nonexistent-quillmoor/x" }, 1, "" },
        { { "fmt", "unescape", "caf\\u00e9" }, 0, "caf\xC3\xA9\n" },
        { { "fmt", "unescape", "abc\\" }, 1, "" },
        { { "fmt", "md5", "message digest" }, 0, "f96b697d7cb7938d525a2f31aaf161d0\n" },
    };
    for (auto const& c : cases) {
        // The binary path itself is argv[0], followed by the case's arguments.
        std::vector<std::string> argv { ctl };
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = run_program(argv);
        // where joins the arguments, each followed by a space, to label a failure; the exit-status
        // check also prints the captured standard error.
        std::string where;
        for (auto const& a : c.args)
            where += a + " ";
        EXPECT_EQ(result.exit_code, c.exit_code) << where << result.err;
        EXPECT_EQ(result.out, c.out) << where;
    }
}

TEST(FmtCommand, RefusesBadArguments)
{
    std::string ctl = binary_path("quillmoorctl");
    if (access(ctl.c_str(), X_OK) != 0)
        GTEST_SKIP() << ctl << " is not built (build the quillmoorctl target)";
    // args is copied on each iteration so the program path can be put in front of it. Every
    // refusal must exit non-zero, write nothing to standard output and write something to standard
    // error.
    for (auto args : std::vector<std::vector<std::string>> {
             { "fmt", "size", "-5" },
             { "fmt", "digits", "1000", "256" },
             { "fmt" },
         }) {
        args.insert(args.begin(), ctl);
        auto result = run_program(args);
        EXPECT_NE(result.exit_code, 0) << args.back();
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
    }
}

}
