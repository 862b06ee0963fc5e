#pragma once

#include <string>
#include <sys/types.h>

namespace quillmoor {

// The daemon's configuration, fixed when it is built (see cmake/Settings.cmake).
struct Settings {
    std::string app_group;
    std::string socket_dir;
    std::string companion_app;
    std::string peer_executable;
    uid_t peer_owner_uid { 0 };
    std::string peer_sha256;
    std::string peer_group;

    std::string service_name() const { return app_group + ".helper"; }
    std::string socket_path() const { return socket_dir + "/" + service_name() + ".sock"; }
    std::string companion_info_plist() const { return companion_app + "/Contents/Info.plist"; }
};

// The settings compiled into this program.
const Settings& build_settings();

}
