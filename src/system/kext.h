#pragma once

// Commands 8022 and 8027: unloading a kernel extension and deleting its bundle.

#include "system/kext_registry.h"

#include <cstddef>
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

inline constexpr size_t kKextLookupFieldSize = 1024;

// The scratch record of one lookup: the input in one field, the output in the other,
// each NUL-terminated UTF-8 of at most 1023 bytes.
struct kext_lookup_record {
    char path[kKextLookupFieldSize];
    char bundle_id[kKextLookupFieldSize];
};

static_assert(sizeof(kext_lookup_record) == 2 * kKextLookupFieldSize);

// The identifier of the loaded extension whose bundle path is exactly `path` (the last
// one visited when several are), an empty string when none is, and no string when
// `path` is absent or empty, or too long to be held whole in the lookup record.
std::optional<std::string> find_kext_bundle_id_by_path(const std::optional<std::string>& path);

// The bundle path of the loaded extension whose identifier is exactly `bundle_id`, with
// the same conventions.
std::optional<std::string> find_kext_path_by_bundle_id(const std::optional<std::string>& bundle_id);

// The callbacks of the walk over the loaded-extension dictionary: each sees one entry's
// key and information and fills the record's output field when the entry matches its
// input field. An entry's text that is not UTF-8, holds a NUL or does not fit a field
// whole never matches and is never copied.
void kext_path_matcher(const std::string& key, const KextInfo& value, kext_lookup_record* record);
void kext_bundle_id_matcher(const std::string& key, const KextInfo& value, kext_lookup_record* record);

}
