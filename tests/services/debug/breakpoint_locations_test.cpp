// Which Locations are taken as a plain number without the expression evaluator, and that the
// number is the address the evaluator gives the same text; everything else must still go to the
// evaluator (a wrong address here plants a breakpoint in the wrong place).
#include "services/debug/breakpoint_locations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "services/expressions/expression_value.h"
#include "services/expressions/expressions.h"

namespace {

TEST(PlainLocationAddress, LiteralsGiveTheEvaluatorsAddress) {
    struct Case {
        const char *text;
        uint64_t address;
    } cases[] = {
        {"0", 0},
        {"0x0", 0},
        {"0x401136", 0x401136},
        {"0xAbCdEf", 0xabcdef},
        {"0xffffffffffffffff", 0xffffffffffffffffull},
        {"0x00000000000000ff", 0xff},
        {"4096", 4096},
        {"9223372036854775808", 9223372036854775808ull},
        {"9999999999999999999", 9999999999999999999ull},
    };
    for (const Case &c : cases) {
        uint64_t addr = 1;
        ASSERT_TRUE(plain_location_address(c.text, &addr)) << c.text;
        EXPECT_EQ(addr, c.address) << c.text;
        Value v;
        memset(&v, 0, sizeof(v));
        uint64_t evaluated = 0;
        ASSERT_EQ(evaluate_expression(nullptr, -1, 0, c.text, 0, &v), 0)
            << c.text << ": " << errno_to_str(errno);
        ASSERT_EQ(value_to_address(&v, &evaluated), 0) << c.text;
        EXPECT_EQ(addr, evaluated) << c.text;
    }
}

TEST(PlainLocationAddress, AnythingElseIsLeftToTheEvaluator) {
    for (const char *text :
         {"", "0x", "0X10", "010", "00", "0x1g", "0x10 ", " 0x10", "1u", "0x10UL", "1.0", "-1",
          "+1", "0x10+1", "main", "$rip", "0x11111111111111111", "10000000000000000000",
          "99999999999999999999"}) {
        uint64_t addr = 7;
        EXPECT_FALSE(plain_location_address(text, &addr)) << text;
        EXPECT_EQ(addr, 7u) << text;
    }
    uint64_t addr = 7;
    EXPECT_FALSE(plain_location_address(nullptr, &addr));
}

} // namespace
