// The expression lexer on plain texts: token sequences, literal sizes, classes and flags, and the
// lexer's errors with their columns.
#include "services/expressions/expression_lexer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/expressions/expression_parser.h"
#include "services/symbols/symbols_mux.h"

namespace {

// The token codes of text up to the end; an error ends the list with -1 and its message.
std::vector<int> tokens(const char *text, std::string *err = nullptr) {
    std::vector<int> out;
    // The lambda captures out by reference, so the tokens lexed before an error stay in the list
    // when the trap ends the run. For "a # b" the caller gets the name's code and then -1.
    Trap trap{};
    trap_run(&trap, [&] {
        lexer_start(text);
        do {
            // The code is pushed before the loop tests it, so a text that lexes to its end has
            // SY_END as its last entry; even the empty text yields one token. The cap of 100
            // tokens ends the loop if the lexer never reports the end.
            next_sy();
            out.push_back(text_sy);
        } while (text_sy != SY_END && out.size() < 100);
    });
    if (trap.error != 0) {
        out.push_back(-1);
        // err stays untouched when there was no error, and may be null: TokenSequences passes
        // none, and an unexpected error there still shows as a -1 in the compared list.
        if (err != nullptr)
            *err = errno_to_str(trap.error);
    }
    return out;
}

// Whole lists are compared, so a split in the wrong place fails even if the first token is right.
// The longest operator wins: "a<<=b<<c" gives SY_A_SHL and then SY_SHL, not '<' pieces. "0X1F"
// splits into the value 0 and the name X1F, and "08" into the values 0 and 8.
TEST(ExpressionLexer, TokenSequences) {
    struct Case {
        const char *text;
        std::vector<int> sy;
    } cases[] = {
        {"", {SY_END}},
        {" \t\r\n", {SY_END}},
        {"a->*b->c", {SY_NAME, SY_PM_R, SY_NAME, SY_REF, SY_NAME, SY_END}},
        {"a<<=b<<c<=d<e",
         {SY_NAME, SY_A_SHL, SY_NAME, SY_SHL, SY_NAME, SY_LEQ, SY_NAME, '<', SY_NAME, SY_END}},
        {">>= >> >= >", {SY_A_SHR, SY_SHR, SY_GEQ, '>', SY_END}},
        {"== != && || :: .* . :",
         {SY_EQU, SY_NEQ, SY_AND, SY_OR, SY_SCOPE, SY_PM_D, '.', ':', SY_END}},
        // Recognised, though no grammar rule takes them.
        {"a /= 2", {SY_NAME, SY_A_DIV, SY_VAL, SY_END}},
        {"a--", {SY_NAME, SY_DEC, SY_END}},
        {"++ -= += |= ^= &= *= %= ; =",
         {SY_INC, SY_A_SUB, SY_A_ADD, SY_A_OR, SY_A_XOR, SY_A_AND, SY_A_MUL, SY_A_MOD, ';', '=',
          SY_END}},
        {"!%&()*+,-/?[]^{}|~",
         {'!', '%', '&', '(', ')', '*', '+', ',', '-', '/', '?', '[', ']', '^', '{', '}', '|', '~',
          SY_END}},
        // Only a lowercase x starts a hexadecimal literal; 8 is no octal digit.
        {"0X1F", {SY_VAL, SY_NAME, SY_END}},
        {"08", {SY_VAL, SY_VAL, SY_END}},
        {"sizeof sizeofx", {SY_SIZEOF, SY_NAME, SY_END}},
        {"L'a' L\"a\" La", {SY_VAL, SY_VAL, SY_NAME, SY_END}},
        {"${a.b@c} $\"x y\" $rip", {SY_ID, SY_NAME, SY_NAME, SY_END}},
        {"1.5.x", {SY_VAL, '.', SY_NAME, SY_END}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tokens(c.text), c.sy) << c.text;
}

struct Literal {
    int type_class;
    // In bytes, with the terminator counted for strings: "ab" takes 3, and L"a" takes 8, which is
    // two 4-byte characters.
    uint64_t size;
    unsigned flags;
    uint64_t bits; // the value's bytes as a little-endian number (reals: their bit pattern)
};

// Lexes text that must be exactly one literal. No trap is set here, so it is only for texts that
// lex without an error. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
Literal literal(const char *text) {
    lexer_start(text);
    next_sy();
    EXPECT_EQ(text_sy, SY_VAL) << text;
    // Copied before the second next_sy, since text_val and text_val_flags are shared lexer state
    // that the next token may overwrite. bits starts at 0, so values shorter than 8 bytes come out
    // zero-extended.
    Literal l{text_val.type_class, text_val.size, text_val_flags, 0};
    // At most 8 bytes fit in bits. The string "ab" is stored as 61 62 00, which reads as 0x6261.
    memcpy(&l.bits, text_val.bytes, text_val.size < 8 ? text_val.size : 8);
    EXPECT_TRUE(text_val.is_constant) << text;
    // The end must follow at once, which shows that the literal took the whole text, suffix
    // included.
    next_sy();
    EXPECT_EQ(text_sy, SY_END) << text;
    return l;
}

uint64_t bits_of(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}
// The 4-byte pattern is widened with zeros, which matches what literal leaves in the upper half of
// bits for a value of size 4.
uint64_t bits_of_float(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// The expected size is the smallest of 1, 2, 4 and 8 bytes that holds the value. Plain decimals
// are measured as signed, so 127 takes 1 byte and 128 takes 2; nonzero U literals and hexadecimal
// or octal ones are measured as unsigned, so 255u still takes 1. '\377' needs 2 because 255 does
// not fit a signed byte.
TEST(ExpressionLexer, Literals) {
    constexpr int I = TYPE_CLASS_INTEGER;
    constexpr int C = TYPE_CLASS_CARDINAL;
    constexpr int R = TYPE_CLASS_REAL;
    constexpr int A = TYPE_CLASS_ARRAY;
    struct Case {
        const char *text;
        Literal want;
    } cases[] = {
        {"127", {I, 1, 0, 127}},
        {"128", {I, 2, 0, 128}},
        {"32768", {I, 4, 0, 32768}},
        {"2147483648", {I, 8, 0, 2147483648u}},
        {"255u", {C, 1, LIT_FLAG_U, 255}},
        {"256u", {C, 2, LIT_FLAG_U, 256}},
        {"4294967295U", {C, 4, LIT_FLAG_U, 0xFFFFFFFFu}},
        {"4294967296u", {C, 8, LIT_FLAG_U, 0x100000000u}},
        {"10lu", {C, 1, LIT_FLAG_U | LIT_FLAG_L, 10}},
        {"10L", {I, 1, LIT_FLAG_L, 10}},
        {"18446744073709551615", {I, 8, 0, UINT64_MAX}},
        {"18446744073709551616", {I, 1, 0, 0}}, // decimal digits wrap: there is no overflow check
        {"0", {I, 1, 0, 0}},
        {"0u", {I, 1, LIT_FLAG_U, 0}}, // the class of a 0 literal is not changed by U
        {"0x80", {C, 1, LIT_FLAG_RADIX, 0x80}},
        {"0xFFFF", {C, 2, LIT_FLAG_RADIX, 0xFFFF}},
        {"0x10000", {C, 4, LIT_FLAG_RADIX, 0x10000}},
        {"0x100000000", {C, 8, LIT_FLAG_RADIX, 0x100000000u}},
        {"0x", {C, 1, LIT_FLAG_RADIX, 0}},
        {"0x7fL", {C, 1, LIT_FLAG_RADIX | LIT_FLAG_L, 0x7F}},
        {"017", {C, 1, LIT_FLAG_RADIX, 15}},
        {"2f", {R, 4, LIT_FLAG_F, bits_of_float(2.0f)}},
        {"1e5", {R, 8, 0, bits_of(100000.0)}},
        {"1e", {R, 8, 0, bits_of(1.0)}},
        {"1.5", {R, 8, 0, bits_of(1.5)}},
        {"1.5L", {R, 8, LIT_FLAG_L, bits_of(1.5)}},
        {"0.25f", {R, 4, LIT_FLAG_F, bits_of_float(0.25f)}},
        {"'a'", {I, 1, LIT_FLAG_CHAR, 'a'}},
        {"'\\377'", {I, 2, LIT_FLAG_CHAR, 0xFF}},
        {"'\\000'", {I, 1, LIT_FLAG_CHAR, 0}},
        {"'\\x041'", {I, 1, LIT_FLAG_CHAR, 0x41}},
        {"'\\n'", {I, 1, LIT_FLAG_CHAR, 10}},
        {"'\\''", {I, 1, LIT_FLAG_CHAR, '\''}},
        {"'\\q'", {I, 1, LIT_FLAG_CHAR, 'q'}},
        {"L'a'", {C, 2, LIT_FLAG_CHAR | LIT_FLAG_L, 'a'}},
        {"\"ab\"", {A, 3, LIT_FLAG_STR, 0x6261}},
        {"\"\"", {A, 1, LIT_FLAG_STR, 0}},
        {"\"a\\tb\"", {A, 4, LIT_FLAG_STR, 0x620961}},
        {"L\"a\"", {A, 8, LIT_FLAG_STR | LIT_FLAG_L, 'a'}},
    };
    for (const Case &c : cases) {
        Literal got = literal(c.text);
        EXPECT_EQ(got.type_class, c.want.type_class) << c.text;
        EXPECT_EQ(got.size, c.want.size) << c.text;
        EXPECT_EQ(got.flags, c.want.flags) << c.text;
        EXPECT_EQ(got.bits, c.want.bits) << c.text;
    }
}

TEST(ExpressionLexer, NamesKeepTheirText) {
    struct Case {
        const char *text;
        int sy;
        const char *name;
    } cases[] = {
        {"_a1$@", SY_NAME, "_a1$@"},
        {"$\"x y\"", SY_NAME, "x y"},
        {"$\"a\\\"b\"", SY_NAME, "a\"b"},
        {"${P1.2@S3}", SY_ID, "P1.2@S3"},
        {"${}", SY_ID, ""},
        {"${a\\n}", SY_ID, "a\\n"}, // no escapes between braces
    };
    // These cases read text_val directly, before any further next_sy could replace it.
    for (const Case &c : cases) {
        lexer_start(c.text);
        next_sy();
        EXPECT_EQ(text_sy, c.sy) << c.text;
        EXPECT_STREQ(static_cast<const char *>(text_val.bytes), c.name) << c.text;
        // The size counts the terminating zero, so "x y" has 4 and the empty ${} has 1.
        EXPECT_EQ(text_val.size, strlen(c.name) + 1) << c.text;
        EXPECT_EQ(text_val.type_class, TYPE_CLASS_ARRAY) << c.text;
    }
}

// The column is zero-based and names where the failing token starts, not where the lexer gave up:
// in "1 + '\09'" it is 4, the opening quote. The escape cases fail for too few digits: octal takes
// three and hexadecimal three after the x, so '\x41' is refused where '\x041' is accepted.
TEST(ExpressionLexer, ErrorsCarryTheTokenColumn) {
    struct Case {
        const char *text;
        const char *msg;
    } cases[] = {
        {"'\\0'", "At col 0: Invalid octal number. Invalid expression"},
        {"1 + '\\09'", "At col 4: Invalid octal number. Invalid expression"},
        {"'\\x41'", "At col 0: Invalid hexadecimal number. Invalid expression"},
        {"'ab'", "At col 0: Missing 'single quote'. Invalid expression"},
        {"  \"abc", "At col 2: Unexpected end of expression. Invalid expression"},
        {"'\\", "At col 0: Unexpected end of expression. Invalid expression"},
        {"'\\x4", "At col 0: Unexpected end of expression. Invalid expression"},
        {"${abc", "At col 0: Unexpected end of expression. Invalid expression"},
        {"$\"abc", "At col 0: Unexpected end of expression. Invalid expression"},
        {"a # b", "At col 2: Illegal character. Invalid expression"},
        {"a\x80", "At col 1: Illegal character. Invalid expression"},
        {"`", "At col 0: Illegal character. Invalid expression"},
    };
    for (const Case &c : cases) {
        // A fresh string for each case, so a text that unexpectedly lexes is compared with "" and
        // not with the previous message.
        std::string err;
        std::vector<int> sy = tokens(c.text, &err);
        // Stops the test here because back() on an empty vector is undefined.
        ASSERT_FALSE(sy.empty());
        EXPECT_EQ(sy.back(), -1) << c.text;
        EXPECT_EQ(err, c.msg) << c.text;
    }
}

} // namespace
