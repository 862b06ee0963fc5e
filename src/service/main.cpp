// quillmoor-helperd: the privileged helper of the Quillmoor application. It reads no
// arguments, environment or configuration files: its settings are compiled in.

#include "platform/settings.h"
#include "service/listener.h"

#include <csignal>
#include <cstdio>

int main()
{
    using namespace quillmoor;

    // A peer that goes away while its reply is written must not end the daemon.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return 1;

    const Settings& settings = build_settings();
    LEDaemonListenerDelegate delegate(settings);
    auto listener = XPCListener::initWithMachServiceName(settings);
    if (!listener) {
        (void)std::fprintf(stderr, "quillmoor-helperd: cannot listen on %s: %s\n", settings.socket_path().c_str(),
            listener.error().message().c_str());
        return 1;
    }
    listener->setDelegate(&delegate);
    listener->resume();
}
