#include "system/kext.h"

#include "files/path_list.h"
#include "platform/system.h"
#include "platform/utf8.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <memory>

namespace quillmoor {

namespace {

// A text the record can hold: UTF-8, no NUL inside (it would end the text early), and
// short enough to leave room for the NUL. Anything else would be cut, and a cut path or
// identifier could name another extension or a folder above the bundle.
bool fits_record(std::string_view text)
{
    return text.size() < kKextLookupFieldSize && text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

std::string_view field_text(const char (&field)[kKextLookupFieldSize])
{
    return { field, ::strnlen(field, kKextLookupFieldSize) };
}

void store_field(char (&field)[kKextLookupFieldSize], std::string_view text)
{
    std::memset(field, 0, kKextLookupFieldSize);
    std::memcpy(field, text.data(), text.size());
}

using Matcher = void (*)(const std::string&, const KextInfo&, kext_lookup_record*);

// Walks every loaded extension in the registry's order with `matcher`. A registry with
// no dictionary to give leaves the record as it is.
void walk_loaded_kexts(Matcher matcher, kext_lookup_record* record)
{
    auto entries = kext_registry().copy_loaded_kext_info(std::nullopt);
    if (!entries)
        return;
    for (auto const& entry : *entries)
        matcher(entry.bundle_id, entry.info, record);
}

std::optional<std::string> look_up(const std::optional<std::string>& input,
    char (kext_lookup_record::*input_field)[kKextLookupFieldSize],
    char (kext_lookup_record::*output_field)[kKextLookupFieldSize], Matcher matcher)
{
    if (!input || input->empty() || !fits_record(*input))
        return std::nullopt;
    auto record = std::make_unique<kext_lookup_record>();
    store_field((*record).*input_field, *input);
    walk_loaded_kexts(matcher, record.get());
    return std::string(field_text((*record).*output_field));
}

bool exists(const std::string& path)
{
    // The existence test follows a final symbolic link, as the bundle a link names is
    // what would be uninstalled; the removal itself then deletes the link alone.
    return sys::fstat_at(AT_FDCWD, path.c_str(), 0).has_value();
}

int64_t remove_bundle(const std::string& path)
{
    std::array<std::string_view, 1> list { path };
    return remove_path_list(list);
}

}

void kext_path_matcher(const std::string& key, const KextInfo& value, kext_lookup_record* record)
{
    if (!value.bundle_path || !fits_record(*value.bundle_path) || !fits_record(key))
        return;
    if (*value.bundle_path == field_text(record->path))
        store_field(record->bundle_id, key);
}

void kext_bundle_id_matcher(const std::string& key, const KextInfo& value, kext_lookup_record* record)
{
    if (!value.bundle_path || !fits_record(*value.bundle_path) || !fits_record(key))
        return;
    if (key == field_text(record->bundle_id))
        store_field(record->path, *value.bundle_path);
}

std::optional<std::string> find_kext_bundle_id_by_path(const std::optional<std::string>& path)
{
    return look_up(path, &kext_lookup_record::path, &kext_lookup_record::bundle_id, kext_path_matcher);
}

std::optional<std::string> find_kext_path_by_bundle_id(const std::optional<std::string>& bundle_id)
{
    return look_up(bundle_id, &kext_lookup_record::bundle_id, &kext_lookup_record::path, kext_bundle_id_matcher);
}

bool LEKextManager::getKextRunningStatusByBundleId(const std::string& bundle_id)
{
    std::array<std::string, 1> filter { bundle_id };
    auto entries = kext_registry().copy_loaded_kext_info(std::span<const std::string>(filter));
    if (!entries)
        return false;
    bool started = false;
    for (auto const& entry : *entries) {
        if (entry.bundle_id == bundle_id)
            started = entry.info.started.value_or(false);
    }
    return started;
}

bool LEKextManager::unloadKextWithBundleId(const std::string& bundle_id)
{
    return kext_registry().unload_kext_with_identifier(bundle_id) == 0;
}

int64_t LEKextManager::ac_uninstallKextWithPath(std::string_view text)
{
    auto path = decode_utf8(text);
    if (!path || !exists(*path))
        return -2;

    auto bundle_id = find_kext_bundle_id_by_path(path);
    // A path the lookup record cannot hold whole cannot be told apart from a loaded
    // extension's bundle, so it is neither unloaded nor removed.
    if (!bundle_id)
        return -1;
    if (!bundle_id->empty() && getKextRunningStatusByBundleId(*bundle_id) && !unloadKextWithBundleId(*bundle_id))
        return -1;
    return remove_bundle(*path);
}

int64_t LEKextManager::ac_uninstallKextWithBundleId(std::string_view text)
{
    auto bundle_id = decode_utf8(text);
    if (!bundle_id || bundle_id->empty())
        return -3;

    // The bundle's path is taken while the extension is still loaded: an unloaded
    // extension is no longer listed.
    auto path = find_kext_path_by_bundle_id(bundle_id);
    if (getKextRunningStatusByBundleId(*bundle_id) && !unloadKextWithBundleId(*bundle_id))
        return -1;
    if (!path || path->empty())
        return -4;
    return remove_bundle(*path);
}

}
