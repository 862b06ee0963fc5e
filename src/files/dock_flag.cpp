#include "files/dock_flag.h"

#include "files/item_path.h"
#include "platform/atomic_file.h"
#include "platform/settings.h"
#include "platform/system.h"

#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <plist/plist.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillmoor {

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

struct XmlFree {
    void operator()(char* xml) const { plist_to_xml_free(xml); }
};
using PlistXml = std::unique_ptr<char, XmlFree>;

// The property-list reader takes a 32-bit length.
ErrorOr<std::vector<char>> read_whole(int fd)
{
    std::vector<char> contents;
    auto r = sys::read_chunks(fd, [&](std::span<const std::byte> piece) -> ErrorOr<void> {
        if (contents.size() + piece.size() > UINT32_MAX)
            return fail(EFBIG, "property list too large");
        auto const* bytes = reinterpret_cast<const char*>(piece.data());
        contents.insert(contents.end(), bytes, bytes + piece.size());
        return {};
    });
    if (!r)
        return std::unexpected(r.error());
    return contents;
}

ErrorOr<std::string> to_xml(plist_t root)
{
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &text, &length);
    PlistXml owned(text);
    if (!owned)
        return fail(ENOMEM, "plist_to_xml");
    return std::string(owned.get(), length);
}

// The XML writer cannot carry every value the binary format holds: a date before year 0
// or after year 9999 is written as text that reads back as another date, or as an empty
// element. Such a file is not rewritten, so that setting one key never changes another.
// (Dates keep only their whole seconds, as the XML form writes them.)
ErrorOr<void> check_reads_back(const std::string& xml)
{
    plist_t parsed = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &parsed);
    Plist back(parsed);
    if (!back)
        return fail(EINVAL, "the rewritten property list does not read back");
    auto again = to_xml(back.get());
    if (!again)
        return std::unexpected(again.error());
    if (*again != xml)
        return fail(EINVAL, "the property list holds a value its XML form cannot carry");
    return {};
}

ErrorOr<void> set_flag(bool hidden, const std::string& info_plist_path)
{
    auto item = open_item_path(info_plist_path);
    if (!item)
        return std::unexpected(item.error());
    // The file is rewritten under its own name: a link there is not followed, and only
    // a regular file is read.
    auto opened = open_regular_file(item->folder.get(), item->name.c_str(), O_RDONLY);
    if (!opened)
        return std::unexpected(opened.error());
    auto const* st = &opened->st;
    auto contents = read_whole(opened->fd.get());
    if (!contents)
        return std::unexpected(contents.error());

    plist_t parsed = nullptr;
    if (!contents->empty())
        plist_from_memory(contents->data(), static_cast<uint32_t>(contents->size()), &parsed);
    Plist root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return fail(EINVAL, "not a property list with a dictionary at its top");

    plist_dict_set_item(root.get(), "LSUIElement", plist_new_bool(hidden ? 1 : 0));

    auto xml = to_xml(root.get());
    if (!xml)
        return std::unexpected(xml.error());
    if (auto r = check_reads_back(*xml); !r)
        return r;

    auto file = AtomicFile::create(item->folder.get(), item->name);
    if (!file)
        return std::unexpected(file.error());
    auto bytes = std::as_bytes(std::span(*xml));
    if (auto r = sys::write_all(file->fd(), bytes); !r)
        return r;
    return file->commit(st->st_mode, st->st_uid, st->st_gid);
}

}

bool set_dock_hidden(bool hidden) { return set_dock_hidden(hidden, build_settings().companion_info_plist()); }

bool set_dock_hidden(bool hidden, const std::string& info_plist_path)
{
    return set_flag(hidden, info_plist_path).has_value();
}

}
