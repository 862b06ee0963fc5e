#pragma once

#include <spawn.h>

namespace quillmoor {

// posix_spawn attributes and file actions for a tool the daemon starts, destroyed on
// every path. The daemon ignores SIGPIPE for its sockets; a tool gets the default
// disposition back and an empty signal mask, so that a pipeline such as "lsof | grep"
// ends the usual way.
class ToolSpawn {
public:
    ToolSpawn();
    ~ToolSpawn();
    ToolSpawn(const ToolSpawn&) = delete;
    ToolSpawn& operator=(const ToolSpawn&) = delete;

    const posix_spawnattr_t* attr() const { return &m_attr; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }

private:
    posix_spawnattr_t m_attr;
    posix_spawn_file_actions_t m_actions;
};

}
