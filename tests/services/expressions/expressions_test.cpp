// The expression evaluator on literals, operators, casts, type names and postfix operators, in a
// scope of fake types over fake target memory; the faults that once crashed or hung the agent are
// rows of the tables.
#include "services/expressions/expressions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "framework/trap.h"
#include "framework/myalloc.h"
#include "services/expressions/expression_identifiers.h"
#include "services/expressions/expression_lexer.h"
#include "services/expressions/expression_parser.h"
#include "services/expressions/expression_types.h"
#include "services/symbols/symbols_mux.h"
#include "tests/services/expressions/expression_fakes.h"

namespace {

using expr_fake::FakeSymbol;

// Base of the one region of fake target memory, 256 bytes long, so 0x1000 to 0x10FF can be read
// and 0x2000 cannot. Several expression texts below spell these addresses out as literals (0x1000,
// 0x1004, 4096), so moving the base means changing those rows too.
constexpr uint64_t kMem = 0x1000;

// Names the tests give values to through an identifier callback: target memory, bytes, a big-
// endian int, a packed array and a callable value.
int test_identifier(DebugContext *, int, char *name, Value *v);

// State that outlives a single test. gtest builds a new fixture object for each test, so the
// context and the registration flag are kept here, while the memory bytes are written afresh by
// SetUp.
struct Env {
    DebugContext *ctx = nullptr;
    uint8_t memory[256] = {};
    bool callback_added = false;
};

Env &env() {
    static Env e;
    return e;
}

// A failed lookup is recorded against the running test with EXPECT and the function still returns,
// because gtest's ASSERT macros can't be used in a function that returns a value.
Symbol *std_type(const char *name) {
    Symbol *t = nullptr;
    EXPECT_TRUE(get_std_type(name, 0, &t, nullptr)) << name;
    return t;
}

Symbol *array_of(Symbol *elem, uint64_t n) {
    Symbol *t = nullptr;
    EXPECT_EQ(get_array_symbol(elem, n, &t), 0);
    return t;
}

// Call handler behind "fn". It adds its arguments as signed integers and gives an 8-byte integer
// that has a class and a size but no type symbol. With no arguments the loop does not run, so
// "fn()" is 0; "fn(1, 2, 3)" is 6.
void sum_args(int mode, Value *result, Value *args, unsigned cnt) {
    int64_t sum = 0;
    for (unsigned i = 0; i < cnt; i++)
        sum += to_int(mode, args + i);
    result->type = nullptr;
    result->type_class = TYPE_CLASS_INTEGER;
    set_int_value(result, 8, static_cast<uint64_t>(sum));
}

// Returns 1 when it has filled in the value and 0 for a name it does not know. Values come in two
// forms: in_memory with an address and size, whose bytes stay in the fake memory, or host bytes
// handed over through set_value.
int test_identifier(DebugContext *, int, char *name, Value *v) {
    std::string n = name;
    if (n == "vi") { // int -1 in memory
        v->type = std_type("int");
        v->type_class = TYPE_CLASS_INTEGER;
        // The value is described by its address and no bytes are supplied here; SetUp puts the -1
        // at that address. The same four bytes are g.a of the scope's struct, so "vi" and "g.a"
        // both read -1.
        v->in_memory = 1;
        v->address = kMem;
        v->size = 4;
        return 1;
    }
    if (n == "arr") { // int[4] in memory: 10, 20, 30, 40
        v->type = array_of(std_type("int"), 4);
        v->type_class = TYPE_CLASS_ARRAY;
        v->in_memory = 1;
        // Element i lies at 0x1010 + 4 * i, so the array ends at 0x1020, exactly where "be"
        // begins. "arr[5]" therefore lands on 0x1024, just behind "be", in bytes that SetUp leaves
        // zero.
        v->address = kMem + 0x10;
        v->size = 16;
        return 1;
    }
    if (n == "be") { // a big-endian int 0x102 in memory
        v->type = std_type("int");
        v->type_class = TYPE_CLASS_INTEGER;
        v->in_memory = 1;
        v->address = kMem + 0x20;
        v->size = 4;
        // The bytes in memory are 00 00 01 02. With this flag they read as 0x102; taken in
        // little-endian order they would be 0x02010000.
        v->big_endian = 1;
        return 1;
    }
    if (n == "packed") { // four 4-bit ints in host bytes: 1, 2, 3, -1
        // The low half of a byte comes first: 0x21 holds 1 then 2, and 0xF3 holds 3 then 0xF,
        // which is -1 as a signed 4-bit number.
        static const uint8_t bytes[] = {0x21, 0xF3};
        v->type = array_of(std_type("int"), 4);
        v->type_class = TYPE_CLASS_ARRAY;
        set_value(v, bytes, 2, 0);
        // Element i starts at bit 4 * i, although the element type is a 4-byte int. "packed[2]"
        // starts at bit 8, the low half of 0xF3, and gives 3 with a size of 4. The two bytes have
        // 16 bits, so index 4 is the first one out of range.
        v->bit_stride = 4;
        return 1;
    }
    if (n == "z") { // the complex double 1.5 + 2i
        const double parts[2] = {1.5, 2.0};
        v->type = std_type("complex double");
        v->type_class = TYPE_CLASS_COMPLEX;
        set_value(v, parts, 16, 0);
        return 1;
    }
    if (n == "mp") { // &S::b, a member pointer holding the member offset 4
        // With g at 0x1000, "g.*mp" resolves to 0x1004, where SetUp stores the 7 that the member
        // pointer test expects.
        uint64_t offset = 4;
        v->type = std_type("int S::*");
        v->type_class = TYPE_CLASS_MEMBER_PTR;
        set_value(v, &offset, 8, 0);
        return 1;
    }
    if (n == "fn") {
        // No type, class or bytes are set, so the name is good for a call and nothing else: "fn +
        // 1" in the error table fails with "'(' expected".
        v->call_handler = sum_args;
        return 1;
    }
    // Leaves the name to the rest of the lookup, which is how "g", "p" and "c" reach the fake
    // scope and how "nosuch" ends as an undefined identifier.
    return 0;
}

// Outcome of one evaluation. The error text is filled in only when rc is negative, and the tests
// look at the value only after they have seen rc equal to 0.
struct Result {
    int rc = 0;
    std::string err;
    Value v{};
};

class Expressions : public ::testing::Test {
  protected:
    // Rebuilds what a test may have changed: the symbols, the memory contents, the access object
    // and the hooks. The context and the identifier callback are set up once and reused.
    void SetUp() override {
        Env &e = env();
        if (e.ctx == nullptr)
            e.ctx = expr_fake::context("P4000");
        // Installing with true on each run matters because one test switches to the fakes without
        // debug information; the tests after it need the symbols back.
        expr_fake::install(true, e.ctx);
        // Nothing in this fixture removes the callback again, so the flag keeps it from being
        // registered once more for each test.
        if (!e.callback_added) {
            add_identifier_callback(test_identifier);
            e.callback_added = true;
        }
        // Clearing comes before the writes below. The resulting layout is -1 at 0x1000, 7 at
        // 0x1004, the array at 0x1010, the big-endian int at 0x1020 and a pointer at 0x1030. The
        // rest is zero, which "arr[5]" relies on.
        memset(e.memory, 0, sizeof(e.memory));
        int32_t minus_one = -1;
        memcpy(e.memory, &minus_one, 4);
        for (int32_t i = 0; i < 4; i++) {
            int32_t x = (i + 1) * 10;
            memcpy(e.memory + 0x10 + 4 * static_cast<size_t>(i), &x, 4);
        }
        int32_t seven = 7;
        memcpy(e.memory + 4, &seven, 4);
        const uint8_t be[] = {0, 0, 1, 2};
        memcpy(e.memory + 0x20, be, 4);
        // The eight bytes at 0x1030 hold 0x1000, the address of g. They are the stored value of
        // the scope's pointer p, so "p->b" goes from 0x1030 to 0x1000 and then to 0x1004.
        uint64_t to_g = kMem;
        memcpy(e.memory + 0x30, &to_g, 8);
        *expr_fake::memory() = {kMem, e.memory, sizeof(e.memory)};
        // The access object is needed before any in-memory value can be read. Resetting the hooks
        // drops those of an earlier test; the error table row "vi(1)" expects a call to be refused
        // because no hook is set.
        expression_set_access(expr_fake::access());
        expressions_reset_hooks();
    }
    // Undoes the access object and the symbol setup so that neither is left in place once the test
    // is over.
    void TearDown() override {
        expression_set_access(nullptr);
        symbols_mux_reset();
    }

