/*
 * Checks Error::message() against a table: a nonzero code gives the operation text, a colon and
 * the system's text for that code; code 0 gives the operation text alone; an unknown code is
 * expected to read "Unknown error" followed by the number.
 */
#include "platform/error.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace quillmoor {
namespace {

struct MessageCase {
    Error error;
    std::string expected;
};

class ErrorMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(ErrorMessage, IsTheOperationThenTheSystemText)
{
    EXPECT_EQ(GetParam().error.message(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrorMessage,
    testing::Values(MessageCase { Error { ENOENT, "open" }, "open: No such file or directory" },
        MessageCase { Error { EACCES, "rename" }, "rename: Permission denied" },
        MessageCase { Error { 0, "slice offsets do not increase" }, "slice offsets do not increase" },
        MessageCase { Error { 123456, "odd" }, "odd: Unknown error 123456" }));

}
}
