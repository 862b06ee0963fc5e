/*
 * Exercises LEXPCFunction::cmdDispather, which takes a request span and stores a reply record
 * through the pointer it is given. request() builds raw requests, and harmless_request() gives
 * each routed code a well-formed request that names a missing path, an empty text, pid 0 or action
 * 0, so that nothing on the machine changes. The tests check which codes get a record at all, each
 * record's size, magic and result, that a null output pointer is accepted, that an empty request
 * leaves an existing record in place, and the 12-byte layout of cmdSimpleReply.
 */
#include "service/dispatcher.h"

#include "protocol/decoder.h"
#include "support/temp_dir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace quillmoor {
namespace {

// Lays out 8 header bytes (size, magic), then the ints in host order; the text and its NUL are
// added only when with_text is set, so an empty text still gives a lone NUL.
std::vector<std::byte> request(int32_t magic, std::initializer_list<int32_t> ints = {}, std::string_view text = {},
    bool with_text = false)
{
    std::vector<std::byte> out(8);
    std::memcpy(out.data() + 4, &magic, 4);
    for (int32_t v : ints) {
        std::byte raw[4];
        std::memcpy(raw, &v, 4);
        out.insert(out.end(), raw, raw + 4);
    }
    if (with_text) {
        for (char c : text)
            out.push_back(static_cast<std::byte>(c));
        out.push_back(std::byte { 0 });
    }
    // The size is written last so that it counts every byte: header, one int and an empty text
    // give 13.
    int32_t size = static_cast<int32_t>(out.size());
    std::memcpy(out.data(), &size, 4);
    return out;
}

// A request for each routed code that is well-formed yet touches nothing on this
// machine: a missing path, an empty text, a refused pid or action.
std::vector<std::byte> harmless_request(int32_t code)
{
    static const std::string missing = "/nonexistent/quillmoor-dispatcher-test";
    switch (code) {
    case MCCMD_TASK_PORT:
        return request(code, { 0 });
    case MCCMD_KILL_PROCESS:
        return request(code, { 0 });
    case MCCMD_FILE_ACTION:
        return request(code, { 0, 0, 0, 0 });
    case MCCMD_SET_DOCK_HIDDEN:
        return request(code); // malformed: shorter than `hidden`
    // Header and mode take 12 bytes; zeros up to 312 make an empty source field, and the extra NUL
    // is an empty destination.
    case MCCMD_REPLACE_FILE: {
        auto r = request(code, { 0 });
        r.resize(312, std::byte { 0 });
        r.push_back(std::byte { 0 });
        return r;
    }
    case MCCMD_KILL_VERIFIED:
        return request(code, { 0 }, "", true);
    // Mode 3, an empty label (zeros up to 312), then the missing path as the plist path.
    case MCCMD_LAUNCHD_TOGGLE: {
        auto r = request(code, { 3 });
        r.resize(312, std::byte { 0 });
        for (char c : missing)
            r.push_back(static_cast<std::byte>(c));
        r.push_back(std::byte { 0 });
        return r;
    }
    case MCCMD_LAUNCHD_UNLOAD:
    case MCCMD_PATH_SIZE:
    case MCCMD_KEXT_UNINSTALL_BY_PATH:
        return request(code, {}, missing, true);
    default:
        return request(code, {}, "", true);
    }
}

// 8026 is not listed: the dispatcher gives it no record (see PortSurveyCodeProducesNoRecordHere).
const std::set<int32_t> kRouted { 8001, 8005, 8006, 8007, 8013, 8019, 8020, 8022, 8023, 8027, 8028, 8029, 8040, 8041 };

// Every code from 7999 to 8042 covers each routed code and the gaps between them. Unrouted codes
// must leave a null record, and routed ones a record echoing the code.
TEST(Dispatcher, EveryCodeFrom7999To8042AndFarOnes)
{
    std::vector<int32_t> codes;
    for (int32_t c = 7999; c <= 8042; ++c)
        codes.push_back(c);
    for (int32_t c : { 0, -1, 1, 8100, 9000, INT32_MAX, INT32_MIN })
        codes.push_back(c);

    for (int32_t code : codes) {
        auto bytes = harmless_request(code);
        ReplyRecord reply;
        LEXPCFunction::cmdDispather(bytes, &reply);
        if (!kRouted.contains(code)) {
            EXPECT_EQ(reply, nullptr) << code;
            continue;
        }
        ASSERT_NE(reply, nullptr) << code;
        EXPECT_EQ(reply->magic, code);
        // Only the task-port reply has a size of its own; every other routed code answers with the
        // simple 12-byte record.
        size_t expected = code == MCCMD_TASK_PORT ? kTaskPortReplySize : kSimpleReplySize;
        EXPECT_EQ(static_cast<size_t>(reply->size), expected) << code;
    }
}

TEST(Dispatcher, ResultsOfTheHarmlessRequests)
{
    // 8001 is left out here; the test above checks only its reply size.
    struct Case {
        int32_t code;
        int32_t result;
    };
    // 8007 here is a request one byte short: malformed, -1, nothing touched.
    for (auto [code, result] : { Case { 8005, -1 }, Case { 8006, -1 }, Case { 8007, -1 }, Case { 8013, -1 },
             Case { 8019, -1 }, Case { 8020, -1 }, Case { 8022, -3 }, Case { 8023, 0 }, Case { 8027, -2 },
             Case { 8028, 0 }, Case { 8029, -3 }, Case { 8040, -1 }, Case { 8041, 0 } }) {
        auto bytes = harmless_request(code);
        ReplyRecord reply;
        LEXPCFunction::cmdDispather(bytes, &reply);
        ASSERT_NE(reply, nullptr) << code;
        EXPECT_EQ(reply->result, result) << code;
    }
}

TEST(Dispatcher, NullPointersWriteNothing)
{
    auto bytes = request(8041, {}, "", true);
    LEXPCFunction::cmdDispather(bytes, nullptr);

    // The record is made first and its address kept, so the comparison shows that an empty request
    // replaced nothing.
    ReplyRecord untouched = LEXPCFunction::cmdSimpleReply(5, 6);
    auto* before = untouched.get();
    LEXPCFunction::cmdDispather(std::span<const std::byte> {}, &untouched);
    EXPECT_EQ(untouched.get(), before);
}

TEST(Dispatcher, PortSurveyCodeProducesNoRecordHere)
{
    auto bytes = request(MCCMD_PORT_STAT);
    // The reply starts as a record, so a null afterwards shows that the dispatcher cleared it
    // rather than leaving it alone.
    ReplyRecord reply = LEXPCFunction::cmdSimpleReply(0, 0);
    LEXPCFunction::cmdDispather(bytes, &reply);
    EXPECT_EQ(reply, nullptr);
}

TEST(Dispatcher, FileActionOutsideTheTableTouchesNothing)
{
    test::TempDir dir;
    auto victim = (dir / "victim").string();
    test::write_file(victim, "keep");
    for (int32_t action : { 0, 6, -1 }) {
        // Count 1 names a real file, so only the refusal of the action keeps its content; each
        // action must give -1 and leave "keep".
        auto bytes = request(MCCMD_FILE_ACTION, { 1, action, 0, 0 }, victim, true);
        ReplyRecord reply;
        LEXPCFunction::cmdDispather(bytes, &reply);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->result, -1);
        EXPECT_EQ(test::read_file(victim), "keep");
    }
}