    // Runs one text through evaluate_script. The evaluator takes its context, frame and address
    // from globals, so they are set before every call and a previous evaluation can't influence
    // the next. The third argument is true in normal mode only.
    static Result eval(const char *text, int mode = EXPR_MODE_NORMAL) {
        Result r;
        expression_context = env().ctx;
        expression_frame = -1;
        expression_addr = 0;
        r.rc = evaluate_script(mode, text, mode == EXPR_MODE_NORMAL, &r.v);
        // errno is turned into text at once, before another call can overwrite it.
        if (r.rc < 0)
            r.err = errno_to_str(errno);
        return r;
    }
    // A value without a type, or a symbol without a name, gives an empty string, so a comparison
    // with an expected name fails as a normal mismatch and no null pointer reaches std::string.
    static std::string type_name_of(const Value &v) {
        if (v.type == nullptr)
            return "";
        char *name = nullptr;
        EXPECT_EQ(get_symbol_name(v.type, &name), 0);
        return name != nullptr ? name : "";
    }
};

// Takes the value by copy because the conversion wants a non-const pointer; the caller's result
// stays as it was for the checks of class and size that follow.
int64_t signed_of(Value v) {
    int64_t n = 0;
    EXPECT_EQ(value_to_signed(&v, &n), 0);
    return n;
}

// Checks class and size along with the number, since they show which conversion took place. Binary
// arithmetic, bitwise and shift rows give 8 bytes, while comparisons, logical results and unary
// operators on int literals stay at 4. Some values worked out: 70000 as a short is 70000 - 65536 =
// 4464; a shift count of 65 acts as 65 - 64 = 1, so the result is 2; 4-byte -1 zero-extended is
// 0x00000000FFFFFFFF, which shares no bit with 0xFFFFFFFF00000000.
TEST_F(Expressions, IntegerOperators) {
    struct Case {
        const char *text;
        int64_t value;
        int type_class;
        uint64_t size;
    } cases[] = {
        {"1, 2", 2, TYPE_CLASS_INTEGER, 4},
        // "&&" and "||" give an operand, not a boolean.
        {"3 && 5", 5, TYPE_CLASS_INTEGER, 4},
        {"0 && 5", 0, TYPE_CLASS_INTEGER, 4},
        {"0 || 7", 7, TYPE_CLASS_INTEGER, 4},
        {"6 || 7", 6, TYPE_CLASS_INTEGER, 4},
        {"1 ? 2 : 3", 2, TYPE_CLASS_INTEGER, 4},
        {"0 ? 2 : 0 ? 3 : 4", 4, TYPE_CLASS_INTEGER, 4},
        {"7 / 2", 3, TYPE_CLASS_INTEGER, 8},
        {"-7 % 3", -1, TYPE_CLASS_INTEGER, 8},
        {"2 + 3 * 4 - 1", 13, TYPE_CLASS_INTEGER, 8},
        {"(2 + 3) * 4", 20, TYPE_CLASS_INTEGER, 8},
        {"7u / 2", 3, TYPE_CLASS_CARDINAL, 8},
        // An unscaled cardinal is not negated.
        {"-1u", 1, TYPE_CLASS_CARDINAL, 4},
        {"-1", -1, TYPE_CLASS_INTEGER, 4},
        {"- -5", 5, TYPE_CLASS_INTEGER, 4},
        {"+5", 5, TYPE_CLASS_INTEGER, 4},
        {"~0", -1, TYPE_CLASS_INTEGER, 4},
        {"!0", 1, TYPE_CLASS_INTEGER, 4},
        {"!5", 0, TYPE_CLASS_INTEGER, 4},
        // A negative shift count shifts the other way.
        {"4 << -1", 2, TYPE_CLASS_INTEGER, 8},
        {"1 >> -3", 8, TYPE_CLASS_INTEGER, 8},
        {"-8 >> 1", -4, TYPE_CLASS_INTEGER, 8},
        {"1 << 65u", 2, TYPE_CLASS_INTEGER, 8},
        {"0x80000000 >> 31", 1, TYPE_CLASS_CARDINAL, 8},
        {"6 & 3", 2, TYPE_CLASS_INTEGER, 8},
        {"6 | 3", 7, TYPE_CLASS_INTEGER, 8},
        {"6 ^ 3", 5, TYPE_CLASS_INTEGER, 8},
        // A cardinal result reads a narrower signed left side zero-extended.
        {"-1 & 0xFFFFFFFF00000000", 0, TYPE_CLASS_CARDINAL, 8},
        {"vi & 0xFFFFFFFF00000000", 0, TYPE_CLASS_CARDINAL, 8},
        {"-1 & -4294967296", -4294967296, TYPE_CLASS_INTEGER, 8},
        {"vi", -1, TYPE_CLASS_INTEGER, 4},
        {"vi + 1", 0, TYPE_CLASS_INTEGER, 8},
        {"3 == 3", 1, TYPE_CLASS_INTEGER, 4},
        {"3 != 3", 0, TYPE_CLASS_INTEGER, 4},
        {"2 < 3", 1, TYPE_CLASS_INTEGER, 4},
        {"3 <= 2", 0, TYPE_CLASS_INTEGER, 4},
        {"-1 < 0", 1, TYPE_CLASS_INTEGER, 4},
        {"-1 < 0u", 0, TYPE_CLASS_INTEGER, 4}, // compared unsigned
        {"1.5 > 1", 1, TYPE_CLASS_INTEGER, 4},
        {"\"abc\" == \"abc\"", 1, TYPE_CLASS_INTEGER, 4},
        {"\"abc\" < \"abd\"", 1, TYPE_CLASS_INTEGER, 4},
        {"\"ab\" < \"a\"", 0, TYPE_CLASS_INTEGER, 4},
        // A big-endian value is reversed before arithmetic; the result is host order.
        {"be", 0x102, TYPE_CLASS_INTEGER, 4},
        {"be + 1", 0x103, TYPE_CLASS_INTEGER, 8},
        {"fn(1, 2, 3)", 6, TYPE_CLASS_INTEGER, 8},
        {"fn()", 0, TYPE_CLASS_INTEGER, 8},
        {"sizeof(int)", 4, TYPE_CLASS_CARDINAL, 8},
        {"sizeof 1.5", 8, TYPE_CLASS_CARDINAL, 8},
        {"sizeof vi", 4, TYPE_CLASS_CARDINAL, 8},
        {"sizeof(\"abc\")", 4, TYPE_CLASS_CARDINAL, 8},
        {"sizeof(unsigned char)", 1, TYPE_CLASS_CARDINAL, 8},
        {"sizeof(T<int, char *>)", 2, TYPE_CLASS_CARDINAL, 8},
        {"sizeof(T< int,char* >)", 2, TYPE_CLASS_CARDINAL, 8},
        {"(unsigned char)257", 1, TYPE_CLASS_CARDINAL, 1},
        {"(int)-1.9", -1, TYPE_CLASS_INTEGER, 4},
        {"(short)70000", 4464, TYPE_CLASS_INTEGER, 2},
        {"-(E)1", -1, TYPE_CLASS_INTEGER, 8},
        {"arr[0]", 10, TYPE_CLASS_INTEGER, 4},
        {"arr[3]", 40, TYPE_CLASS_INTEGER, 4},
        {"arr[1] + arr[2]", 50, TYPE_CLASS_INTEGER, 8},
        {"\"abc\"[1]", 'b', TYPE_CLASS_INTEGER, 1},
        {"\"abc\"[3]", 0, TYPE_CLASS_INTEGER, 1},
        {"packed[0]", 1, TYPE_CLASS_INTEGER, 4},
        {"packed[2]", 3, TYPE_CLASS_INTEGER, 4},
        {"packed[3]", -1, TYPE_CLASS_INTEGER, 4}, // sign-extended from the stride
    };
    for (const Case &c : cases) {
        Result r = eval(c.text);
        // A failed evaluation leaves no value to check, so it ends the test here; the mismatches
        // below are only recorded and the loop goes on to the next row. The text is added to each
        // message to identify the row.
        ASSERT_EQ(r.rc, 0) << c.text << ": " << r.err;
        EXPECT_EQ(signed_of(r.v), c.value) << c.text;
        EXPECT_EQ(r.v.type_class, c.type_class) << c.text;
        EXPECT_EQ(r.v.size, c.size) << c.text;
    }
}

// Signed arithmetic wraps as the 64-bit two's complement does, and the one division that does
// not fit gives its wrapped quotient instead of a trap that would end the agent.
TEST_F(Expressions, SignedWrapAroundIsDefined) {
    // The smallest 64-bit number is written as -9223372036854775807 - 1 because the minus is an
    // operator applied to a literal, and 9223372036854775808 alone does not fit the signed type.
    // Divided by -1 it would be 2^63, which wraps back to -2^63. Doubling the maximum gives 2^64 -
    // 2, which wraps to -2. Casts from reals do not wrap: they stop at the nearest limit, and NaN
    // becomes 0.
    struct Case {
        const char *text;
        int64_t value;
    } cases[] = {
        {"(-9223372036854775807 - 1) / -1", INT64_MIN},
        {"(-9223372036854775807 - 1) % -1", 0},
        {"9223372036854775807 + 1", INT64_MIN},
        {"-9223372036854775807 - 2", INT64_MAX},
        {"-(-9223372036854775807 - 1)", INT64_MIN},
        {"(long int)1 << 63", INT64_MIN},
        {"9223372036854775807 * 2", -2},
        {"(long int)1e300", INT64_MAX},
        {"(long int)-1e300", INT64_MIN},
        {"(long int)(0.0 / 0.0)", 0},
    };
    for (const Case &c : cases) {
        Result r = eval(c.text);
        ASSERT_EQ(r.rc, 0) << c.text << ": " << r.err;
        EXPECT_EQ(signed_of(r.v), c.value) << c.text;
    }
}

TEST_F(Expressions, RealsAndStrings) {
    // A real operand makes division by zero a normal result, infinity; with two integers, "7 / 0"
    // is an error in the table further down.
    Result r = eval("7.0 / 0");
    ASSERT_EQ(r.rc, 0) << r.err;
    double d = 0;
    ASSERT_EQ(value_to_double(&r.v, &d), 0);
    EXPECT_TRUE(std::isinf(d));
    EXPECT_EQ(type_name_of(r.v), "double");

    // The cast binds tighter than the division, so this is 3.0 / 2 = 1.5. Dividing first would
    // truncate to 1.
    r = eval("(double)3 / 2");
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(value_to_double(&r.v, &d), 0);
    EXPECT_EQ(d, 1.5);

    // An in-memory int cast to an unsigned type of its size is relabelled, not read; a cast to
    // float converts the value.
    r = eval("(unsigned int)vi");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(r.v.in_memory || r.v.address == kMem);
    EXPECT_EQ(r.v.type_class, TYPE_CLASS_CARDINAL);
    uint64_t u = 0;
    ASSERT_EQ(value_to_unsigned(&r.v, &u), 0);
    // The same four 0xFF bytes that read as -1 through "vi" give 4294967295 under the unsigned
    // type: the class decides how they are widened to 64 bits.
    EXPECT_EQ(u, 0xFFFFFFFFu);
    r = eval("(float)vi");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.v.size, 4u);
    EXPECT_EQ(r.v.type_class, TYPE_CLASS_REAL);
    EXPECT_EQ(type_name_of(r.v), "float");
    ASSERT_EQ(value_to_double(&r.v, &d), 0);
    EXPECT_EQ(d, -1.0);

