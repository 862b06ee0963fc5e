#include "system/port_survey.h"

#include <gtest/gtest.h>
#include <string_view>
#include <vector>

namespace quillmoor {
namespace {

// Line shapes that the fuzzing of the line reader turned up, each read as the companion
// reads it.
TEST(ReadPortSurveyLines, UnusualShapes)
{
    using namespace std::string_view_literals;
    struct Case {
        const char* name;
        std::string_view listing;
        std::vector<PortSurveyEntry> entries;
    };
    for (auto const& c : {
             // " (LISTEN)" is removed in one pass: the occurrence that the removal brings
             // together stays, and the port is read up to it.
             Case { "nested state text", "sshd   7   ?   TCP *:22 (LISTEN (LISTEN))6", { { 7, 0, 22 } } },
             Case { "nested state text, then the state", "sshd   7   ?   TCP *:22 (LISTEN (LISTEN)) (LISTEN)",
                 { { 7, 1, 22 } } },
             Case { "NUL bytes inside a line", "sshd   7   ?\0\0  TCP *:22 (LISTEN)\n"sv, { { 7, 1, 22 } } },
             Case { "digits then two spaces", " 0  ]   0ER   FD x:5 (LISTEN)", {} },
         })
        EXPECT_EQ(read_port_survey(c.listing).value(), c.entries) << c.name;
}

}
}
