/*
 * Builds a bash script that plays a named tool, plus three files beside it: the call log, the text
 * to print and the exit status. The script reads the last two on every run, so set_output and
 * set_exit_status change later calls without rewriting the script. calls() parses the log back
 * into one argument list per call, in the order the calls took the lock.
 */
#include "support/fake_tool.h"

#include "support/temp_dir.h"

#include <fstream>
#include <stdexcept>

namespace quillmoor::test {

FakeTool::FakeTool(const std::filesystem::path& dir, const std::string& name, const std::string& stdout_text,
    int exit_status)
    : m_script(dir / name)
    , m_log(dir / (name + ".calls"))
    , m_output(dir / (name + ".stdout"))
    , m_status(dir / (name + ".status"))
{
    // Each call appends its argument count on a line, then each argument ended by a NUL,
    // under a lock so that concurrent calls do not mix.
    write_file(m_script,
        "#!/bin/bash\n"
        "exec 9>>'" + m_log.string() + "'\n"
        "flock 9\n"
        "{ printf '%d\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >&9\n"
        "exec 9>&-\n"
        "cat '" + m_output.string() + "'\n"
        "exit \"$(cat '" + m_status.string() + "')\"\n");
    // Owner rwx and r-x for group and others, so any user may read and run the script.
    std::filesystem::permissions(m_script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read
            | std::filesystem::perms::group_exec | std::filesystem::perms::others_read
            | std::filesystem::perms::others_exec);
    // The log starts empty, so calls() reports nothing until the script has run, even when the
    // folder held an older log.
    write_file(m_log, "");
    set_output(stdout_text);
    set_exit_status(exit_status);
}

void FakeTool::set_output(const std::string& stdout_text) { write_file(m_output, stdout_text); }

void FakeTool::set_exit_status(int status) { write_file(m_status, std::to_string(status)); }

std::vector<std::vector<std::string>> FakeTool::calls() const
{
    std::string log = read_file(m_log);
    std::vector<std::vector<std::string>> calls;
    size_t pos = 0;
    while (pos < log.size()) {
        auto newline = log.find('\n', pos);
        if (newline == std::string::npos)
            throw std::runtime_error("corrupt fake-tool log");
        // A call with the arguments `a` and `b c` logs "2\na\0b c\0". The count 2 is read here,
        // then two NUL-ended pieces. Because pieces end at NUL, arguments containing newlines or
        // empty arguments come back intact.
        size_t count = std::stoul(log.substr(pos, newline - pos));
        pos = newline + 1;
        std::vector<std::string> args;
        for (size_t i = 0; i < count; ++i) {
            auto nul = log.find('\0', pos);
            // A log that ends inside a call, before all its NULs, throws.
            if (nul == std::string::npos)
                throw std::runtime_error("corrupt fake-tool log");
            args.push_back(log.substr(pos, nul - pos));
            pos = nul + 1;
        }
        calls.push_back(std::move(args));
    }
    return calls;
}

}
