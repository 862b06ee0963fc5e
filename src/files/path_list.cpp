#include "files/path_list.h"

#include "files/item_path.h"
#include "files/remove_tree.h"
#include "files/trash.h"
#include "platform/system.h"
#include "platform/utf8.h"
#include "service/shell.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillmoor {

namespace {

// A list string as a path: none when it is empty or not valid UTF-8. Such strings are
// skipped by removal, trashing and truncation, as a string that decodes to no path is
// by every other action.
std::optional<std::string> list_path(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    return decode_utf8(text);
}

// Only a regular file is cut, and its final component is not followed: a log file that
// its owner swapped for a link to a system file leaves the system file alone.
void truncate_file(const std::string& path)
{
    auto item = open_item_path(path);
    if (!item)
        return;
    auto st = sys::fstat_at(item->folder.get(), item->name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!st || !S_ISREG(st->st_mode))
        return;
    // O_NONBLOCK, because a pipe put in the file's place between the test and the open
    // would otherwise hold the thread.
    auto opened = open_regular_file(item->folder.get(), item->name.c_str(), O_RDWR);
    if (!opened)
        return;
    (void)sys::ftruncate(opened->fd.get(), 0);
}

struct Account {
    std::string home;
    uid_t uid;
};

std::optional<Account> find_account(const std::string& user)
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (size_t { 1 } << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir)
            return std::nullopt;
        return Account { found->pw_dir, found->pw_uid };
    }
}

}

// Whether the text, as a path, names the root folder: spelled with slashes, "." and
// ".." only, or resolving to the root folder itself (also through a link above the final
// component, or a bind mount of the root). A final component that is a link names the
// link. When the root folder cannot be looked at, every path counts as naming it.
bool names_root_folder(const std::string& path)
{
    if (path.starts_with('/')) {
        bool only_dots = true;
        for (size_t start = 0; start <= path.size() && only_dots;) {
            auto end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            auto component = std::string_view(path).substr(start, end - start);
            only_dots = component.empty() || component == "." || component == "..";
            start = end + 1;
        }
        if (only_dots)
            return true;
    }
    auto root = sys::fstat_at(AT_FDCWD, "/", 0);
    if (!root)
        return true;
    auto trimmed = std::string_view(path);
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    auto item = sys::fstat_at(AT_FDCWD, std::string(trimmed).c_str(), AT_SYMLINK_NOFOLLOW);
    return item && item->st_dev == root->st_dev && item->st_ino == root->st_ino;
}

int32_t remove_path_list(PathList paths)
{
    std::vector<std::string> decoded;
    for (auto text : paths) {
        auto path = list_path(text);
        if (!path)
            continue;
        if (names_root_folder(*path))
            return -1;
        decoded.push_back(std::move(*path));
    }
    for (auto const& path : decoded)
        (void)remove_item(path);
    return 0;
}

int32_t trash_path_list(PathList paths)
{
    if (paths.size() < 2)
        return 0;
    auto user = decode_utf8(paths.front());
    if (!user)
        return 0;
    for (auto text : paths.subspan(1)) {
        if (auto path = list_path(text))
            (void)move_to_user_trash(*path, *user);
    }
    return 0;
}

bool move_to_user_trash(const std::string& source, const std::string& user)
{
    auto account = find_account(user);
    if (!account)
        return false;
    return move_to_trash_in_home(source, account->home, account->uid).has_value();
}

int32_t truncate_path_list(PathList paths)
{
    for (auto text : paths) {
        if (auto path = list_path(text))
            truncate_file(*path);
    }
    return 0;
}

int32_t thin_path_list(PathList paths, int32_t arch)
{
    for (auto text : paths)
        (void)lipo_thin_file(decode_utf8(text), arch);
    return 0;
}

bool lipo_thin_file(const std::optional<std::string>& path, int32_t arch)
{
    if (!path)
        return false;
    const char* name = arch == 1 ? "x86_64" : arch == 2 ? "arm64" : nullptr;
    if (!name)
        return true;
    auto quoted = shell_quote(*path);
    (void)run_shell_command("lipo " + quoted + " -thin " + name + " -output " + quoted);
    return true;
}

}
