// Placeholder until this handler family is built; answers failure everywhere.
#include "system/kext.h"

namespace quillmoor {

bool LEKextManager::getKextRunningStatusByBundleId(const std::string&) { return false; }
bool LEKextManager::unloadKextWithBundleId(const std::string&) { return false; }
int64_t LEKextManager::ac_uninstallKextWithPath(std::string_view) { return -1; }
int64_t LEKextManager::ac_uninstallKextWithBundleId(std::string_view) { return -1; }

}
