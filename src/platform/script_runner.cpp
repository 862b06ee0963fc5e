#include "platform/script_runner.h"

#include "platform/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmoor {

ErrorOr<void> run_apple_script(std::string_view source)
{
    ToolSpawn setup;
    posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    // The source travels as one argument, never through a shell, so no character of a
    // client's text is ever read as shell syntax.
    std::string script(source);
    char program[] = "osascript";
    char dash_e[] = "-e";
    char* argv[] = { program, dash_e, script.data(), nullptr };
    pid_t pid = -1;
    if (int rc = posix_spawnp(&pid, program, setup.actions(), setup.attr(), argv, environ); rc != 0)
        return fail(rc, "starting osascript");

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return fail_errno("waiting for osascript");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(EIO, "the script reported an error");
    return {};
}

}