    // Joining drops the terminator of each operand and keeps a single one at the end: 2 + 2 + 0
    // characters plus one zero make 5 bytes.
    r = eval("\"ab\" + \"cd\" + \"\"");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.v.type_class, TYPE_CLASS_ARRAY);
    // The size is asserted first because the string comparison below reads up to a terminating
    // zero.
    ASSERT_EQ(r.v.size, 5u);
    EXPECT_STREQ(static_cast<const char *>(r.v.bytes), "abcd");
}

TEST_F(Expressions, PointerArithmetic) {
    // The integer is scaled by the 4-byte element size and may stand on either side: 0x1010 + 1 *
    // 4 = 0x1014, and 0x1010 + 12 - 8 gives the same address. The array itself turns into an
    // 8-byte pointer.
    for (const char *text : {"arr + 1", "1 + arr", "arr + 3 - 2"}) {
        Result r = eval(text);
        ASSERT_EQ(r.rc, 0) << text << ": " << r.err;
        EXPECT_EQ(r.v.type_class, TYPE_CLASS_POINTER) << text;
        EXPECT_EQ(r.v.size, 8u) << text;
        uint64_t a = 0;
        ASSERT_EQ(value_to_address(&r.v, &a), 0);
        EXPECT_EQ(a, kMem + 0x14) << text;
    }
    // An index above the array's length is read from memory without complaint.
    Result r = eval("arr[5]");
    ASSERT_EQ(r.rc, 0) << r.err;
    // The address is 0x1010 + 5 * 4 = 0x1024, still inside the fake region and zero there.
    EXPECT_EQ(signed_of(r.v), 0);
    // The pointer 0x1014 plus one more element is 0x1018, the third element of the array.
    r = eval("(arr + 1)[1]");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(signed_of(r.v), 30);
}

