#pragma once

// Commands 8022 and 8027: unloading a kernel extension and deleting its bundle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor {

class LEKextManager {
public:
    LEKextManager() = delete;

    static bool getKextRunningStatusByBundleId(const std::string& bundle_id);
    static bool unloadKextWithBundleId(const std::string& bundle_id);
    // 8027 and 8022: the request's text at byte 8.
    static int64_t ac_uninstallKextWithPath(std::string_view path);
    static int64_t ac_uninstallKextWithBundleId(std::string_view bundle_id);
};

}
