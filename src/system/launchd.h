/*
 * Each handler takes raw request text, decodes it as UTF-8 itself, and returns a 32-bit status.
 */
#pragma once

// Commands 8019, 8040 and 8041: launchd jobs through launchctl.

#include <cstdint>
#include <string_view>

namespace quillmoor {

int32_t unload_launchd_job(std::string_view path);
int32_t toggle_launchd_job(int32_t action, std::string_view label, std::string_view plist_path);
int32_t is_launchd_job_loaded(std::string_view label);

}
