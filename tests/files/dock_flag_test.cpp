#include "files/dock_flag.h"

#include "support/temp_dir.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::folder_names;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                "<plist version=\"1.0\">\n";

// The Info.plist of a companion that has no LSUIElement yet.
const std::string kInfoWithoutFlag = std::string(kHeader)
    + "<dict>\n"
      "\t<key>CFBundleExecutable</key>\n"
      "\t<string>Quillmoor</string>\n"
      "\t<key>CFBundleName</key>\n"
      "\t<string>Quillmoor &amp; Co</string>\n"
      "</dict>\n"
      "</plist>\n";

std::string info_with_flag(const char* value)
{
    return std::string(kHeader)
        + "<dict>\n"
          "\t<key>CFBundleExecutable</key>\n"
          "\t<string>Quillmoor</string>\n"
          "\t<key>CFBundleName</key>\n"
          "\t<string>Quillmoor &amp; Co</string>\n"
          "\t<key>LSUIElement</key>\n"
          "\t<"
        + value
        + "/>\n"
          "</dict>\n"
          "</plist>\n";
}

class DockFlag : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(contents); }
    TempDir dir;
    fs::path contents = dir / "Quillmoor.app" / "Contents";
    fs::path info = contents / "Info.plist";
};

TEST_F(DockFlag, AddsTheKeyAsABooleanThenChangesItInPlace)
{
    write_file(info, kInfoWithoutFlag);
    EXPECT_TRUE(set_dock_hidden(true, info.string()));
    EXPECT_EQ(read_file(info), info_with_flag("true"));
    EXPECT_TRUE(set_dock_hidden(false, info.string()));
    EXPECT_EQ(read_file(info), info_with_flag("false"));
    EXPECT_TRUE(set_dock_hidden(false, info.string()));
    EXPECT_EQ(read_file(info), info_with_flag("false"));
    EXPECT_EQ(folder_names(contents), std::vector<std::string> { "Info.plist" });
}

TEST_F(DockFlag, ReadsABinaryPropertyListAndWritesXml)
{
    std::unique_ptr<void, void (*)(plist_t)> dict(plist_new_dict(), plist_free);
    plist_dict_set_item(dict.get(), "CFBundleExecutable", plist_new_string("Quillmoor"));
    plist_dict_set_item(dict.get(), "CFBundleName", plist_new_string("Quillmoor & Co"));
    plist_dict_set_item(dict.get(), "LSUIElement", plist_new_bool(0));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict.get(), &bin, &length);
    ASSERT_NE(bin, nullptr);
    std::string binary(bin, length);
    plist_to_bin_free(bin);
    ASSERT_TRUE(binary.starts_with("bplist00"));
    write_file(info, binary);

    EXPECT_TRUE(set_dock_hidden(true, info.string()));
    EXPECT_EQ(read_file(info), info_with_flag("true"));
}

// A binary property list {CFBundleName: "Quillmoor", Expires: <date>}, the date given in
// seconds from 2001-01-01 as the binary format stores it: a big-endian double.
std::string binary_with_date(double seconds)
{
    std::unique_ptr<void, void (*)(plist_t)> dict(plist_new_dict(), plist_free);
    plist_dict_set_item(dict.get(), "CFBundleName", plist_new_string("Quillmoor"));
    plist_dict_set_item(dict.get(), "Expires", plist_new_date(0, 0));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict.get(), &bin, &length);
    std::string binary(bin, length);
    plist_to_bin_free(bin);
    // The date object is the marker 0x33 and eight bytes; no other object here starts
    // with that byte.
    auto at = binary.find('\x33');
    EXPECT_NE(at, std::string::npos);
    uint64_t bits = 0;
    std::memcpy(&bits, &seconds, sizeof bits);
    for (int i = 0; i < 8; ++i)
        binary[at + 1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    return binary;
}