// Variables and members of the scope: S g = {-1, 7} at 0x1000, S *p = &g, and a struct C whose
// anonymous member is a C again.
TEST_F(Expressions, MembersAndPointers) {
    // A row with an error text must fail and its value is ignored; a row without one must succeed.
    // In "p[0].b + p->a" the sum is 7 + -1 = 6. The search for "c.nosuch" has to end with an error
    // even though C's anonymous member leads back to C.
    struct Case {
        const char *text;
        int64_t value;
        const char *err; // a part of the error text, or NULL
    } cases[] = {
        {"g.a", -1, nullptr},
        {"g.b", 7, nullptr},
        {"p->b", 7, nullptr},
        {"(*p).a", -1, nullptr},
        {"p[0].b + p->a", 6, nullptr},
        {"&g.b == (int *)0x1004", 1, nullptr},
        {"&arr[2] == arr + 2", 1, nullptr},
        {"*&vi", -1, nullptr},
        {"sizeof(g)", 8, nullptr},
        {"sizeof(struct S)", 8, nullptr},
        {"(struct S *)0x1000 == p", 1, nullptr},
        {"((struct S *)0x1000)->b", 7, nullptr},
        {"c.x", -1, nullptr},
        {"::g.b", 7, nullptr},
        {"g.c", 0, "Invalid field name or ID"},
        {"c.nosuch", 0, "Invalid field name or ID"},
        {"vi.a", 0, "Composite type expected"},
        {"g.", 0, "Field name expected"},
        {"nosuch + 1", 0, "Undefined identifier 'nosuch'"},
        {"(g)", 0, nullptr},
        {"int + 1", 0, "Illegal usage of a type in expression"},
        {"loop + 1", 0, "Cannot retrieve symbol type class"},
    };
    for (const Case &c : cases) {
        Result r = eval(c.text);
        if (c.err != nullptr) {
            EXPECT_EQ(r.rc, -1) << c.text;
            // Matches a part of the text, since the full message may also carry a column in front
            // and further words behind.
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.text << ": " << r.err;
            continue;
        }
        ASSERT_EQ(r.rc, 0) << c.text << ": " << r.err;
        // A struct has no integer value to compare, so the row "(g)" checks only that the
        // evaluation succeeds.
        if (r.v.type_class != TYPE_CLASS_COMPOSITE) {
            EXPECT_EQ(signed_of(r.v), c.value) << c.text;
        }
    }
}

