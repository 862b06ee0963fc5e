#include "file_size.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>

namespace quillmoor {

namespace {

constexpr std::array<const char16_t*, 6> size_units { u"B", u"KB", u"MB", u"GB", u"TB", u"PB" };

// The prefix letter of each step; the first entry is no letter at all.
constexpr std::array<const char16_t*, 9> prefix_letters { u"", u"K", u"M", u"G", u"T", u"P", u"E", u"Z", u"Y" };

double step_of(bool diskMode) { return diskMode ? 1000.0 : 1024.0; }

icu::UnicodeString delimiter_or_empty(const FileSize::OptionalText& delimiter)
{
    return delimiter ? *delimiter : icu::UnicodeString();
}

// printf's "%.<decimals>f" in the C locale: the exact double rounded to `decimals`
// places, always with "." as the decimal point, whatever the process locale says.
icu::UnicodeString fixed(double value, int decimals)
{
    // Room for the 309 integer digits of the largest double, the sign, the point and
    // 255 decimals.
    std::array<char, 640> buffer;
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    if (error != std::errc {})
        return icu::UnicodeString();
    return icu::UnicodeString(buffer.data(), static_cast<int32_t>(end - buffer.data()), icu::UnicodeString::kInvariant);
}

// printf's "%<width>.<decimals>f": right-aligned with spaces in a field of `width`.
icu::UnicodeString fixed(double value, int decimals, int width)
{
    icu::UnicodeString number = fixed(value, decimals);
    if (number.length() < width)
        number.padLeading(width, u' ');
    return number;
}

// The number-formatter style: at most one decimal, no trailing zero decimal, at most
// three integer digits, ties to even, in the default locale. A fresh formatter per call.
icu::UnicodeString formatted_number(double value)
{
    using namespace icu::number;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text = NumberFormatter::withLocale(icu::Locale::getDefault())
                                  .precision(Precision::minMaxFraction(0, 1))
                                  .integerWidth(IntegerWidth::zeroFillTo(1).truncateAt(3))
                                  .roundingMode(UNUM_ROUND_HALFEVEN)
                                  .formatDouble(value, status)
                                  .toString(status);
    // ICU fails here only when it cannot allocate; the fixed form is then the closest
    // text that can still be given.
    if (U_FAILURE(status))
        return fixed(value, 1);
    return text;
}

// Scales a count above 1000 bytes while the value stays above 1000, at most to PB. In
// 1024 mode a value between 1000 and 1024 is thus not scaled again.
void scale_fixed(uint64_t size, bool diskMode, double& x, size_t& k)
{
    double const step = step_of(diskMode);
    x = static_cast<double>(size);
    k = 0;
    do {
        x /= step;
        ++k;
    } while (x > 1000.0 && k < 5);
}

FileSize::Text speed_text(double speed, const char16_t* mb, const char16_t* kb, const char16_t* b)
{
    const char16_t* unit = b;
    // Decimal thresholds, power-of-two divisors.
    if (speed > 1000000.0) {
        speed *= 1.0 / 1048576.0;
        unit = mb;
    } else if (speed > 1000.0) {
        speed *= 1.0 / 1024.0;
        unit = kb;
    }
    // The value passes through single precision before it is printed, which moves
    // some ties (0.15 becomes 0.1500000059604645 and prints as 0.2).
    double const shown = static_cast<double>(static_cast<float>(speed));
    return fixed(shown, 1).append(unit);
}

}

FileSize::Text FileSize::ac_stringFromDiskSize(uint64_t size)
{
    return ac_stringFromDiskSize(size, Text(u" "));
}

FileSize::Text FileSize::ac_stringFromDiskSize(uint64_t size, const OptionalText& delimiter)
{
    return ac_stringFromSize(size, delimiter, true);
}

FileSize::Text FileSize::ac_stringFromSize(uint64_t size, const OptionalText& delimiter, bool diskMode)
{
    return ac_stringFromSize(size, delimiter, diskMode, true);
}

FileSize::Text FileSize::ac_sizeStringFromSize(uint64_t size, bool diskMode)
{
    return ac_stringFromSize(size, Text(u" "), diskMode, false);
}

FileSize::Text FileSize::ac_stringFromSize(uint64_t size, const OptionalText& delimiter, bool diskMode, bool needUnit)
{
    double const step = step_of(diskMode);
    double x = static_cast<double>(size);
    size_t k = 0;
    // Equality moves on: exactly one step is already 1 of the next unit.
    while (x >= step && k < 8) {
        x /= step;
        ++k;
    }
    // Every value above 999.9 would print as 1000 (or, in 1024 mode, is 1000 to 1023);
    // it is shown as 1 of the next unit instead. A 64-bit count ends the loop at E
    // (k = 6), so the guard leaves k within the table.
    double shown = x;
    if (1000.0 - x < 0.1) {
        shown = 1.0;
        ++k;
    }
    Text number = formatted_number(shown);
    if (!needUnit)
        return number;
    return number.append(delimiter_or_empty(delimiter)).append(prefix_letters[k]).append(u'B');
}

FileSize::Text FileSize::ac_unitStringFromSize(uint64_t size, bool diskMode)
{
    if (size <= 1000)
        return Text(size_units[0]);
    double x;
    size_t k;
    scale_fixed(size, diskMode, x, k);
    return Text(size_units[k]);
}

FileSize::Text FileSize::ac_stringFromSize(uint64_t size, const OptionalText& delimiter, bool diskMode, uint8_t length)
{
    if (size <= 1000)
        return fixed(static_cast<double>(size), 0).append(delimiter_or_empty(delimiter)).append(size_units[0]);
    double x;
    size_t k;
    scale_fixed(size, diskMode, x, k);
    // The digit count is taken before rounding (9.996 shows as 10.00 with three
    // digits), and truncation toward zero makes the slightly negative logarithm of a
    // value just below 1 count as 0.
    int const n = static_cast<int>(std::log10(x));
    int decimals = static_cast<int>(length) - 1 - n;
    if (decimals < 0)
        decimals = 0;
    return fixed(x, decimals).append(delimiter_or_empty(delimiter)).append(size_units[k]);
}

FileSize::Text FileSize::ac_stringFromMBSize(uint64_t size, const OptionalText& delimiter, bool diskMode)
{
    if (size <= 1000)
        return fixed(static_cast<double>(size), 0, 3).append(delimiter_or_empty(delimiter)).append(u'B');
    double const step = step_of(diskMode);
    double x = static_cast<double>(size) / step;
    const char16_t* unit = u"KB";
    if (x > 1000.0) {
        x /= step;
        unit = u"MB";
    }
    return fixed(x, x > 100.0 ? 0 : 1).append(delimiter_or_empty(delimiter)).append(unit);
}

FileSize::Text FileSize::ac_stringFromNetSpeed(double speed)
{
    return speed_text(speed, u" MB/s", u" KB/s", u" B/s");
}

FileSize::Text FileSize::ac_stringFromNetSpeedWithoutSpacing(double speed)
{
    return speed_text(speed, u"MB/s", u"KB/s", u"B/s");
}

}
