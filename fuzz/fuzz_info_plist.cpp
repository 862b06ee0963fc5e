// The companion's Info.plist read and rewrite (command 8007) on a fresh file in a
// memory file system for each input. The first byte is `hidden`, the rest the file. A
// file whose top level is a dictionary must be rewritten with LSUIElement set and every
// other key kept, unless some value cannot be carried by the XML form (then it is
// refused); any file that is not rewritten must be left exactly as it was, with nothing
// left beside it.

#include "files/dock_flag.h"
#include "fuzz_support.h"

#include <cstring>
#include <memory>
#include <plist/plist.h>
#include <string>
#include <vector>

using namespace quillmoor;
using quillmoor::fuzz::check;
using quillmoor::fuzz::fail;

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Plist parse(const std::vector<uint8_t>& contents)
{
    plist_t root = nullptr;
    if (!contents.empty())
        plist_from_memory(reinterpret_cast<const char*>(contents.data()), static_cast<uint32_t>(contents.size()), &root);
    return Plist(root);
}

bool is_dict(const Plist& root) { return root && plist_get_node_type(root.get()) == PLIST_DICT; }

struct XmlFree {
    void operator()(char* xml) const { plist_to_xml_free(xml); }
};

std::string xml_of(plist_t root)
{
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &text, &length);
    std::unique_ptr<char, XmlFree> owned(text);
    if (!owned)
        fail("plist_to_xml");
    return std::string(owned.get(), length);
}

// The file's tree with the flag set, written as XML, reads back as a tree that writes the
// same XML. The tree is parsed afresh rather than copied: the library's copy of a string
// that holds a NUL keeps the string's length but not its bytes.
bool reads_back_as_itself(const std::vector<uint8_t>& contents, bool hidden)
{
    Plist copy = parse(contents);
    plist_dict_set_item(copy.get(), "LSUIElement", plist_new_bool(hidden ? 1 : 0));
    std::string xml = xml_of(copy.get());
    plist_t parsed = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &parsed);
    Plist back(parsed);
    return back && xml_of(back.get()) == xml;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return 0;
    bool hidden = bytes[0] & 1;
    const std::string& folder = fuzz::scratch_folder();
    const std::string path = folder + "/Info.plist";
    std::vector<uint8_t> contents(bytes + 1, bytes + size);
    fuzz::write_file(path, contents, 0644);

    Plist before = parse(contents);
    bool written = set_dock_hidden(hidden, path);
    std::vector<uint8_t> now = fuzz::read_file(path);
    if (!is_dict(before))
        check(!written, "a file whose top level is not a dictionary is refused");
    else if (!written)
        check(!reads_back_as_itself(contents, hidden), "a dictionary is refused only when its XML form loses a value");
    check(fuzz::entries_in(folder) == 1, "nothing left beside the file");
    if (!written) {
        check(now == contents, "a refused file is left as it was");
    } else {
        Plist after = parse(now);
        check(is_dict(after), "the rewritten file is a dictionary");
        plist_t flag = plist_dict_get_item(after.get(), "LSUIElement");
        uint8_t value = 2;
        if (flag && plist_get_node_type(flag) == PLIST_BOOLEAN)
            plist_get_bool_val(flag, &value);
        check(value == (hidden ? 1 : 0), "LSUIElement is the boolean asked for");
        // The whole tree, every other key included, read back from the file is the old
        // tree with the flag set.
        plist_dict_set_item(before.get(), "LSUIElement", plist_new_bool(hidden ? 1 : 0));
        check(xml_of(after.get()) == xml_of(before.get()), "every other key keeps its value");
    }
    ::unlink(path.c_str());
    return 0;
}