TEST_F(Expressions, ComplexNumbers) {
    // Exact comparison works because these inputs and results are represented exactly in binary.
    // For example, z * z has the real part 1.5 * 1.5 - 2 * 2 = -1.75 and the imaginary part 2 *
    // 1.5 * 2 = 6.
    struct Case {
        const char *text;
        double re;
        double im;
    } cases[] = {
        {"z", 1.5, 2.0},     {"z + 1", 2.5, 2.0}, {"1 - z", -0.5, -2.0}, {"z * z", -1.75, 6.0},
        {"z / z", 1.0, 0.0}, {"-z", -1.5, -2.0},  {"z * 2", 3.0, 4.0},   {"(z + z) - z", 1.5, 2.0},
    };
    for (const Case &c : cases) {
        Result r = eval(c.text);
        ASSERT_EQ(r.rc, 0) << c.text << ": " << r.err;
        // The class is settled before the parts are read, so a result of another class ends the
        // test without being taken apart as a complex number.
        ASSERT_EQ(r.v.type_class, TYPE_CLASS_COMPLEX) << c.text;
        EXPECT_EQ(to_r_double(EXPR_MODE_NORMAL, &r.v), c.re) << c.text;
        EXPECT_EQ(to_i_double(EXPR_MODE_NORMAL, &r.v), c.im) << c.text;
        EXPECT_EQ(type_name_of(r.v), "complex double") << c.text;
    }
    // Both comparisons look at the whole number: adding 0 keeps it equal, adding 1 changes the
    // real part alone and is enough to make it different.
    Result r = eval("z == z + 0 && z != z + 1");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(signed_of(r.v), 1);
    // Remainder, truth value, ordering and conversion to int are refused for complex operands.
    // Just the failure is checked, whatever its text.
    for (const char *text : {"z % 2", "z || 1", "z < z", "(int)z"}) {
        r = eval(text);
        EXPECT_EQ(r.rc, -1) << text;
    }
}

// Member pointers: g.*mp and p->*mp reach g.b through the member pointer type's location.
TEST_F(Expressions, MemberPointers) {
    // The three spellings give the same object address, 0x1000, to which the member offset 4 is
    // added. The size of 4 shows that the result has the member's type, not that of the 8-byte
    // struct.
    for (const char *text : {"g.*mp", "p->*mp", "(&g)->*mp"}) {
        Result r = eval(text);
        ASSERT_EQ(r.rc, 0) << text << ": " << r.err;
        EXPECT_EQ(signed_of(r.v), 7) << text;
        EXPECT_EQ(r.v.size, 4u) << text;
    }
    // One row for each side of the operator: first a right operand that is no member pointer, then
    // a left operand that has no address to add the offset to.
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"g.*5", "Invalid type: pointer to member expected"},
        {"1 .* mp", "L-value expected"},
    };
    for (const Case &c : cases) {
        Result r = eval(c.text);
        EXPECT_EQ(r.rc, -1) << c.text;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.text << ": " << r.err;
    }
    // Types only: the member's type and size without reading the target.
    Result r = eval("g.*mp", EXPR_MODE_TYPE);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.v.size, 4u);
}

