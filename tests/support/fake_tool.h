#pragma once

// A recording stand-in for a platform tool that cannot exist here (launchctl, pkgutil,
// osascript): a script that logs every call's arguments, prints a set text and exits
// with a set status.

#include <filesystem>
#include <string>
#include <vector>

namespace quillmoor::test {

class FakeTool {
public:
    // Writes the script `dir`/`name`. Put `dir` first on PATH.
    FakeTool(const std::filesystem::path& dir, const std::string& name, const std::string& stdout_text = {},
        int exit_status = 0);

    void set_output(const std::string& stdout_text);
    void set_exit_status(int status);

    // Every call so far, in order, each the list of its arguments (without the name).
    std::vector<std::vector<std::string>> calls() const;

private:
    std::filesystem::path m_script;
    std::filesystem::path m_log;
    std::filesystem::path m_output;
    std::filesystem::path m_status;
};

}
