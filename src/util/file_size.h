#pragma once

#include <cstdint>
#include <optional>
#include <unicode/unistr.h>

namespace quillmoor {

// The string class extension: display texts for byte counts and transfer rates, and
// small operations on paths, versions and texts. Texts are sequences of UTF-16 code
// units; every length and position counts code units. An absent result (no text) is
// std::nullopt and differs from the empty text.
//
// Operations that act on a receiver text take it as their first argument.
class FileSize {
public:
    using Text = icu::UnicodeString;
    using OptionalText = std::optional<icu::UnicodeString>;

    // Number-formatter family: at most one decimal in the style of the default ICU
    // locale, never a number of 1000 or more. An absent delimiter counts as the empty
    // text.
    static Text ac_stringFromDiskSize(uint64_t size);
    static Text ac_stringFromDiskSize(uint64_t size, const OptionalText& delimiter);
    static Text ac_stringFromSize(uint64_t size, const OptionalText& delimiter, bool diskMode);
    static Text ac_sizeStringFromSize(uint64_t size, bool diskMode);
    static Text ac_stringFromSize(uint64_t size, const OptionalText& delimiter, bool diskMode, bool needUnit);

    // Fixed-format family: printf-style numbers that always use "." as the decimal
    // point. An absent delimiter counts as the empty text.
    static Text ac_unitStringFromSize(uint64_t size, bool diskMode);
    // `length` is the number of significant digits wanted. The parameter is uint8_t so
    // that a plain int argument does not compile instead of silently choosing between
    // this overload and the one taking `needUnit`.
    static Text ac_stringFromSize(uint64_t size, const OptionalText& delimiter, bool diskMode, uint8_t length);
    static Text ac_stringFromMBSize(uint64_t size, const OptionalText& delimiter, bool diskMode);

    // Speed in bytes per second.
    static Text ac_stringFromNetSpeed(double speed);
    static Text ac_stringFromNetSpeedWithoutSpacing(double speed);

    // True when `self` is a strict ancestor of `path`, compared component by component.
    static bool ac_isParentPath(const Text& self, const OptionalText& path);
    // "/Users/" followed by the second level of the current user's home directory, or by
    // the login name when the home directory has fewer than two levels.
    static Text ac_getUserHomePath();
    // Shortens `self` to `length` code units with full stops: mode 0 keeps the end,
    // mode 1 the beginning, any other mode both ends.
    static Text ac_truncatesString(const Text& self, int32_t mode, int64_t length);
    static OptionalText ac_versionString(const Text& self);
    static OptionalText ac_buildVersionString(const Text& self);
    // True exactly when `self` is at least `other`, component by component, and the two
    // texts differ; false for an absent `other`.
    static bool ac_compareVersion(const Text& self, const OptionalText& other);
    // The nearest file package (a folder such as Editor.app) at or above `self`.
    static OptionalText ac_findBundlePath(const Text& self);
    // Resolves the backslash escapes of the OpenStep quoted-string format, with "\u"
    // read as "\U". Absent when `self` has no UTF-8 form (an unpaired surrogate) or
    // does not make one well-formed quoted string (an unpaired trailing backslash, or
    // one right before a double quote).
    static OptionalText ac_replaceUnicode(const Text& self);
    // 32 lowercase hexadecimal digits of the MD5 digest of the UTF-8 form of `self`;
    // absent when `self` holds an unpaired surrogate.
    static OptionalText ac_md5String(const Text& self);
};

// The pure part of ac_getUserHomePath, given the home directory and the login name.
icu::UnicodeString user_home_path_guess(const icu::UnicodeString& home, const icu::UnicodeString& login_name);

// The file-package test: a folder (not a symbolic link to one) whose extension is one
// of the bundle extensions, compared without regard to case.
bool is_file_package(const icu::UnicodeString& path);

}
