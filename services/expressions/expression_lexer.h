// The expression lexer. It reads one zero-terminated text at a time and leaves each token in the
// parser state (services/expressions/expression_parser.h): text_sy, sy_pos, text_val and
// text_val_flags. Token codes and literal flags are defined there.
//
// Literals: decimal integers are sized by value (integer: 1 byte up to 0x7F, 2 below 0x8000, 4
// below 0x80000000, else 8; with a U suffix cardinal: 1 up to 0xFF, 2 below 0x10000, 4 up to
// 0xFFFFFFFF, else 8); hexadecimal (lowercase "0x" only) and octal literals are cardinal and
// sized before their suffixes; reals are 8 bytes, 4 with an F suffix. Escapes take exactly three
// digits. Values are host-order bytes in temporary memory, marked constant.
//
// Errors are raised through error() with ERR_INV_EXPRESSION: "Illegal character", "Missing
// 'single quote'", "Invalid octal number", "Invalid hexadecimal number", "Unexpected end of
// expression". Dispatch thread only.
#pragma once

#include <cstddef>

#include "services/expressions/expression_value.h"

// Starts reading text (zero-terminated, kept by the caller until the evaluation ends) from its
// first character; the first token is read by the first next_sy.
void lexer_start(const char *text);
// Reads the next token.
void next_sy();
// The index of the character just after the current token.
int lexer_position();

// A position of the lexer with its current token, to read tokens again from there (type names
// that turn out to be expressions).
struct LexerMark {
    size_t text_pos;
    int text_ch;
    int text_sy;
    int sy_pos;
    unsigned text_val_flags;
    Value text_val;
};
void lexer_mark(LexerMark *mark);
void lexer_reset(const LexerMark *mark);
