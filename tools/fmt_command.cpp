// quillmoorctl fmt: tries the string and data utilities by hand. It runs in the CLI's
// own process and never talks to the daemon.

#include "fmt_command.h"

#include "util/file_size.h"
#include "util/md5.h"

#include <cstdio>
#include <optional>
#include <string>
#include <unicode/locid.h>

using quillmoor::FileSize;
using quillmoor::Md5;

namespace {

// Every fmt subcommand binds its arguments into this one record. They can share it because fmt
// requires exactly one subcommand.
struct FmtOptions {
    std::string locale;
    // A single space by default. --no-delimiter overrides this value and passes no delimiter at
    // all.
    std::string delimiter = " ";
    bool no_delimiter = false;
    bool binary = false;
    bool number_only = false;
    bool no_space = false;
    uint64_t size = 0;
    // Shared by digits, where it is the number of significant digits, and truncate, where it is
    // the target length.
    int length = 3;
    // The truncate mode default of 2, which the help text describes as keeping both ends.
    int mode = 2;
    double speed = 0;
    std::string text;
    std::string other;
    bool other_absent = false;
};

// Function-local static so the references that CLI11 stores stay valid after add_fmt_subcommand
// returns, since parsing writes through them and the callbacks read them later.
FmtOptions& options()
{
    static FmtOptions instance;
    return instance;
}

icu::UnicodeString from_utf8(const std::string& s) { return icu::UnicodeString::fromUTF8(s); }

// The --no-delimiter flag wins over any --delimiter value and yields nullopt.
FileSize::OptionalText delimiter()
{
    if (options().no_delimiter)
        return std::nullopt;
    return from_utf8(options().delimiter);
}

// An empty --locale leaves ICU's default locale as it is. Only the subcommands that format numbers
// call this, just before formatting.
void use_locale()
{
    if (options().locale.empty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    // ICU reports a rejected locale through status rather than a return value, which is why status
    // is checked next.
    icu::Locale::setDefault(icu::Locale(options().locale.c_str()), status);
    if (U_FAILURE(status))
        throw CLI::ValidationError("--locale", "ICU does not accept " + options().locale);
}

// Prints the result and ends the command line's processing: exit status 0 for a text
// or a boolean, 1 for an absent result (which prints nothing).
[[noreturn]] void print(const FileSize::OptionalText& result)
{
    // An absent result ends with exit status 1 and writes only the "(absent)" marker to stderr.
    if (!result) {
        std::fprintf(stderr, "(absent)\n");
        throw CLI::RuntimeError(1);
    }
    // toUTF8String appends to its argument, which is why it starts from an empty string.
    std::string bytes;
    result->toUTF8String(bytes);
    std::printf("%s\n", bytes.c_str());
    // CLI::Success is caught by the parse in main and turns into exit status 0.
    throw CLI::Success();
}

[[noreturn]] void print(bool result)
{
    std::printf("%s\n", result ? "true" : "false");
    throw CLI::Success();
}

// Adds the required byte-count positional, rejected when negative, and the --binary flag, then
// returns the subcommand so calls can be chained.
CLI::App* with_size(CLI::App* sub)
{
    sub->add_option("size", options().size, "byte count")->required()->check(CLI::NonNegativeNumber);
    sub->add_flag("--binary", options().binary, "steps of 1024 instead of 1000");
    return sub;
}

// capture_default_str makes the help show the default single space.
void with_delimiter(CLI::App* sub)
{
    sub->add_option("--delimiter", options().delimiter, "text between number and unit")->capture_default_str();
    sub->add_flag("--no-delimiter", options().no_delimiter, "pass an absent delimiter");
}

}

void add_fmt_subcommand(CLI::App& app)
{
    auto* fmt = app.add_subcommand("fmt", "try the size, speed, path, version and digest utilities locally");
    // Exactly one leaf such as size or md5 must follow fmt.
    fmt->require_subcommand(1);
    // Fallthrough lets --locale appear after the leaf subcommand and still be handled by fmt.
    fmt->fallthrough();
    fmt->add_option("--locale", options().locale, "ICU locale for the number formatter, e.g. de_DE");
    auto& o = options();

    auto* size = with_size(fmt->add_subcommand("size", "number-formatter text, e.g. 1.5 MB"));
    with_delimiter(size);
    size->add_flag("--number-only", o.number_only, "leave out delimiter and unit");
    // Captures the static record by reference, which stays valid when CLI11 runs the callback
    // during parsing.
    size->callback([&o] {
        use_locale();
        // The library takes a flag for 1000-based steps, so --binary is negated; --number-only is
        // likewise negated into the unit flag.
        print(FileSize::ac_stringFromSize(o.size, delimiter(), !o.binary, !o.number_only));
    });

    auto* unit = with_size(fmt->add_subcommand("unit", "the unit alone"));
    unit->callback([&o] { print(FileSize::ac_unitStringFromSize(o.size, !o.binary)); });

    auto* digits = with_size(fmt->add_subcommand("digits", "number with LENGTH significant digits"));
    // The 0 to 255 range check makes the later cast to uint8_t lossless.
    digits->add_option("length", o.length, "significant digits")->required()->check(CLI::Range(0, 255));
    with_delimiter(digits);
    digits->callback([&o] {
        use_locale();
        print(FileSize::ac_stringFromSize(o.size, delimiter(), !o.binary, static_cast<uint8_t>(o.length)));
    });

    auto* mb = with_size(fmt->add_subcommand("mb", "units up to megabytes"));
    with_delimiter(mb);
    mb->callback([&o] {
        use_locale();
        print(FileSize::ac_stringFromMBSize(o.size, delimiter(), !o.binary));
    });

    auto* speed = fmt->add_subcommand("speed", "transfer rate in bytes per second");
    speed->add_option("speed", o.speed, "bytes per second")->required();
    speed->add_flag("--no-space", o.no_space, "unit straight after the number");
    speed->callback([&o] {
        use_locale();
        // --no-space picks the variant that puts the unit right after the number.
        print(o.no_space ? FileSize::ac_stringFromNetSpeedWithoutSpacing(o.speed) : FileSize::ac_stringFromNetSpeed(o.speed));
    });

    auto* parent = fmt->add_subcommand("is-parent", "whether PARENT is a strict ancestor of PATH");
    parent->add_option("parent", o.text, "path")->required();
    parent->add_option("path", o.other, "path")->required();
    // Both paths arrive as UTF-8 argv text and are converted to ICU text before the call.
    parent->callback([&o] { print(FileSize::ac_isParentPath(from_utf8(o.text), from_utf8(o.other))); });

    auto* home = fmt->add_subcommand("home", "the /Users path guessed for the current user");
    // Takes no arguments and prints whatever path the library works out.
    home->callback([] { print(FileSize::ac_getUserHomePath()); });

    auto* truncate = fmt->add_subcommand("truncate", "shorten TEXT to LENGTH code units");
    truncate->add_option("text", o.text, "text")->required();
    truncate->add_option("length", o.length, "target length")->required();
    truncate->add_option("--mode", o.mode, "0 keeps the end, 1 the beginning, 2 both")->capture_default_str();
    // The mode number is passed through unchecked.
    truncate->callback([&o] { print(FileSize::ac_truncatesString(from_utf8(o.text), o.mode, o.length)); });

    auto* version = fmt->add_subcommand("version", "the first dotted number in TEXT");
    version->add_option("text", o.text, "text")->required();
    version->callback([&o] { print(FileSize::ac_versionString(from_utf8(o.text))); });

    auto* build = fmt->add_subcommand("build-version", "the first dotted number inside the parentheses of TEXT");
    build->add_option("text", o.text, "text")->required();
    build->callback([&o] { print(FileSize::ac_buildVersionString(from_utf8(o.text))); });

    auto* compare = fmt->add_subcommand("compare", "whether version A is at least B and differs from it");
    compare->add_option("a", o.text, "version")->required();
    compare->add_option("b", o.other, "version");
    // The subcommand pointer is captured so the callback can ask whether the optional b was given.
    compare->callback([&o, compare] {
        FileSize::OptionalText b;
        // count tells an omitted b, passed as nullopt, apart from an explicitly empty one, passed
        // as an empty text.
        if (compare->count("b") > 0)
            b = from_utf8(o.other);
        print(FileSize::ac_compareVersion(from_utf8(o.text), b));
    });

    auto* bundle = fmt->add_subcommand("bundle", "the nearest file package at or above PATH");
    bundle->add_option("path", o.text, "path")->required();
    bundle->callback([&o] { print(FileSize::ac_findBundlePath(from_utf8(o.text))); });

    auto* unescape = fmt->add_subcommand("unescape", "resolve the backslash escapes of TEXT");
    unescape->add_option("text", o.text, "text")->required();
    unescape->callback([&o] { print(FileSize::ac_replaceUnicode(from_utf8(o.text))); });

    auto* md5 = fmt->add_subcommand("md5", "MD5 of the UTF-8 bytes of TEXT");
    md5->add_option("text", o.text, "text")->required();
    md5->callback([&o] {
        // Hashes the argument's bytes exactly as argv supplied them, without any conversion
        // through ICU.
        print(Md5::ac_md5String(std::span(reinterpret_cast<const uint8_t*>(o.text.data()), o.text.size())));
    });
}
