// Placeholder until this handler family is built; answers failure everywhere.
#include "system/launchd.h"

namespace quillmoor {

int32_t unload_launchd_job(std::string_view) { return -1; }
int32_t toggle_launchd_job(int32_t, std::string_view, std::string_view) { return -1; }
int32_t is_launchd_job_loaded(std::string_view) { return 0; }

}
