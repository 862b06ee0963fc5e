#include "system/launchd.h"

#include "platform/system.h"
#include "platform/utf8.h"
#include "service/shell.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>

namespace quillmoor {

namespace {

// Whether anything exists at the path, following symbolic links, so that a link to
// nothing counts as nothing. The companion names the link, so following it is its
// request.
bool exists_at(const std::string& path) { return sys::fstat_at(AT_FDCWD, path.c_str(), 0).has_value(); }

// The raw wait status of the system shell: 0, exit status x 256, or -1 when the
// shell could not be started.
int32_t run_with_system(const std::string& command_line)
{
    // These commands are defined as system-shell lines, and every client text in them
    // is shell-quoted. glibc's system() counts its concurrent callers around the signal
    // dispositions it changes, so connections may call it at the same time.
    return ::system(command_line.c_str()); // NOLINT(cert-env33-c,concurrency-mt-unsafe)
}

}

int32_t unload_launchd_job(std::string_view path)
{
    auto decoded = decode_utf8(path);
    if (!decoded || !exists_at(*decoded))
        return -1;
    return run_with_system("launchctl unload " + shell_quote(*decoded));
}

int32_t toggle_launchd_job(int32_t action, std::string_view label, std::string_view plist_path)
{
    auto plist = decode_utf8(plist_path);
    if (!plist || !exists_at(*plist))
        return -1;
    if (action != 1 && action != 2)
        return -1;
    // A label that does not decode names no job; no tool runs for it.
    auto job = decode_utf8(label);
    if (!job)
        return -1;

    auto target = shell_quote("system/" + *job);
    auto plist_word = shell_quote(*plist);
    // The and-list runs the second launchctl only when the first succeeded, so the
    // status returned is that of the run that decided the outcome.
    if (action == 1)
        return run_with_system("launchctl enable " + target + " && launchctl load " + plist_word);
    return run_with_system("launchctl disable " + target + " && launchctl unload " + plist_word);
}

int32_t is_launchd_job_loaded(std::string_view label)
{
    auto decoded = decode_utf8(label);
    if (!decoded || decoded->empty())
        return 0;
    // "--" makes grep take a label that begins with "-" as its pattern, never as an
    // option ("-r" would have it search the daemon's whole file system as root).
    auto output = run_shell_command("launchctl list | grep -- " + shell_quote(*decoded));
    return output && !output->empty() ? 1 : 0;
}

}
