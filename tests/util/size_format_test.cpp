/*
 * Checks FileSize's size and speed formatting against tables of expected text under the en_US and
 * de_DE locales. The SizeFormat fixture sets ICU's default locale before each case and restores
 * the saved one in TearDown, so each call sees the locale set just before it and later tests are
 * unaffected. The tables cover 1000-based and 1024-based units, the delimiter between number and
 * unit, number-only output, digit budgets, the megabyte-capped form and network speeds. A
 * compile-time check pins which overload a length argument selects.
 */
#include "unicode_print.h"
#include "util/file_size.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <unicode/locid.h>
#include <vector>

using quillmoor::FileSize;
using quillmoor::test::u;

namespace {

// max_size is the largest input; disk mode shows it as 18.4 EB and binary mode as 16 EB.
constexpr uint64_t max_size = std::numeric_limits<uint64_t>::max();
// disk and binary name the diskMode argument: true steps by 1000 and false by 1024, so 1500000 is
// 1.5 MB in one and 1.4 MB in the other.
constexpr bool disk = true;
constexpr bool binary = false;

// Sets ICU's default locale for one test and puts the previous one back afterwards.
class SizeFormat : public ::testing::Test {
protected:
    void SetUp() override { m_saved = icu::Locale::getDefault(); }
    void TearDown() override { use_locale(m_saved.getName()); }

    static void use_locale(const char* name)
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        // ASSERT_TRUE here returns only from use_locale, so a locale that cannot be set marks the
        // test failed while the case still runs under the previous locale.
        ASSERT_TRUE(U_SUCCESS(status)) << name;
    }

private:
    icu::Locale m_saved;
};

struct FormatterCase {
    const char* locale;
    uint64_t size;
    bool diskMode;
    const char* expected;
};

TEST_F(SizeFormat, NumberFormatterFamilyWithUnit)
{
    // One decimal is shown and a zero decimal is dropped (2000 gives 2 KB). 1250 gives 1.2 and
    // 1350 gives 1.4, consistent with rounding half to even. 999900 stays 999.9 KB while 999949
    // already moves up to 1 MB. In binary mode, 1000 and 1023 already read 1 KB.
    const std::vector<FormatterCase> cases {
        { "en_US", 0, disk, "0 B" },
        { "en_US", 999, disk, "999 B" },
        { "en_US", 1000, disk, "1 KB" },
        { "en_US", 1250, disk, "1.2 KB" },
        { "en_US", 1350, disk, "1.4 KB" },
        { "en_US", 1536, disk, "1.5 KB" },
        { "en_US", 2000, disk, "2 KB" },
        { "en_US", 999900, disk, "999.9 KB" },
        { "en_US", 999949, disk, "1 MB" },
        { "en_US", 999999, disk, "1 MB" },
        { "en_US", 1500000, disk, "1.5 MB" },
        { "en_US", 1000000000000000000ull, disk, "1 EB" },
        { "en_US", max_size, disk, "18.4 EB" },
        { "en_US", 0, binary, "0 B" },
        { "en_US", 999, binary, "999 B" },
        { "en_US", 1000, binary, "1 KB" },
        { "en_US", 1023, binary, "1 KB" },
        { "en_US", 1024, binary, "1 KB" },
        { "en_US", 1536, binary, "1.5 KB" },
        { "en_US", 1024000, binary, "1 MB" },
        { "en_US", 1048575, binary, "1 MB" },
        { "en_US", 1048576, binary, "1 MB" },
        { "en_US", 1500000, binary, "1.4 MB" },
        { "en_US", max_size, binary, "16 EB" },
        { "de_DE", 1500000, disk, "1,5 MB" },
        { "de_DE", 1250, disk, "1,2 KB" },
        { "de_DE", 999900, disk, "999,9 KB" },
        { "de_DE", max_size, disk, "18,4 EB" },
        { "de_DE", 1500000, binary, "1,4 MB" },
        { "de_DE", 2000, disk, "2 KB" },
    };
    for (auto const& c : cases) {
        use_locale(c.locale);
        // The fourth argument true asks for the unit after the delimiter; false gives the number
        // alone.
        EXPECT_EQ(FileSize::ac_stringFromSize(c.size, u" ", c.diskMode, true), u(c.expected))
            << c.locale << " " << c.size << (c.diskMode ? " disk" : " 1024");
    }
}

TEST_F(SizeFormat, NumberFormatterFamilyNumberAlone)
{
    const std::vector<FormatterCase> cases {
        { "en_US", 1500000, disk, "1.5" },
        { "en_US", 1000, disk, "1" },
        { "en_US", 512, disk, "512" },
        { "en_US", 1500000, binary, "1.4" },
        { "en_US", max_size, binary, "16" },
        { "de_DE", 1500000, disk, "1,5" },
    };
    for (auto const& c : cases) {
        use_locale(c.locale);
        EXPECT_EQ(FileSize::ac_sizeStringFromSize(c.size, c.diskMode), u(c.expected)) << c.locale << " " << c.size;
        // Without a unit the delimiter never appears, so ~ leaves the text identical to
        // ac_sizeStringFromSize.
        EXPECT_EQ(FileSize::ac_stringFromSize(c.size, u"~", c.diskMode, false), u(c.expected)) << c.size;
    }
}

