// The parser state that the evaluator's grammar modules share: the scope of the running
// evaluation, the lexer's current token and the error helper. One evaluation runs at a time; it
// never yields to another (a data-cache miss ends it, and it restarts from the beginning).
//
// Dispatch thread only.
#pragma once

#include <cstdint>

#include "services/expressions/expression_lexer.h"
#include "services/expressions/expression_value.h"

struct DebugContext;

// Token codes (text_sy). A single-character token is its character code.
#define SY_END 0
#define SY_LEQ 256    // <=
#define SY_GEQ 257    // >=
#define SY_EQU 258    // ==
#define SY_NEQ 259    // !=
#define SY_AND 260    // &&
#define SY_OR 261     // ||
#define SY_SHL 262    // <<
#define SY_SHR 263    // >>
#define SY_VAL 264    // a number, character or string literal (in text_val)
#define SY_ID 265     // ${...}: identifier by ID (the text in text_val)
#define SY_REF 266    // ->
#define SY_DEC 267    // --
#define SY_INC 268    // ++
#define SY_A_SUB 269  // -=
#define SY_A_ADD 270  // +=
#define SY_A_SHL 271  // <<=
#define SY_A_SHR 272  // >>=
#define SY_A_OR 273   // |=
#define SY_A_XOR 274  // ^=
#define SY_A_AND 275  // &=
#define SY_A_MUL 276  // *=
#define SY_A_DIV 277  // /=
#define SY_A_MOD 278  // %=
#define SY_SIZEOF 279 // sizeof
#define SY_NAME 280   // a name (text in text_val)
#define SY_SCOPE 281  // ::
#define SY_PM_D 282   // .*
#define SY_PM_R 283   // ->*

// text_val_flags bits of the current literal.
#define LIT_FLAG_RADIX 0x1 // written in hexadecimal or octal
#define LIT_FLAG_U 0x2     // suffix U
#define LIT_FLAG_L 0x4     // suffix L, or a wide literal
#define LIT_FLAG_F 0x8     // suffix F
#define LIT_FLAG_CHAR 0x10 // character literal
#define LIT_FLAG_STR 0x20  // string literal

// The scope of the running evaluation.
extern DebugContext *expression_context; // the context the expression is evaluated for
extern int expression_frame;             // 0 and up, -1 no frame, -2 the top frame
extern uint64_t expression_addr;         // code address selecting the scope without a frame
extern int expression_has_func_call;     // the expression contains an injected function call

// The current token, written by next_sy.
extern int text_sy;             // token code
extern int sy_pos;              // 0-based index of the token's first character
extern Value text_val;          // the literal, or the name as a zero-terminated array
extern unsigned text_val_flags; // LIT_FLAG_* of a literal

// Raises code with the text "At col %d: %s", the column sy_pos and the formatted message. The
// text is composed by set_errno, so the code's own text follows for any code but ERR_OTHER.
[[noreturn]] void error(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
