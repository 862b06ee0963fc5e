#pragma once

// The peer requirement: only the companion's executable, running as the process that
// connected, is served.

#include "platform/error.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace quillmoor {

// Who is at the other end of an accepted socket, as the kernel captured it at connect.
struct PeerIdentity {
    pid_t pid { -1 };
    uid_t uid { 0 };
    gid_t gid { 0 };  // the effective group at connect
    UniqueFd pidfd;   // holds the process itself, so a reused pid never passes
};

ErrorOr<PeerIdentity> identify_peer(int socket_fd);

// Evaluates the peer against the requirement of `settings`. Anything that cannot be
// evaluated is a refusal.
ErrorOr<void> check_peer_requirement(const PeerIdentity& peer, const Settings& settings);

// The full path of a process's executable, as /proc reports it; no string on failure.
std::optional<std::string> process_executable_path(pid_t pid);

// Whether the process held by `pidfd` is still running.
bool pidfd_is_alive(int pidfd);

}
