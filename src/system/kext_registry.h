#pragma once

// The kernel's view of the loaded extensions, behind one small interface: the daemon
// asks it for the loaded-extension dictionary and for an unload, and nothing else.

#include "platform/error.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmoor {

// The information dictionary of one loaded extension: the two keys the daemon reads.
struct KextInfo {
    // "OSBundlePath": where the extension's bundle lies on disk; absent when the entry
    // has none.
    std::optional<std::string> bundle_path;
    // "OSBundleStarted"; absent counts as not started.
    std::optional<bool> started;
};

// One entry of the loaded-extension dictionary: its key, the bundle identifier, and its
// information. Texts are the registry's bytes as they are; whoever reads them checks
// that they are UTF-8.
struct KextEntry {
    std::string bundle_id;
    KextInfo info;
};

class KextRegistry {
public:
    virtual ~KextRegistry() = default;

    // The loaded extensions, in the registry's own visiting order; with a filter, only
    // the entries whose identifier is one of the filter's. An error stands for "no
    // dictionary".
    virtual ErrorOr<std::vector<KextEntry>> copy_loaded_kext_info(
        std::optional<std::span<const std::string>> identifiers)
        = 0;

    // Unloads the extension with exactly this identifier: 0 when it was unloaded, any
    // other value when not.
    virtual int unload_kext_with_identifier(const std::string& bundle_id) = 0;
};

// Linux kernel modules through libkmod: the module's name is the bundle identifier, its
// file (from the modules.dep index) is "OSBundlePath", a module in the live state is
// started, and unloading removes the module from the kernel. Each call works with a
// libkmod context of its own, so calls on different threads share nothing.
class LibkmodKextRegistry final : public KextRegistry {
public:
    ErrorOr<std::vector<KextEntry>> copy_loaded_kext_info(
        std::optional<std::span<const std::string>> identifiers) override;
    int unload_kext_with_identifier(const std::string& bundle_id) override;
};

// The registry the kext handlers use: the libkmod one unless a test has put its own in
// place.
KextRegistry& kext_registry();

// For tests only: makes the handlers use `registry`, which must outlive that use; null
// puts the libkmod registry back.
void set_kext_registry_for_testing(KextRegistry* registry);

}