TEST_F(Expressions, LiteralTypesFollowTheScope) {
    // The base of a literal matters as well as its value: 0x80000000 becomes unsigned int, while
    // the same number in decimal, 2147483648, goes on to the signed long int. The suffix "u" on
    // 4294967296, which is 2^32, needs the 8-byte unsigned type. A real with the suffix "L" stays
    // a plain double.
    struct Case {
        const char *text;
        const char *type;
        uint64_t size;
    } cases[] = {
        {"'a'", "char", 1},
        {"L'a'", "wchar_t", 4},
        {"10", "int", 4},
        {"10u", "unsigned int", 4},
        {"0x80000000", "unsigned int", 4},
        {"2147483648", "long int", 8},
        {"4294967296", "long int", 8},
        {"10L", "long int", 8},
        {"0x8000000000000000", "long unsigned int", 8},
        {"18446744073709551615u", "long unsigned int", 8},
        {"4294967296u", "long unsigned int", 8},
        {"1.5f", "float", 4},
        {"1.5", "double", 8},
        {"1.5L", "double", 8},
    };
    for (const Case &c : cases) {
        Result r = eval(c.text);
        ASSERT_EQ(r.rc, 0) << c.text << ": " << r.err;
        EXPECT_EQ(type_name_of(r.v), c.type) << c.text;
        EXPECT_EQ(r.v.size, c.size) << c.text;
    }
    // A string literal is an array of "char" of its length with the terminating zero.
    Result r = eval("\"abc\"");
    ASSERT_EQ(r.rc, 0) << r.err;
    // The type is dereferenced next to get its length, so a missing one must end the test here.
    ASSERT_NE(r.v.type, nullptr);
    uint64_t length = 0;
    ASSERT_EQ(get_symbol_length(r.v.type, &length), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(r.v.size, 4u);
}

// The C compiler's types of the same literals, printed by a fixture with _Generic. The one
// intended difference: a character literal is "char" here, "int" in C.
TEST_F(Expressions, LiteralTypesMatchTheCompiler) {
    // popen starts a shell, so the stream can be valid even when the fixture program is missing.
    // The exit status and the row count at the end of the test catch that case.
    FILE *f = popen(QRX_BUILD_DIR "/tests/fixtures/literal_types", "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    int count = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        std::string l(line);
        size_t tab = l.find('\t');
        ASSERT_NE(tab, std::string::npos) << l;
        std::string text = l.substr(0, tab);
        // Removes the tab and the newline that ends the line: "10\tint\n" is 7 characters with the
        // tab at 2, so 7 - 2 - 2 = 3 characters remain, "int". A line without its newline would
        // lose the last letter of the type.
        std::string c_type = l.substr(tab + 1, l.size() - tab - 2);
        if (text == "'a'") {
            // The fixture's own answer is confirmed before it is replaced, so the exception covers
            // exactly this one known difference.
            ASSERT_EQ(c_type, "int");
            c_type = "char";
        }
        Result r = eval(text.c_str());
        ASSERT_EQ(r.rc, 0) << text << ": " << r.err;
        EXPECT_EQ(type_name_of(r.v), c_type) << text;
        count++;
    }
    EXPECT_EQ(pclose(f), 0);
    // Without this check a fixture that prints nothing would pass, as the loop would not compare a
    // single literal.
    EXPECT_GT(count, 0);
}

TEST_F(Expressions, LiteralsWithoutDebugInformationKeepTheirLexerSize) {
    // Replaces the symbols that SetUp installed. With no "int" or "char" to look up, a literal has
    // a null type and an integer takes the bytes its value needs: 10 fits in 1 byte, 300 needs 2,
    // and 4294967296 is 2^32 and gets 8.
    expr_fake::install(false);
    struct Case {
        const char *text;
        uint64_t size;
    } cases[] = {{"10", 1}, {"300", 2}, {"4294967296", 8}, {"'a'", 1}, {"1.5f", 4}};
    for (const Case &c : cases) {
        Result r = eval(c.text);
        ASSERT_EQ(r.rc, 0) << c.text << ": " << r.err;
        EXPECT_EQ(r.v.type, nullptr) << c.text;
        EXPECT_EQ(r.v.size, c.size) << c.text;
    }
}

TEST_F(Expressions, TypesOnlyAndSkipModes) {
    // In mode 1 the condition reads 0: the result has the second branch's type.
    Result r = eval("1 ? 1.5 : 2", EXPR_MODE_TYPE);
    ASSERT_EQ(r.rc, 0) << r.err;
    // Had the condition been taken as 1, the result would be the 8-byte real of the first branch.
    EXPECT_EQ(r.v.type_class, TYPE_CLASS_INTEGER);
    EXPECT_EQ(r.v.size, 4u);
    // Nothing is read and nothing is divided in mode 1.
    r = eval("7 / 0 + vi", EXPR_MODE_TYPE);
    ASSERT_EQ(r.rc, 0) << r.err;
    // The division still gives its 8-byte integer type; in normal mode the same "7 / 0" stops with
    // an error.
    EXPECT_EQ(r.v.size, 8u);
    // The element would lie about 400 million bytes above the array, far outside the fake memory,
    // so success shows that only the element type was used.
    r = eval("arr[100000000]", EXPR_MODE_TYPE);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.v.size, 4u);
    // A skipped operand is only parsed: names in it are not looked up.
    r = eval("0 && nosuchname");
    ASSERT_EQ(r.rc, 0) << r.err;
    // The skipped side has a member access, an index and a call, so the parser must get past each
    // of these forms without acting on it.
    r = eval("1 || nosuchname.x[3](1)");
    ASSERT_EQ(r.rc, 0) << r.err;
    r = eval("1 ? 2 : nosuchname");
    ASSERT_EQ(r.rc, 0) << r.err;
}

