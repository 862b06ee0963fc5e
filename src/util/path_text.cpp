#include "file_size.h"
#include "md5.h"
#include "text.h"

#include <array>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unistd.h>
#include <vector>

namespace quillmoor {

namespace {

// The first match of `pattern` in `subject`, or none.
FileSize::OptionalText first_match(const char16_t* pattern, const icu::UnicodeString& subject)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(icu::UnicodeString(pattern), subject, 0, status);
    if (U_FAILURE(status) || !matcher.find(status) || U_FAILURE(status))
        return std::nullopt;
    icu::UnicodeString match = matcher.group(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return match;
}

struct UserEntry {
    icu::UnicodeString home;
    icu::UnicodeString login_name;
};

std::optional<UserEntry> current_user_entry()
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    passwd entry {};
    passwd* found = nullptr;
    while (true) {
        int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return std::nullopt;
        return UserEntry { icu::UnicodeString::fromUTF8(entry.pw_dir ? entry.pw_dir : ""),
            icu::UnicodeString::fromUTF8(entry.pw_name ? entry.pw_name : "") };
    }
}

// Folder extensions that the system presents to the user as one file.
constexpr std::array<const char16_t*, 14> package_extensions {
    u"app", u"appex", u"bundle", u"component", u"framework", u"kext", u"mdimporter",
    u"mpkg", u"pkg", u"plugin", u"prefpane", u"qlgenerator", u"saver", u"xpc",
};

icu::UnicodeString last_component_extension(const icu::UnicodeString& path)
{
    int32_t end = path.length();
    while (end > 0 && path[end - 1] == u'/')
        --end;
    int32_t start = path.lastIndexOf(u'/', 0, end) + 1;
    int32_t dot = path.lastIndexOf(u'.', start, end - start);
    // A leading full stop marks a hidden name, not an extension.
    if (dot <= start)
        return icu::UnicodeString();
    return icu::UnicodeString(path, dot + 1, end - dot - 1);
}

}

icu::UnicodeString user_home_path_guess(const icu::UnicodeString& home, const icu::UnicodeString& login_name)
{
    std::vector<icu::UnicodeString> pieces = text::split(home, u'/');
    icu::UnicodeString result(u"/Users/");
    return result.append(pieces.size() > 2 ? pieces[2] : login_name);
}

bool is_file_package(const icu::UnicodeString& path)
{
    icu::UnicodeString extension = last_component_extension(path);
    bool listed = false;
    for (const char16_t* candidate : package_extensions)
        listed = listed || extension.caseCompare(icu::UnicodeString(candidate), U_FOLD_CASE_DEFAULT) == 0;
    if (!listed)
        return false;
    std::optional<std::string> bytes = text::to_utf8(path);
    if (!bytes || bytes->find('\0') != std::string::npos)
        return false;
    struct stat st {};
    if (lstat(bytes->c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode);
}

bool FileSize::ac_isParentPath(const Text& self, const OptionalText& path)
{
    if (!path)
        return false;
    auto without_trailing_separators = [](Text p) {
        while (p.endsWith(u"/"))
            p.truncate(p.length() - 1);
        return p;
    };
    std::vector<Text> parent = text::path_components(without_trailing_separators(self));
    std::vector<Text> child = text::path_components(without_trailing_separators(*path));
    if (parent.size() >= child.size())
        return false;
    for (size_t i = 0; i < parent.size(); ++i) {
        if (parent[i] != child[i])
            return false;
    }
    return true;
}

FileSize::Text FileSize::ac_getUserHomePath()
{
    std::optional<UserEntry> user = current_user_entry();
    if (!user) {
        // A user without an entry in the user database has no home directory and no
        // login name; the user id stands in for the name.
        return user_home_path_guess(Text(), Text(std::to_string(geteuid()).c_str(), -1, Text::kInvariant));
    }
    return user_home_path_guess(user->home, user->login_name);
}

FileSize::Text FileSize::ac_truncatesString(const Text& self, int32_t mode, int64_t length)
{
    if (length < 1)
        return Text();
    if (self.length() <= length)
        return self;
    static constexpr std::array<const char16_t*, 4> ellipses { u"", u"", u".", u".." };
    Text ellipsis(length < 4 ? ellipses[static_cast<size_t>(length)] : u"...");
    // The target is shorter than the receiver here, so it fits in 32 bits.
    int32_t const target = static_cast<int32_t>(length);
    int32_t const kept = target - ellipsis.length();
    int32_t const cut = self.length() - kept;
    int32_t start;
    switch (mode) {
    case 0:
        start = 0;
        break;
    case 1:
        start = kept;
        break;
    default:
        start = kept / 2;
        break;
    }
    Text result(self);
    result.replace(start, cut, ellipsis);
    return result;
}

FileSize::OptionalText FileSize::ac_versionString(const Text& self)
{
    return first_match(u"\\d+(\\.\\d+)*", self);
}

FileSize::OptionalText FileSize::ac_buildVersionString(const Text& self)
{
    OptionalText inside = first_match(u"(?<=\\().*(?=\\))", self);
    if (!inside)
        return std::nullopt;
    return ac_versionString(*inside);
}

bool FileSize::ac_compareVersion(const Text& self, const OptionalText& other)
{
    if (!other || self == *other)
        return false;
    std::vector<Text> a = text::split(self, u'.');
    std::vector<Text> b = text::split(*other, u'.');
    for (size_t i = 0; i < a.size(); ++i) {
        if (i >= b.size())
            return true;
        int64_t const x = text::integer_value(a[i]);
        int64_t const y = text::integer_value(b[i]);
        if (x < y)
            return false;
        if (x > y)
            return true;
        if (i + 1 == a.size() && b.size() > a.size()) {
            for (size_t j = i + 1; j < b.size(); ++j) {
                if (text::integer_value(b[j]) >= 1)
                    return false;
            }
            return true;
        }
    }
    return true;
}

FileSize::OptionalText FileSize::ac_findBundlePath(const Text& self)
{
    // Walks up one parent at a time; a loop rather than recursion so that a very deep
    // path cannot exhaust the stack.
    Text path(self);
    while (!path.isEmpty()) {
        if (is_file_package(path))
            return path;
        Text parent = text::parent_path(path);
        if (parent.length() == path.length())
            return std::nullopt;
        path = parent;
    }
    return std::nullopt;
}

FileSize::OptionalText FileSize::ac_replaceUnicode(const Text& self)
{
    Text prepared(self);
    prepared.findAndReplace(Text(u"\\u"), Text(u"\\U"));
    prepared.findAndReplace(Text(u"\""), Text(u"\\\""));
    prepared.insert(0, u'"').append(u'"');
    // The text is handed to the parser as UTF-8; a text without a UTF-8 form never
    // reaches it.
    if (!text::to_utf8(prepared))
        return std::nullopt;
    OptionalText parsed = text::parse_quoted_string(prepared);
    if (!parsed)
        return std::nullopt;
    parsed->findAndReplace(Text(u"\\r\\n"), Text(u"\n"));
    return parsed;
}

FileSize::OptionalText FileSize::ac_md5String(const Text& self)
{
    std::optional<std::string> bytes = text::to_utf8(self);
    if (!bytes)
        return std::nullopt;
    return Md5::ac_md5String(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

}
