/*
 * Moves an item into a user's Trash folder under the first name nothing there yet has. split_name
 * and trash_candidate only build names from the item's last component, a time text and an index.
 * move_to_trash_in_home opens the item's folder, the home and its Trash, checks who owns the
 * Trash, then tries candidates 0, 1, 2 and on with a rename that never replaces, until one is free
 * or an error other than EEXIST ends the walk.
 */
#include "files/trash.h"

#include "files/item_path.h"
#include "platform/system.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unicode/datefmt.h>
#include <unicode/unistr.h>

namespace quillmoor {

NameParts split_name(std::string_view last_component)
{
    auto dot = last_component.rfind('.');
    // A dot at 0 leaves the whole name as base, so "a.b" splits but ".b" does not.
    if (dot == std::string_view::npos || dot == 0)
        return NameParts { std::string(last_component), std::nullopt };
    return NameParts { std::string(last_component.substr(0, dot)), std::string(last_component.substr(dot + 1)) };
}

std::string trash_candidate(const NameParts& parts, uint64_t index, std::string_view time_text)
{
    std::string name = parts.base;
    // With base "notes", extension "txt" and time text T: index 0 gives "notes.txt", 1 gives
    // "notes T.txt", 3 gives "notes T 2.txt".
    if (index >= 1) {
        name += ' ';
        name += time_text;
    }
    if (index >= 2) {
        name += ' ';
        name += std::to_string(index - 1);
    }
    if (parts.extension) {
        name += '.';
        name += *parts.extension;
    }
    return name;
}

ErrorOr<std::string> trash_time_text()
{
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium));
    if (!format)
        return fail(ENOTSUP, "no time formatter for the locale");
    icu::UnicodeString text;
    format->format(icu::Calendar::getNow(), text);
    std::string out;
    text.toUTF8String(out);
    // Every ':' is replaced, so a text such as "10:15" becomes "10.15".
    for (auto& c : out) {
        if (c == ':')
            c = '.';
    }
    return out;
}

ErrorOr<std::string> move_to_trash_in_home(std::string_view source, const std::string& home, uid_t owner,
    const TimeTextSource& time_text)
{
    auto item = open_item_path(source);
    if (!item)
        return std::unexpected(item.error());

    auto home_fd = sys::open_at(AT_FDCWD, home.c_str(), O_RDONLY | O_DIRECTORY);
    if (!home_fd)
        return std::unexpected(home_fd.error());
    // The Trash lies inside a folder its user controls: it is entered without following a
    // link, and only when that user or root owns it, so that the daemon never moves an
    // item into a folder someone else chose.
    auto trash = open_subfolder(home_fd->get(), ".Trash");
    if (!trash)
        return std::unexpected(trash.error());
    auto st = sys::fstat(trash->get());
    if (!st)
        return std::unexpected(st.error());
    // Root-owned Trash is accepted as well as the owner's own.
    if (st->st_uid != owner && st->st_uid != 0)
        return fail(EPERM, "Trash owned by another user");

    auto parts = split_name(item->name);
    // The loop has no bound; only a free name or a failure other than EEXIST ends it.
    for (uint64_t index = 0;; ++index) {
        std::string text;
        if (index >= 1) {
            // Fetched again for every index from 1 on, so later candidates may carry a later time
            // than earlier ones.
            auto made = time_text();
            if (!made)
                return std::unexpected(made.error());
            text = std::move(*made);
        }
        auto candidate = trash_candidate(parts, index, text);
        auto moved = sys::rename_at2(item->folder.get(), item->name.c_str(), trash->get(), candidate.c_str(),
            RENAME_NOREPLACE);
        if (moved)
            return candidate;
        if (moved.error().code != EEXIST)
            return std::unexpected(moved.error());
    }
}

}
