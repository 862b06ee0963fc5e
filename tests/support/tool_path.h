#pragma once

// Puts a folder of fake tools first on this process's PATH, which the tool runners
// (bash, system, posix_spawnp) search, and restores PATH afterwards.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmoor::test {

// One environment variable set for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class ScopedToolPath {
public:
    // `dir` first, then the PATH as it was; with `only` set, `dir` alone.
    explicit ScopedToolPath(const std::filesystem::path& dir, bool only = false)
        : m_env("PATH", tool_path(dir, only))
    {
    }

private:
    static std::string tool_path(const std::filesystem::path& dir, bool only)
    {
        char const* old = std::getenv("PATH");
        return only || !old ? dir.string() : dir.string() + ":" + old;
    }

    ScopedEnv m_env;
};

}
