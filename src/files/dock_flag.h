#pragma once

// Command 8007: the companion's LSUIElement flag in its own Info.plist.

#include <string>

namespace quillmoor {

// Edits the Info.plist of the companion location compiled into the daemon.
bool set_dock_hidden(bool hidden);
// The same on a given Info.plist.
bool set_dock_hidden(bool hidden, const std::string& info_plist_path);

}
