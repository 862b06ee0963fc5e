#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor {

// Runs the line with "/bin/bash -c" and returns what it printed on standard output;
// no string when that is not valid UTF-8 or when bash cannot be started.
std::optional<std::string> run_shell_command(std::string_view command_line);

// One single-quoted shell word whose value is `text`.
std::string shell_quote(std::string_view text);

}
