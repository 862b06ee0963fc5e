/*
 * Builds an AppleScript or a pkgutil command line from request text, runs it, and maps the outcome
 * to a small integer result.
 */
#include "system/login_items.h"

#include "platform/script_runner.h"
#include "platform/utf8.h"
#include "service/dispatcher.h"
#include "service/shell.h"

namespace quillmoor {

std::string apple_script_string_literal(std::string_view text)
{
    std::string doubled;
    doubled.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            doubled += '\\';
        doubled += c;
    }
    std::string literal = "\"";
    literal.reserve(doubled.size() + 2);
    // Example: the text a\"b becomes "a\\\"b", the second pass escaping only the quote.
    for (char c : doubled) {
        if (c == '"')
            literal += '\\';
        literal += c;
    }
    literal += '"';
    return literal;
}

std::string login_item_removal_script(std::string_view name)
{
    return "tell application \"System Events\" to delete every login item whose name is "
        + apple_script_string_literal(name);
}

std::string pkg_forget_command(std::string_view package_id) { return "pkgutil --forget " + shell_quote(package_id); }

int64_t LEXPCFunction::ac_removeLoginItem(std::string_view item_name)
{
    auto name = decode_utf8(item_name);
    // An undecodable or empty name returns 0, apart from success 1 and failure -1, and runs
    // nothing.
    if (!name || name->empty())
        return 0;
    // What went wrong inside the script is not passed on: every failure is -1.
    if (!run_apple_script(login_item_removal_script(*name)))
        return -1;
    return 1;
}

int64_t LEXPCFunction::removePkgInfoBy(std::string_view package_id)
{
    auto id = decode_utf8(package_id);
    // An undecodable or empty id returns 0, the same value as a run whose output shows no "Error".
    if (!id || id->empty())
        return 0;
    // pkgutil's outcome is judged from its standard output alone.
    auto output = run_shell_command(pkg_forget_command(*id));
    // No output at all, when bash could not start or printed non-UTF-8, also counts as failure.
    if (!output || output->find("Error") != std::string::npos)
        return -2;
    return 0;
}

}
