#pragma once

// Commands 8023 and 8028 (LEXPCFunction::ac_removeLoginItem and removePkgInfoBy): the
// pieces they build, for the tests.

#include <string>
#include <string_view>

namespace quillmoor {

// `text` as one AppleScript string literal: in double quotes, each backslash doubled
// first and then each double quote escaped, so that the added backslashes stay single.
std::string apple_script_string_literal(std::string_view text);

// The script that deletes every login item whose name is exactly `name`.
std::string login_item_removal_script(std::string_view name);

// The command line that makes the installer forget the receipt `package_id`.
std::string pkg_forget_command(std::string_view package_id);

}
