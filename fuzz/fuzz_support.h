#pragma once

// What the fuzz targets share: a check that stops the run with a message, a scratch
// folder on a memory file system, and plain file helpers for the targets that work on
// files.

#include "platform/unique_fd.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace quillmoor::fuzz {

// A broken property is a finding like a crash: libFuzzer saves the input that broke it.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what)
{
    if (!holds)
        fail(what);
}

// A folder of this process's own, made once, on /dev/shm when there is one so that
// file work costs no disk.
inline const std::string& scratch_folder()
{
    static const std::string folder = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/quillmoor-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            fail("cannot make a scratch folder");
        return pattern;
    }();
    // The targets remove their files after each input, so the folder is empty at a
    // normal exit. Registered once `folder` is made, the removal runs before `folder`
    // is destroyed.
    static const bool removed_at_exit = std::atexit([] { ::rmdir(scratch_folder().c_str()); }) == 0;
    (void)removed_at_exit;
    return folder;
}

inline void write_file(const std::string& path, std::span<const uint8_t> contents, mode_t mode)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        fail("cannot write the input file");
    if (!contents.empty() && ::write(fd.get(), contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
        fail("short write of the input file");
}

inline std::vector<uint8_t> read_file(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        fail("the file is gone");
    std::vector<uint8_t> contents;
    std::array<uint8_t, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0)
            fail("cannot read the file back");
        if (n == 0)
            return contents;
        contents.insert(contents.end(), buffer.begin(), buffer.begin() + n);
    }
}

// The number of entries in `folder`, "." and ".." not counted.
inline size_t entries_in(const std::string& folder)
{
    std::unique_ptr<DIR, decltype(&::closedir)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        fail("cannot list the scratch folder");
    size_t count = 0;
    while (auto* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    return count;
}

}