TEST(Dispatcher, MalformedRequestOfARoutedCodeGetsMinusOne)
{
    // Header only, with no pid: a routed code that fails to decode still gets a simple record with
    // result -1.
    auto bytes = request(MCCMD_KILL_PROCESS);
    ReplyRecord reply;
    LEXPCFunction::cmdDispather(bytes, &reply);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->size, 12);
    EXPECT_EQ(reply->magic, MCCMD_KILL_PROCESS);
    EXPECT_EQ(reply->result, -1);
}

TEST(Dispatcher, ShorterThanTheHeaderGetsNoRecord)
{
    // Seven bytes is one short of the header; with reply starting null, the result must stay null.
    std::vector<std::byte> bytes(7, std::byte { 0x1f });
    ReplyRecord reply;
    LEXPCFunction::cmdDispather(bytes, &reply);
    EXPECT_EQ(reply, nullptr);
}

TEST(Dispatcher, SimpleReplyLayout)
{
    auto reply = LEXPCFunction::cmdSimpleReply(-4, 8022);
    ASSERT_TRUE(reply);
    auto bytes = reply_bytes(*reply);
    ASSERT_EQ(bytes.size(), 12u);
    // 12 bytes: size 12, magic 8022 (0x1f56), result -4 (0xfffffffc), each little-endian.
    const uint8_t want[] = { 12, 0, 0, 0, 0x56, 0x1f, 0, 0, 0xfc, 0xff, 0xff, 0xff };
    EXPECT_EQ(std::memcmp(bytes.data(), want, 12), 0);
}

}
}
