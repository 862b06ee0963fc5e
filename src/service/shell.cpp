#include "service/shell.h"

#include "platform/spawn.h"
#include "platform/system.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmoor {

std::optional<std::string> run_shell_command(std::string_view command_line)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return std::nullopt;
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    ToolSpawn setup;
    posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), STDOUT_FILENO);

    std::string line(command_line);
    char bash[] = "/bin/bash";
    char dash_c[] = "-c";
    char* argv[] = { bash, dash_c, line.data(), nullptr };
    pid_t pid = -1;
    if (posix_spawn(&pid, bash, setup.actions(), setup.attr(), argv, environ) != 0)
        return std::nullopt;
    write_end.reset();

    // Read to the end before waiting, so that output larger than the pipe never stalls.
    // A read error ends the output where it stands.
    std::string output;
    (void)sys::read_chunks(read_end.get(), [&](std::span<const std::byte> piece) -> ErrorOr<void> {
        output.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    });
    read_end.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // The child has been reaped here: its process id may already belong to another
    // process, so nothing is ever signalled after this point.

    if (!is_valid_utf8(output))
        return std::nullopt;
    return output;
}

std::string shell_quote(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}
