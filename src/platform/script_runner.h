#pragma once

// The AppleScript stand-in: script source run by an osascript-compatible interpreter
// found on PATH.

#include "platform/error.h"

#include <string_view>

namespace quillmoor {

// Runs `osascript -e <source>` without a shell and waits for it. The script's value
// (the interpreter's standard output) is dropped; its messages go to standard error.
// Fails with the spawn error when the interpreter cannot be started (ENOENT when none
// is on PATH) and with EIO when it does not exit with status 0.
ErrorOr<void> run_apple_script(std::string_view source);

}