TEST_F(DockFlag, ADateTheXmlFormCannotCarryLeavesTheFileAsItWas)
{
    struct Case {
        const char* what;
        double seconds;
        bool written;
    };
    // The XML form writes a date as a four-digit year down to the second.
    Case cases[] = {
        { "year 2024", 7.6e8, true },
        { "year 4", -6.3e10, true },
        { "year 9923", 2.5e11, true },
        { "year 33689", 1e12, false },
        { "year -218", -7e10, false },
        { "beyond any calendar", 1e300, false },
    };
    for (auto const& c : cases) {
        std::string binary = binary_with_date(c.seconds);
        write_file(info, binary);
        struct stat before {};
        ASSERT_EQ(::stat(info.c_str(), &before), 0);
        EXPECT_EQ(set_dock_hidden(true, info.string()), c.written) << c.what;
        EXPECT_EQ(folder_names(contents), std::vector<std::string> { "Info.plist" }) << c.what;
        std::string now = read_file(info);
        if (!c.written) {
            EXPECT_EQ(now, binary) << c.what;
            struct stat after {};
            ASSERT_EQ(::stat(info.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            continue;
        }
        plist_t parsed = nullptr;
        plist_from_memory(now.data(), static_cast<uint32_t>(now.size()), &parsed);
        std::unique_ptr<void, void (*)(plist_t)> root(parsed, plist_free);
        ASSERT_NE(root, nullptr) << c.what;
        plist_t date = plist_dict_get_item(root.get(), "Expires");
        ASSERT_NE(date, nullptr) << c.what;
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(date, &sec, &usec);
        EXPECT_EQ(sec, static_cast<int32_t>(c.seconds)) << c.what;
        uint8_t flag = 0;
        plist_get_bool_val(plist_dict_get_item(root.get(), "LSUIElement"), &flag);
        EXPECT_EQ(flag, 1) << c.what;
    }
}

TEST_F(DockFlag, RefusesWhatIsNotADictionaryAndWritesNothing)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases {
        { "plain text", "hello, this is not a property list\n" },
        { "empty file", "" },
        { "array at top", std::string(kHeader) + "<array>\n\t<string>LSUIElement</string>\n</array>\n</plist>\n" },
        { "string at top", std::string(kHeader) + "<string>Quillmoor</string>\n</plist>\n" },
        { "broken XML", std::string(kHeader) + "<dict>\n\t<key>CFBundleName</key>\n" },
        { "truncated binary", std::string("bplist00\xd1\x01\x02", 11) },
    };
    for (auto const& c : cases) {
        write_file(info, c.bytes);
        ::chmod(info.c_str(), 0644);
        struct stat before {};
        ASSERT_EQ(::stat(info.c_str(), &before), 0);
        EXPECT_FALSE(set_dock_hidden(true, info.string())) << c.what;
        EXPECT_EQ(read_file(info), c.bytes) << c.what;
        struct stat after {};
        ASSERT_EQ(::stat(info.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(folder_names(contents), std::vector<std::string> { "Info.plist" }) << c.what;
    }
}

TEST_F(DockFlag, MissingFileOrCompanionFails)
{
    EXPECT_FALSE(set_dock_hidden(true, info.string()));
    EXPECT_FALSE(fs::exists(info));
    EXPECT_FALSE(set_dock_hidden(true, (dir / "Missing.app" / "Contents" / "Info.plist").string()));
    EXPECT_FALSE(set_dock_hidden(true, ""));
}

TEST_F(DockFlag, ALinkInPlaceOfTheFileIsNotFollowed)
{
    write_file(dir / "elsewhere.plist", kInfoWithoutFlag);
    fs::create_symlink(dir / "elsewhere.plist", info);
    EXPECT_FALSE(set_dock_hidden(true, info.string()));
    EXPECT_EQ(read_file(dir / "elsewhere.plist"), kInfoWithoutFlag);
    EXPECT_TRUE(fs::is_symlink(info));
}

TEST_F(DockFlag, TheNewFileKeepsModeAndOwnerAndReplacesTheOldInOneStep)
{
    write_file(info, kInfoWithoutFlag);
    ASSERT_EQ(::chmod(info.c_str(), 0640), 0);
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(info.c_str(), 4242, 4343), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(info.c_str(), &before), 0);
    // A reader that holds the old file keeps seeing it whole.
    int old_fd = ::open(info.c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);

    EXPECT_TRUE(set_dock_hidden(true, info.string()));
    struct stat after {};
    ASSERT_EQ(::stat(info.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino);
    std::string old_contents(kInfoWithoutFlag.size() + 16, '\0');
    auto n = ::pread(old_fd, old_contents.data(), old_contents.size(), 0);
    ::close(old_fd);
    ASSERT_GE(n, 0);
    old_contents.resize(static_cast<size_t>(n));
    EXPECT_EQ(old_contents, kInfoWithoutFlag);
    EXPECT_EQ(read_file(info), info_with_flag("true"));
    EXPECT_EQ(folder_names(contents), std::vector<std::string> { "Info.plist" });
}

}
}