TEST_F(Expressions, Errors) {
    // Messages are compared in full, column included. The column is the zero-based offset of the
    // token the parser has reached, often the one after the culprit: "7 / 0" reports 5, the end of
    // the text, because the zero has already been read, while "vi--" reports 2, the first minus.
    // The empty text and "vi(1)" give messages without a column.
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"", "Empty expression. Invalid expression"},
        {"1 +", "At col 3: Syntax error. Invalid expression"},
        {"vi = 1", "At col 3: Illegal characters at the end of expression. Invalid expression"},
        {"vi--", "At col 2: Illegal characters at the end of expression. Invalid expression"},
        {"1 ; 2", "At col 2: Illegal characters at the end of expression. Invalid expression"},
        {"7 / 0", "At col 5: Dividing by zero. Invalid expression"},
        {"7 % 0u", "At col 6: Dividing by zero. Invalid expression"},
        {"5 % 2.0", "At col 7: Invalid type. Invalid expression"},
        {"1 ? 2 3", "At col 6: Missing ':'. Invalid expression"},
        {"(1", "At col 2: Missing ')'. Invalid expression"},
        {"fn(1", "At col 4: ')' expected. Invalid expression"},
        {"fn + 1", "At col 3: '(' expected. Invalid expression"},
        {"!1.5", "At col 4: Integral types expected. Invalid expression"},
        {"1.5 << 1", "At col 8: Integral types expected. Invalid expression"},
        {"1 | 2.0", "At col 7: Integral types expected. Invalid expression"},
        {"\"a\" * 2", "At col 7: Numeric types expected. Invalid expression"},
        {"arr - arr", "At col 9: Numeric types expected. Invalid expression"},
        {"\"a\" || 1",
         "At col 4: Operation is not applicable for the value type. Invalid expression"},
        {"sizeof(1 + 2)", "At col 9: ')' expected. Invalid expression"},
        {"(S)1", "At col 4: Invalid type cast: illegal destination type. Invalid expression"},
        {"(int[2])1", "At col 9: Invalid type cast: illegal source type. Invalid expression"},
        {"(struct Q)1", "At col 9: Type 'Q' not found. Invalid expression"},
        {"(struct 1)1", "At col 8: Identifier expected. Invalid expression"},
        {"sizeof(int[0])", "At col 11: Positive number expected. Invalid expression"},
        {"sizeof(int[x])", "At col 11: Number expected. Invalid expression"},
        {"sizeof(int[2)", "At col 12: ']' expected. Invalid expression"},
        {"arr[-1]", "At col 7: Invalid index. Invalid expression"},
        {"\"abc\"[4]", "At col 8: Invalid index. Invalid expression"},
        {"5[1]", "At col 4: Array or pointer expected. Invalid expression"},
        {"arr[1", "At col 5: ']' expected. Invalid expression"},
        {"&5", "At col 2: Invalid '&': the value has no address. Invalid expression"},
        {"vi(1)", "Cannot inject a function call"},
    };
    for (const Case &c : cases) {
        Result r = eval(c.text);
        EXPECT_EQ(r.rc, -1) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
    }
}

// Faults that once ended or hung the agent: sizes from casts are loaded only within the value
// cap, host bytes are indexed only within their size, and a typedef loop ends with an error.
TEST_F(Expressions, HostileInputsFailCleanly) {
    // The first sizes are 2^62 bytes, and 0x1000001 is one byte more than 16 MiB. The index
    // 4611686018427387904 is also 2^62; times the 4-bit stride it is 2^64, which wraps to 0 in 64
    // bits, so a range check made on the product would take it for element 0. In the last row the
    // size is harmless but 0x2000 lies outside the fake memory.
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"(char[0x4000000000000000])(char *)0 == \"a\"", "Value is too large"},
        {"(char[0x4000000000000000])(char *)0 + \"a\"", "Value is too large"},
        {"(char[0x1000001])(char *)4096 < \"a\"", "Value is too large"},
        {"\"abc\"[100000]", "At col 13: Invalid index. Invalid expression"},
        {"\"abc\"[9223372036854775807]", "At col 26: Invalid index. Invalid expression"},
        {"packed[4]", "At col 9: Invalid index. Invalid expression"},
        {"packed[4611686018427387904]", "At col 27: Invalid index. Invalid expression"},
        {"(char[3])(char *)0x2000 == \"a\"", "Can't read variable value. Invalid address"},
    };
    Result r;
    for (const Case &c : cases) {
        r = eval(c.text);
        EXPECT_EQ(r.rc, -1) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
    }
    // Nesting without end is refused before it exhausts the stack; what people write passes.
    for (const char *unit : {"(", "- ", "!", "1 ? ", "fn(", "arr[", "*&"}) {
        std::string deep;
        for (int i = 0; i < 100000; i++)
            deep += unit;
        // The closing brackets and branches are left out on purpose: the depth error has to come
        // up before the parser could notice that they are missing.
        deep += "1";
        Result r = eval(deep.c_str());
        EXPECT_EQ(r.rc, -1) << unit;
        EXPECT_NE(r.err.find("Expression is nested too deeply"), std::string::npos)
            << unit << r.err;
    }
    // The lower side of the limit: 200 nested pairs must still evaluate.
    Result nested = eval((std::string(200, '(') + "1" + std::string(200, ')')).c_str());
    EXPECT_EQ(nested.rc, 0) << nested.err;
    // In mode 1 the same texts allocate nothing and succeed.
    r = eval("(char[0x4000000000000000])(char *)0 == \"a\"", EXPR_MODE_TYPE);
    // The operands that were too large to load in normal mode are compared here by type alone.
    EXPECT_EQ(r.rc, 0) << r.err;
    // A typedef that loops is refused by its reader; the cast reports it.
    r = eval("(loop_a)1");
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err.find("Cannot retrieve symbol type class"), std::string::npos) << r.err;
}

