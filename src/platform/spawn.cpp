/*
 * Prepares the posix_spawn attributes and file actions a started tool uses, and destroys both when
 * the object goes out of scope.
 */
#include "platform/spawn.h"

#include <csignal>

namespace quillmoor {

ToolSpawn::ToolSpawn()
{
    posix_spawnattr_init(&m_attr);
    posix_spawn_file_actions_init(&m_actions);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&m_attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&m_attr, &none);
    // posix_spawn applies the default set and the empty mask above only when these flags are set.
    posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

ToolSpawn::~ToolSpawn()
{
    posix_spawn_file_actions_destroy(&m_actions);
    posix_spawnattr_destroy(&m_attr);
}

}