// ac_stringFromDiskSize uses disk mode and a space unless a delimiter is given, and the
// three-argument ac_stringFromSize includes the unit.
TEST_F(SizeFormat, ForwardingOperationsPassSpaceAndDiskMode)
{
    use_locale("en_US");
    EXPECT_EQ(FileSize::ac_stringFromDiskSize(1500000), u"1.5 MB");
    EXPECT_EQ(FileSize::ac_stringFromDiskSize(1024), u"1 KB");
    EXPECT_EQ(FileSize::ac_stringFromDiskSize(1500000, u"_"), u"1.5_MB");
    EXPECT_EQ(FileSize::ac_stringFromSize(1500000, u"", true), u"1.5MB");
    EXPECT_EQ(FileSize::ac_stringFromSize(1500000, u" ", false), u"1.4 MB");
    EXPECT_EQ(FileSize::ac_stringFromSize(512, u"\u00A0", true), u"512\u00A0B");
    // An absent delimiter counts as the empty text.
    EXPECT_EQ(FileSize::ac_stringFromSize(1500000, std::nullopt, true, true), u"1.5MB");
}

struct UnitCase {
    uint64_t size;
    bool diskMode;
    const char* expected;
};

TEST_F(SizeFormat, UnitAlone)
{
    // The unit is left once the value in it exceeds 1000, in either mode: 1001 is KB even in
    // binary mode, and 1024001 is MB in binary because it exceeds 1000 KiB. PB is the largest unit
    // returned here, unlike the EB of the formatter family.
    const std::vector<UnitCase> cases {
        { 0, disk, "B" },
        { 1000, disk, "B" },
        { 1000, binary, "B" },
        { 1001, disk, "KB" },
        { 1001, binary, "KB" },
        { 1000000, disk, "KB" },
        { 1000001, disk, "MB" },
        { 1024000, binary, "KB" },
        { 1024001, binary, "MB" },
        { 1024 * 1000 + 1024, binary, "MB" },
        { 1500000000000ull, disk, "TB" },
        { max_size, disk, "PB" },
        { max_size, binary, "PB" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(FileSize::ac_unitStringFromSize(c.size, c.diskMode), u(c.expected)) << c.size;
}

struct BudgetCase {
    uint64_t size;
    std::optional<icu::UnicodeString> delimiter;
    bool diskMode;
    uint8_t length;
    const char* expected;
};

// length is a digit budget: decimals equal the budget minus the integer digits, counted before
// rounding. 9996 is 9.996 KB, with one integer digit and two decimals, and prints 10.00. Sizes up
// to 1000 B print whole, an integer part filling the budget gets no decimals (123 KB), and 1000000
// stays 1000 KB. Both locales expect the same full stop.
TEST_F(SizeFormat, DigitBudgetAlwaysWritesFullStop)
{
    const std::vector<BudgetCase> cases {
        { 0, u" ", disk, 3, "0 B" },
        { 512, u" ", disk, 3, "512 B" },
        { 1000, u" ", disk, 3, "1000 B" },
        { 1000, u" ", binary, 3, "1000 B" },
        { 1001, u" ", disk, 3, "1.00 KB" },
        { 1234567, u" ", disk, 3, "1.23 MB" },
        { 1234567, u" ", disk, 4, "1.235 MB" },
        { 1234567, u" ", disk, 1, "1 MB" },
        { 1234567, u" ", disk, 0, "1 MB" },
        { 1234567, u" ", binary, 3, "1.18 MB" },
        { 1000000, u" ", disk, 3, "1000 KB" },
        { 9996, u" ", disk, 3, "10.00 KB" },
        { 99960, u" ", disk, 3, "100.0 KB" },
        { 123456, u" ", disk, 3, "123 KB" },
        { 123456, u" ", disk, 5, "123.46 KB" },
        { 1001, u" ", binary, 3, "0.98 KB" },
        { 1024000, u" ", binary, 3, "1000 KB" },
        { max_size, u" ", disk, 3, "18447 PB" },
        { max_size, u" ", binary, 3, "16384 PB" },
        { max_size, u" ", disk, 8, "18446.744 PB" },
        { 1234567, std::nullopt, disk, 3, "1.23MB" },
        { 512, std::nullopt, disk, 3, "512B" },
        { 1234567, u"--", disk, 3, "1.23--MB" },
    };
    for (const char* locale : { "en_US", "de_DE" }) {
        use_locale(locale);
        for (auto const& c : cases) {
            EXPECT_EQ(FileSize::ac_stringFromSize(c.size, c.delimiter, c.diskMode, c.length), u(c.expected))
                << locale << " " << c.size << " length " << int(c.length);
        }
    }
    // The largest budget builds a template with 254 decimals.
    std::string expected = "1.5" + std::string(253, '0') + " KB";
    // 1500 is 1.5 KB with one integer digit, so the 254 decimals are 5 followed by 253 zeros.
    EXPECT_EQ(FileSize::ac_stringFromSize(1500, u" ", disk, uint8_t { 255 }), u(expected.c_str()));
}

TEST_F(SizeFormat, UnitsUpToMegabytes)
{
    // Sizes up to 999 B are padded on the left to three characters, with or without a delimiter.
    // Up to 1000 the size stays in bytes, and through 100000 it is shown in KB with one decimal.
    // Above that it is whole KB until MB, the last unit, so max_size prints 18446744073710 MB.
    const std::vector<BudgetCase> cases {
        { 0, u" ", disk, 0, "  0 B" },
        { 5, u" ", disk, 0, "  5 B" },
        { 42, u" ", disk, 0, " 42 B" },
        { 999, u" ", disk, 0, "999 B" },
        { 1000, u" ", disk, 0, "1000 B" },
        { 1001, u" ", disk, 0, "1.0 KB" },
        { 1001, u" ", binary, 0, "1.0 KB" },
        { 100000, u" ", disk, 0, "100.0 KB" },
        { 100001, u" ", disk, 0, "100 KB" },
        { 150000, u" ", disk, 0, "150 KB" },
        { 1000000, u" ", disk, 0, "1000 KB" },
        { 1500000, u" ", disk, 0, "1.5 MB" },
        { 5000000000ull, u" ", disk, 0, "5000 MB" },
        { 1024000, u" ", binary, 0, "1000 KB" },
        { 1500000, u" ", binary, 0, "1.4 MB" },
        { max_size, u" ", disk, 0, "18446744073710 MB" },
        { max_size, u" ", binary, 0, "17592186044416 MB" },
        { 1500000, std::nullopt, disk, 0, "1.5MB" },
        { 5, std::nullopt, disk, 0, "  5B" },
    };
    for (const char* locale : { "en_US", "de_DE" }) {
        use_locale(locale);
        for (auto const& c : cases)
            EXPECT_EQ(FileSize::ac_stringFromMBSize(c.size, c.delimiter, c.diskMode), u(c.expected)) << locale << " " << c.size;
    }
}

struct SpeedCase {
    double speed;
    const char* spaced;
    const char* unspaced;
};

TEST_F(SizeFormat, Speed)
{
    // Speeds step by 1024 and always show one decimal with a full stop in both locales, so 1000000
    // is 976.6 KB/s. The unit changes only above 1000 in the current unit, negative speeds stay in
    // B/s, and MB/s is the largest unit: 1e12 gives 953674.3 MB/s.
    const std::vector<SpeedCase> cases {
        { 0, "0.0 B/s", "0.0B/s" },
        { 512, "512.0 B/s", "512.0B/s" },
        { 1000, "1000.0 B/s", "1000.0B/s" },
        { 1001, "1.0 KB/s", "1.0KB/s" },
        { 1500, "1.5 KB/s", "1.5KB/s" },
        { 1000000, "976.6 KB/s", "976.6KB/s" },
        { 1000001, "1.0 MB/s", "1.0MB/s" },
        { 2000000, "1.9 MB/s", "1.9MB/s" },
        { 1572864, "1.5 MB/s", "1.5MB/s" },
        // The single-precision step lifts 0.15 above the tie; 0.25 is an exact tie and
        // goes to even; 0.35 stays below its tie.
        { 0.15, "0.2 B/s", "0.2B/s" },
        { 0.25, "0.2 B/s", "0.2B/s" },
        { 0.35, "0.3 B/s", "0.3B/s" },
        { -5, "-5.0 B/s", "-5.0B/s" },
        { -5000, "-5000.0 B/s", "-5000.0B/s" },
        { 1e12, "953674.3 MB/s", "953674.3MB/s" },
    };
    for (const char* locale : { "en_US", "de_DE" }) {
        use_locale(locale);
        for (auto const& c : cases) {
            EXPECT_EQ(FileSize::ac_stringFromNetSpeed(c.speed), u(c.spaced)) << locale << " " << c.speed;
            EXPECT_EQ(FileSize::ac_stringFromNetSpeedWithoutSpacing(c.speed), u(c.unspaced)) << locale << " " << c.speed;
        }
    }
}

// The digit-budget overload takes uint8_t so that a plain int length is a compile error
// rather than a silent call of the needUnit overload.
template<typename Length>
constexpr bool call_compiles = requires(Length n) { FileSize::ac_stringFromSize(uint64_t { 1 }, FileSize::OptionalText {}, true, n); };
// Both checks run at compile time, so a change to the overload set breaks the build of this file
// instead of failing a test.
static_assert(call_compiles<uint8_t>);
static_assert(!call_compiles<int>);

}
