// The Expressions service: clients create named expressions in the scope of a context, a stack
// frame or a code address, list the local variables of a frame as ready-made expressions,
// evaluate expressions into bytes plus a description of where the value lives, assign new bytes
// to them and dispose of them. One table of expressions serves every channel.
//
// Wire form of the service "Expressions" (arguments each followed by a zero byte; replies R,
// token, the fields, end of message):
//   getContext id                      -> error, context object or null
//   getChildren id                     -> error, array of local-variable IDs
//   create parent language expression  -> error, context object or null
//   createInScope scope expression     -> error, context object or null
//   evaluate id                        -> value bytes or null, error, value object or null
//   assign id bytes                    -> error
//   dispose id                         -> error
// IDs are "EXPR<n>" for created expressions, or "S", the parent ID with every "." doubled, ".",
// then a SymbolID for a local variable (never stored; rebuilt from the ID whenever used).
// The scope object of createInScope holds "ContextID", "Address" and "Language".
// Context object: "ID", "ParentID", "SymbolID", "Expression", "CanAssign", "HasFuncCall",
// "Class", "Type", "Size" (members that are empty, false or zero are left out, but for "Size").
// Value object: "Class", "Type", "Symbol", "BitStride", "BinaryScale", "DecimalScale", then
// "ImplicitPointer": true alone, or "Register", "Address", "Pieces" and "BigEndian".
// Values in memory above 65536 bytes come without bytes (null) and without error.
//
// create, createInScope, evaluate, assign and dispose run one at a time per channel in order of
// arrival, each holding a channel lock ("Expressions") and, but for dispose, a run-control lock
// from receipt to reply. getContext and getChildren run beside them. Dispatch thread only.
#pragma once

struct Protocol;

// Registers the seven commands on p. The first call also registers the run-control listener of
// injected calls, the per-channel queue and the channel-close listener that drops the closed
// channel's expressions.
void ini_expressions_service(Protocol *p);
