/*
 * Answers the kext handlers from the running Linux kernel through libkmod: it lists loaded modules
 * with their file and live state, and removes one by exact name. Each call opens a context, reads
 * the loaded-module list and walks it, with unique_ptr deleters releasing every libkmod reference
 * on each return path. kext_registry hands out this implementation unless a test has stored
 * another in an atomic pointer.
 */
#include "system/kext_registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <libkmod.h>
#include <memory>

namespace quillmoor {

namespace {

// Each deleter drops one libkmod reference, so the wrappers below release what they hold however a
// call returns.
struct KmodContextDeleter {
    void operator()(kmod_ctx* ctx) const { kmod_unref(ctx); }
};
struct KmodListDeleter {
    void operator()(kmod_list* list) const { kmod_module_unref_list(list); }
};
struct KmodModuleDeleter {
    void operator()(kmod_module* module) const { kmod_module_unref(module); }
};

using KmodContext = std::unique_ptr<kmod_ctx, KmodContextDeleter>;
using KmodList = std::unique_ptr<kmod_list, KmodListDeleter>;
using KmodModule = std::unique_ptr<kmod_module, KmodModuleDeleter>;

// The daemon writes no log, so libkmod's messages (by default on standard error) go
// nowhere; every failure reaches the caller as a return value anyway.
void discard_log(void*, int, const char*, int, const char*, const char*, va_list) { }

ErrorOr<KmodContext> open_context()
{
    KmodContext ctx(kmod_new(nullptr, nullptr));
    if (!ctx)
        return fail(ENOMEM, "kmod_new");
    kmod_set_log_fn(ctx.get(), discard_log, nullptr);
    return ctx;
}

ErrorOr<KmodList> loaded_modules(kmod_ctx* ctx)
{
    kmod_list* list = nullptr;
    int rc = kmod_module_new_from_loaded(ctx, &list);
    // libkmod reports a negative errno; negating it gives the error's code.
    if (rc < 0)
        return fail(-rc, "reading the loaded modules");
    return KmodList(list);
}

// Calls `visit` with each loaded module, in the order the kernel lists them.
template<typename Visit>
void for_each_module(kmod_list* list, Visit visit)
{
    kmod_list* entry = nullptr;
    kmod_list_foreach(entry, list)
    {
        // Each entry yields a new module reference, dropped after the visit, so `visit` must not
        // keep the pointer.
        KmodModule module(kmod_module_get_module(entry));
        if (module)
            visit(module.get());
    }
}

std::atomic<KextRegistry*> g_registry_for_testing { nullptr };

}

ErrorOr<std::vector<KextEntry>> LibkmodKextRegistry::copy_loaded_kext_info(
    std::optional<std::span<const std::string>> identifiers)
{
    auto ctx = open_context();
    if (!ctx)
        return std::unexpected(ctx.error());
    auto list = loaded_modules(ctx->get());
    if (!list)
        return std::unexpected(list.error());

    std::vector<KextEntry> entries;
    for_each_module(list->get(), [&](kmod_module* module) {
        const char* name = kmod_module_get_name(module);
        if (!name)
            return;
        // With a filter, a name matching none of its identifiers is skipped; an empty filter
        // therefore yields no entries.
        if (identifiers && std::ranges::find(*identifiers, name) == identifiers->end())
            return;
        KextEntry entry { name, {} };
        if (const char* path = kmod_module_get_path(module))
            entry.info.bundle_path = path;
        // A negative state means libkmod could not read it; `started` then stays absent, which
        // callers treat as not started.
        int state = kmod_module_get_initstate(module);
        if (state >= 0)
            entry.info.started = state == KMOD_MODULE_LIVE;
        entries.push_back(std::move(entry));
    });
    return entries;
}

int LibkmodKextRegistry::unload_kext_with_identifier(const std::string& bundle_id)
{
    auto ctx = open_context();
    // Setup failures come back as negated error codes, so they are never 0.
    if (!ctx)
        return -ctx.error().code;
    auto list = loaded_modules(ctx->get());
    if (!list)
        return -list.error().code;

    // The module is picked from the loaded ones by its exact name: libkmod's lookup by
    // name would also take "a-b" for "a_b".
    int rc = -ENOENT;
    bool found = false;
    for_each_module(list->get(), [&](kmod_module* module) {
        const char* name = kmod_module_get_name(module);
        // `found` stops the walk's work after the first exact match, so at most one removal is
        // tried; no match leaves -ENOENT.
        if (found || !name || bundle_id != name)
            return;
        found = true;
        rc = kmod_module_remove_module(module, 0);
    });
    return rc;
}

KextRegistry& kext_registry()
{
    static LibkmodKextRegistry libkmod_registry;
    // The test pointer is read on every call, so setting or clearing it affects the next lookup.
    if (auto* registry = g_registry_for_testing.load())
        return *registry;
    return libkmod_registry;
}

void set_kext_registry_for_testing(KextRegistry* registry) { g_registry_for_testing.store(registry); }

}
