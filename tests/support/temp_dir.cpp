/*
 * Gives tests a throwaway folder and small file helpers: TempDir creates a uniquely named folder
 * under the system temporary folder and deletes it, with its contents, on destruction.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace quillmoor::test {

TempDir::TempDir()
{
    auto pattern = (std::filesystem::temp_directory_path() / "quillmoor-test-XXXXXX").string();
    // mkdtemp writes the unique name over the XXXXXX in pattern's own buffer, so pattern then
    // holds the created path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // Errors only end the walk or skip an entry, so the destructor never throws and still attempts
    // remove_all.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The check comes after the write, so both a failed open and a failed write throw.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> folder_names(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The names are sorted because the order of directory iteration is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

}
