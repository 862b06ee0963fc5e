/*
 * Checks the protocol record helpers: command_name maps each listed code to its MCCMD_ name and
 * gives an empty name for any other code; the reply structures sit at fixed byte offsets; and a
 * reply from allocate_reply serializes to the expected bytes.
 */
#include "protocol/records.h"

#include <gtest/gtest.h>

namespace quillmoor {
namespace {

TEST(Records, EveryCommandHasItsName)
{
    struct Case {
        int32_t code;
        std::string_view name;
    };
    for (auto [code, name] : { Case { 8001, "MCCMD_TASK_PORT" }, Case { 8005, "MCCMD_KILL_PROCESS" },
             Case { 8006, "MCCMD_FILE_ACTION" }, Case { 8007, "MCCMD_SET_DOCK_HIDDEN" },
             Case { 8013, "MCCMD_REPLACE_FILE" }, Case { 8019, "MCCMD_LAUNCHD_UNLOAD" },
             Case { 8020, "MCCMD_PATH_SIZE" }, Case { 8022, "MCCMD_KEXT_UNINSTALL_BY_ID" },
             Case { 8023, "MCCMD_LOGIN_ITEM_REMOVE" }, Case { 8026, "MCCMD_PORT_STAT" },
             Case { 8027, "MCCMD_KEXT_UNINSTALL_BY_PATH" }, Case { 8028, "MCCMD_PKG_FORGET" },
             Case { 8029, "MCCMD_KILL_VERIFIED" }, Case { 8040, "MCCMD_LAUNCHD_TOGGLE" },
             Case { 8041, "MCCMD_LAUNCHD_IS_LOADED" }, Case { 8002, "" }, Case { 0, "" } })
        EXPECT_EQ(command_name(code), name) << code;
}

TEST(Records, LayoutsArePackedAtTheirOffsets)
{
    // These offsets only hold if the structures have no padding between members.
    EXPECT_EQ(offsetof(mc_pipe_result, result), 8u);
    EXPECT_EQ(offsetof(mc_port_record, pid), 4u);
    EXPECT_EQ(offsetof(mc_port_record, port), 108u);
}

TEST(Records, AllocatedReplyIsZeroFilledWithSizeAndMagic)
{
    auto reply = allocate_reply(kSizeReplySize, 8020);
    ASSERT_TRUE(reply);
    store_le<uint64_t>(reply_data(reply.get()) + 12, 4096);
    reply->result = 1;
    auto bytes = reply_bytes(*reply);
    std::vector<uint8_t> got;
    for (auto b : bytes)
        got.push_back(static_cast<uint8_t>(b));
    // The expected 20 bytes: size 20, magic 8020 (0x1f54, low byte first), result 1 at offset 8,
    // and 4096 (0x1000) as a little-endian uint64 at offset 12.
    std::vector<uint8_t> want { 20, 0, 0, 0, 0x54, 0x1f, 0, 0, 1, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(got, want);
}

}
}
