#pragma once

// Moving items into a user's Trash folder under free names.

#include "platform/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quillmoor {

// The last component of a path cut into a base name and an extension: the extension is
// the text after the last "." unless that "." is the first character; none without such
// a ".". "report.final.pdf" gives "report.final" and "pdf", ".profile" gives ".profile"
// and no extension, "notes." gives "notes" and an empty extension.
struct NameParts {
    std::string base;
    std::optional<std::string> extension;
};

NameParts split_name(std::string_view last_component);

// The candidate of the given index: 0 the base name alone, 1 the base name and the time
// text, n >= 2 the base name, the time text and n - 1; then the extension, when there is
// one, after a ".". A name without an extension gets none, not a bare ".".
std::string trash_candidate(const NameParts& parts, uint64_t index, std::string_view time_text);

// The current time as the process's locale writes a medium time, every ":" turned into ".".
ErrorOr<std::string> trash_time_text();

using TimeTextSource = std::function<ErrorOr<std::string>()>;

// Moves the item at `source` (its final component not followed) into the folder ".Trash"
// of `home` under the first free candidate name, and returns that name. The Trash must
// be a real folder, not a symbolic link, owned by `owner` or by root; it is not made when
// missing. A candidate is taken when anything, even a dangling link, has its name; the
// move never replaces a name, so a name taken between two candidates sends the walk on.
// An item on another file system is not moved (EXDEV).
ErrorOr<std::string> move_to_trash_in_home(std::string_view source, const std::string& home, uid_t owner,
    const TimeTextSource& time_text = trash_time_text);

}