// Declarators: the levels and their order of application.
TEST_F(Expressions, Declarators) {
    // Parses a type name without evaluate_script and spells out its levels from the outermost
    // inwards. It therefore sets the context and frame itself and supplies the trap that catches
    // parser errors. The err string is written only on failure, so a caller that reuses it has to
    // clear it first.
    auto describe = [](const char *text, std::string *err) {
        std::string out;
        Trap trap{};
        expression_context = env().ctx;
        expression_frame = -1;
        trap_run(&trap, [&] {
            // lexer_start only sets the text; next_sy has to read the first token before type_name
            // can look at it.
            lexer_start(text);
            next_sy();
            Symbol *type = nullptr;
            // A false return means the text does not begin with a type. That is not an error, so
            // nothing is trapped and err stays empty.
            if (!type_name(EXPR_MODE_NORMAL, &type)) {
                out = "no type";
                return;
            }
            // The bound is above the 64 levels the parser accepts plus the final name, yet it
            // still ends the walk should the chain of base types never reach one.
            for (int i = 0; i < 80 && type != nullptr; i++) {
                int cls = 0;
                get_symbol_type_class(type, &cls);
                if (cls == TYPE_CLASS_POINTER) {
                    out += "pointer to ";
                } else if (cls == TYPE_CLASS_ARRAY) {
                    uint64_t n = 0;
                    get_symbol_length(type, &n);
                    out += "array " + std::to_string(n) + " of ";
                } else {
                    char *name = nullptr;
                    get_symbol_name(type, &name);
                    out += name;
                    break;
                }
                Symbol *base = nullptr;
                get_symbol_base_type(type, &base);
                type = base;
            }
        });
        if (trap.error != 0)
            *err = errno_to_str(trap.error);
        return out;
    };
    // Suffixes apply before stars unless parentheses say otherwise: "int *[2]" is an array of
    // pointers, "int (*)[2]" a pointer to an array. Qualifiers leave no level behind, so "const
    // volatile int *" reads as a pointer to int.
    struct Case {
        const char *text;
        const char *want;
    } cases[] = {
        {"int", "int"},
        {"int[3]", "array 3 of int"},
        {"int *[2]", "array 2 of pointer to int"},
        {"int (*)[2]", "pointer to array 2 of int"},
        {"int [2][3]", "array 2 of array 3 of int"},
        {"int *[1]", "array 1 of pointer to int"},
        {"int **", "pointer to pointer to int"},
        {"int (*[4])[2]", "array 4 of pointer to array 2 of int"},
        {"unsigned int", "unsigned int"},
        {"const volatile int *", "pointer to int"},
        {"vi", "no type"},
        {"nosuchname", "no type"},
        {"1", "no type"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(describe(c.text, &err), c.want) << c.text << " " << err;
        EXPECT_EQ(err, "") << c.text;
    }
    // Sixty-four levels are the most that is accepted. The 65th star stands at offset 4 + 64 = 68,
    // the column in the expected message.
    std::string stars(64, '*');
    std::string err;
    EXPECT_EQ(describe(("int " + stars).c_str(), &err).substr(0, 11), "pointer to ");
    EXPECT_EQ(err, "");
    describe(("int " + stars + "*").c_str(), &err);
    EXPECT_EQ(err, "At col 68: Type expression is too long. Buffer overflow");
    std::string arrays;
    for (int i = 0; i < 65; i++)
        arrays += "[1]";
    // Clears the previous message, since a successful parse would leave it in place and the check
    // below would pass on old text.
    err.clear();
    describe(("int " + arrays).c_str(), &err);
    EXPECT_NE(err.find("Type expression is too long"), std::string::npos) << err;
    // Parentheses count towards the limit too: this declarator has a single pointer level but 100
    // nested pairs.
    std::string parens = "int " + std::string(100, '(') + "*" + std::string(100, ')');
    err.clear();
    describe(parens.c_str(), &err);
    EXPECT_NE(err.find("Type expression is too long"), std::string::npos) << err;
}

TEST_F(Expressions, InjectedCallsGoThroughTheHook) {
    // Static storage lets the hook lambdas use the counters without capturing anything. The
    // separate assignment resets them if the test is run more than once in a process.
    static int calls;
    calls = 0;
    ExpressionsHooks h{};
    h.function_call = [](int, Value *v) {
        calls++;
        // The hook has to consume the argument tokens itself and stop on the closing parenthesis,
        // leaving that token to the parser, which then continues with "+ 1". The check for SY_END
        // ends the loop when the parenthesis is missing.
        while (text_sy != ')' && text_sy != SY_END)
            next_sy();
        v->type = nullptr;
        v->type_class = TYPE_CLASS_INTEGER;
        set_int_value(v, 4, 42);
    };
    static int disposed;
    disposed = 0;
    h.dispose_function_calls = [] { disposed++; };
    expressions_set_hooks(&h);
    Result r = eval("vi(1, 2) + 1");
    ASSERT_EQ(r.rc, 0) << r.err;
    // The hook's 42 takes part in the rest of the expression like any other integer: 42 + 1.
    EXPECT_EQ(signed_of(r.v), 43);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(disposed, 1);
    r = eval("0 && vi(1)");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(calls, 1); // a skipped call is not made
    // The dispose hook runs once per evaluation, even for this one, in which no call was made.
    EXPECT_EQ(disposed, 2);
}

TEST_F(Expressions, ValueConversionsTrapTheirErrors) {
    Result r = eval("\"abc\"");
    ASSERT_EQ(r.rc, 0) << r.err;
    // A starting value that no conversion to boolean would produce, so the check after the failure
    // shows that the output was left untouched.
    int b = 7;
    EXPECT_EQ(value_to_boolean(&r.v, &b), -1);
    EXPECT_EQ(b, 7);
    EXPECT_NE(std::string(errno_to_str(errno)).find("Operation is not applicable"),
              std::string::npos);
    r = eval("2.5");
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(value_to_boolean(&r.v, &b), 0);
    // A true value is exactly 1: 2.5 is neither truncated to 2 nor passed on as it is.
    EXPECT_EQ(b, 1);
}

} // namespace
