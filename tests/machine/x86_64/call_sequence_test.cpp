// The function-call sequence builder on fake symbols: the command lists of x86-64 and x86 calls
// compared exactly, the stack-argument padding that keeps the callee's stack aligned, the
// refusals, and errors of the symbol queries passing through.
#include "machine/x86_64/call_sequence.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "services/elf/elf_test_support.h"

namespace {

// A symbol of the fake reader: its class, type class, size, type and children.
struct FakeSym {
    // Together these defaults describe a 4-byte integer type, so a fresh FakeSym{} can stand for
    // int and a test sets just the fields that differ.
    int sym_class = CALLSEQ_SYM_CLASS_TYPE;
    int type_class = 2;
    uint64_t size = 4;
    FakeSym *type = nullptr; // of a function: its function type
    FakeSym *base = nullptr; // of a function type: the return type
    // Borrowed pointers in parameter order; build() points them at the elements of params.
    std::vector<Symbol *> children;
    int fail_children = 0; // errno for get_symbol_children
};

// FakeSym pointers travel through the builder as Symbol pointers and are cast back here by the
// hooks. No real Symbol lies behind them, so questions about a symbol have to go through the
// hooks: code that read the pointer as a Symbol would see the bytes of a FakeSym.
FakeSym *fake(const Symbol *s) {
    return reinterpret_cast<FakeSym *>(const_cast<Symbol *>(s));
}
Symbol *sym(FakeSym *s) {
    return reinterpret_cast<Symbol *>(s);
}

int q_class(const Symbol *s, int *v) {
    *v = fake(s)->sym_class;
    return 0;
}
int q_type(const Symbol *s, Symbol **v) {
    *v = sym(fake(s)->type);
    return 0;
}
int q_base(const Symbol *s, Symbol **v) {
    *v = sym(fake(s)->base);
    return 0;
}
// Hands out the vector's own storage, not a copy, so the list is valid until children changes.
// With fail_children set, it puts that value in errno and returns -1 with both outputs untouched.
int q_children(const Symbol *s, Symbol ***v, int *n) {
    if (fake(s)->fail_children != 0) {
        errno = fake(s)->fail_children;
        return -1;
    }
    *v = fake(s)->children.data();
    *n = static_cast<int>(fake(s)->children.size());
    return 0;
}
int q_size(const Symbol *s, uint64_t *v) {
    *v = fake(s)->size;
    return 0;
}
int q_type_class(const Symbol *s, int *v) {
    *v = fake(s)->type_class;
    return 0;
}

const CallSequenceSymbolHooks fake_hooks = {
    .get_symbol_class = q_class,
    .get_symbol_type = q_type,
    .get_symbol_base_type = q_base,
    .get_symbol_children = q_children,
    .get_symbol_size = q_size,
    .get_symbol_type_class = q_type_class,
};

// The text keeps the postfix order of the commands, operands before the operation. In "%rsp #8 -
// %rip =8" the stack pointer minus 8 gives an address, %rip gives the value, and "=8" stores 8
// bytes of that value at that address. ">rsp" writes the value before it to the register.
std::string render(const FunctionCallInfo &info) {
    std::string out;
    for (unsigned i = 0; i < info.cmds_cnt; i++) {
        const LocationExpressionCommand &c = info.cmds[i];
        if (!out.empty())
            out += " ";
        switch (c.cmd) {
        case LOC_CMD_NUMBER:
            out += "#" + std::to_string(c.args.num);
            break;
        case LOC_CMD_REGISTER:
            out += std::string("%") + c.args.reg->name;
            break;
        case LOC_CMD_SUB:
            out += "-";
            break;
        case LOC_CMD_ARGUMENT:
            out += "arg" + std::to_string(c.args.arg_no);
            break;
        case LOC_CMD_CALL_POINT:
            out += "call";
            break;
        case LOC_CMD_WRITE_REGISTER:
            out += std::string(">") + c.args.reg->name;
            break;
        case LOC_CMD_WRITE_MEMORY:
            // The "be" suffix makes a store with the wrong byte order differ from the expected
            // lists, which have none.
            out += "=" + std::to_string(c.args.mem.size) + (c.args.mem.big_endian ? "be" : "");
            break;
        default:
            // An unexpected command stays visible as its number, so it fails the comparison
            // instead of vanishing from the text.
            out += "?" + std::to_string(c.cmd);
        }
    }
    return out;
}

class CallSequence : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        // The fixture is set up anew for each test, but the CPU definitions are initialized once
        // per process, hence the static flag.
        static bool done = false;
        if (!done)
            ini_cpudefs();
        done = true;
        // The process context is its own process and the parent of the thread. The thread is the
        // context with registers; the Refusals test uses the process as one without.
        proc = create_context("P7141");
        proc->process = proc;
        thread = create_context("P7141.7142");
        thread->parent = proc;
        thread->process = proc;
        // The hooks are global state of the builder, so TearDown clears them again for whatever
        // runs next in this program.
        call_sequence_set_symbol_hooks(&fake_hooks);
        int_type.size = 4;
        long_type.size = 8;
        double_type.type_class = 3;
        double_type.size = 8;
        struct_type.type_class = 6;
        struct_type.size = 16;
        // Size 0 and type class 0 stand for a function that returns nothing, whose expected
        // command list ends at "call" with no %rax after it.
        void_type.size = 0;
        void_type.type_class = 0;
    }
    void TearDown() override {
        call_sequence_set_symbol_hooks(nullptr);
        for (DebugContext *ctx : {thread, proc})
            loc_free(ctx);
    }
    // A function of the given formal parameter types returning ret, called with actual types.
    int build(uint16_t machine, std::vector<FakeSym *> formals, FakeSym *ret,
              std::vector<FakeSym *> actuals) {
        // Starting from an empty function type also drops the child pointers of an earlier
        // build(), which the assign() below would leave dangling.
        func_type = FakeSym{};
        func_type.base = ret;
        // The vector gets its full size before any address is taken. Growing it inside the loop
        // could move the elements and break the pointers already stored in children.
        params.assign(formals.size(), FakeSym{});
        for (size_t i = 0; i < formals.size(); i++) {
            params[i].sym_class = 1; // a formal parameter: its type's class and size
            params[i].type_class = formals[i]->type_class;
            params[i].size = formals[i]->size;
            func_type.children.push_back(sym(&params[i]));
        }
        func = FakeSym{};
        func.sym_class = CALLSEQ_SYM_CLASS_FUNCTION;
        func.type = &func_type;
        args.clear();
        // A null entry stays null and means an argument whose type is not known.
        for (FakeSym *a : actuals)
            args.push_back(sym(a));
        info = FunctionCallInfo{};
        info.numbering.machine = machine;
        // 62 is the ELF machine number of x86-64 and 3 that of x86, so the tests choose the
        // calling convention by machine number and the ELF class follows from it.
        info.numbering.elf64 = machine == 62;
        info.numbering.id_type = REGNUM_DWARF;
        info.ctx = thread;
        info.func = sym(&func);
        // info borrows args, func and func_type from the fixture, so its contents describe a call
        // until the next build() overwrites them.
        info.args = args.data();
        info.args_cnt = static_cast<unsigned>(args.size());
        return get_function_call_location_expression(&info);
    }
    DebugContext *proc = nullptr;
    DebugContext *thread = nullptr;
    FakeSym int_type, long_type, double_type, struct_type, void_type, func, func_type;
    std::vector<FakeSym> params;
    std::vector<Symbol *> args;
    FunctionCallInfo info{};
};

TEST_F(CallSequence, CommandLists) {
    struct Case {
        const char *what;
        uint16_t machine;
        int formals; // int parameters (x86-64: long)
        int actuals; // arguments, untyped
        bool void_ret;
        const char *cmds;
    };
    // In the lists the first argument value is arg2. Stack arguments are stored last one first,
    // each at an offset below the starting SP, and the return address comes below them. With seven
    // x86-64 arguments, one 8-byte value is left for the stack; its area is padded to 16, so arg8
    // goes to SP-16, the return address to SP-24, and SP becomes SP-24.
    const Case cases[] = {
        {"x86-64, three register arguments", 62, 3, 3, false,
         "arg2 >rdi arg3 >rsi arg4 >rdx %rsp #8 - %rip =8 %rsp #8 - >rsp call %rax"},
        {"x86-64, eight arguments: two on the stack", 62, 8, 8, false,
         "arg2 >rdi arg3 >rsi arg4 >rdx arg5 >rcx arg6 >r8 arg7 >r9 "
         "%rsp #8 - arg9 =8 %rsp #16 - arg8 =8 "
         "%rsp #24 - %rip =8 %rsp #24 - >rsp call %rax"},
        {"x86-64, seven arguments: the stack argument padded to 16", 62, 7, 7, false,
         "arg2 >rdi arg3 >rsi arg4 >rdx arg5 >rcx arg6 >r8 arg7 >r9 "
         "%rsp #16 - arg8 =8 %rsp #24 - %rip =8 %rsp #24 - >rsp call %rax"},
        {"x86-64, variadic extras as 8-byte integers", 62, 1, 3, false,
         "arg2 >rdi arg3 >rsi arg4 >rdx %rsp #8 - %rip =8 %rsp #8 - >rsp call %rax"},
        {"x86-64, void function: nothing after the call", 62, 0, 0, true,
         "%rsp #8 - %rip =8 %rsp #8 - >rsp call"},
        {"x86, two arguments on the stack", 3, 2, 2, false,
         "%rsp #4 - arg3 =4 %rsp #8 - arg2 =4 %rsp #12 - %rip =4 %rsp #12 - >rsp call %rax"},
        {"x86, three arguments padded to 8", 3, 3, 3, false,
         "%rsp #8 - arg4 =4 %rsp #12 - arg3 =4 %rsp #16 - arg2 =4 "
         "%rsp #20 - %rip =4 %rsp #20 - >rsp call %rax"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FakeSym *> formals(c.formals, c.machine == 62 ? &long_type : &int_type);
        std::vector<FakeSym *> actuals(c.actuals, nullptr);
        ASSERT_EQ(build(c.machine, formals, c.void_ret ? &void_type : &int_type, actuals), 0)
            << errno_to_str(errno);
        EXPECT_EQ(render(info), c.cmds);
        // The x86 cases expect the 64-bit name as well, because i386 register numbers are
        // translated to rows of the x86-64 table.
        EXPECT_STREQ(info.stack_pointer->name, "rsp");
        EXPECT_EQ(info.stack_alignment, c.machine == 62 ? 16 : 8);
        // The x86-64 System V ABI lets a function use 128 bytes below its stack pointer without
        // moving it, so an injected call has to stay clear of them. The i386 convention has no
        // such area.
        EXPECT_EQ(info.red_zone_size, c.machine == 62 ? 128u : 0u);
    }
}

TEST_F(CallSequence, StackArgumentAreaKeepsTheCalleeAligned) {
    // With SP aligned to the record's alignment before the commands run, the callee's entry SP
    // plus the return address is aligned again, for any count of stack arguments.
    for (uint16_t machine : {uint16_t{62}, uint16_t{3}}) {
        // On x86-64 the counts 0 to 6 need registers only and 7 to 11 leave one to five values for
        // the stack; on x86 all values go there. Both odd and even stack counts are thus covered
        // on both machines.
        for (int n = 0; n < 12; n++) {
            std::vector<FakeSym *> formals(n, machine == 62 ? &long_type : &int_type);
            ASSERT_EQ(build(machine, formals, &int_type, std::vector<FakeSym *>(n, nullptr)), 0);
            // The offset of the last "%sp #total -" before ">rsp" is the total.
            uint64_t total = 0;
            // Each match overwrites total, so the last subtraction wins, and that is the one
            // feeding the final write to rsp. Writing the bound as i + 2 < cmds_cnt avoids the
            // unsigned wraparound that cmds_cnt - 2 would give for a very short list.
            for (unsigned i = 0; i + 2 < info.cmds_cnt; i++) {
                if (info.cmds[i + 2].cmd == LOC_CMD_SUB && info.cmds[i + 1].cmd == LOC_CMD_NUMBER)
                    total = info.cmds[i + 1].args.num;
            }
            const uint64_t ra = machine == 62 ? 8 : 4;
            // For seven x86-64 arguments total is 24, and 24 - 8 = 16 is a multiple of 16. For
            // three x86 arguments total is 20, and 20 - 4 = 16 is a multiple of 8.
            EXPECT_EQ((total - ra) % static_cast<uint64_t>(info.stack_alignment), 0u)
                << "machine " << machine << ", " << n << " arguments";
        }
    }
}

TEST_F(CallSequence, ArgumentAndReturnClasses) {
    FakeSym ptr_type;
    ptr_type.type_class = 4;
    ptr_type.size = 8;
    FakeSym enum_type;
    // The size stays at the default 4, so this is an argument narrower than the register it goes
    // to.
    enum_type.type_class = 7;
    FakeSym card_type;
    card_type.type_class = 1;
    card_type.size = 8;
    // Pointer, enumeration and cardinal arguments go to registers; a double to nowhere.
    ASSERT_EQ(build(62, {&ptr_type, &enum_type, &card_type}, &ptr_type,
                    {&ptr_type, &enum_type, &card_type}),
              0);
    // The first 32 characters cover the three register arguments and the start of "%rsp". That an
    // address computation follows at once shows that no fourth argument command was added.
    EXPECT_EQ(render(info).substr(0, 32), "arg2 >rdi arg3 >rsi arg4 >rdx %r");
    struct Case {
        const char *what;
        std::vector<FakeSym *> formals;
        FakeSym *ret;
        std::vector<FakeSym *> actuals;
        const char *error;
    };
    // The argument check has to look at formals and actuals alike: a double is refused as the
    // declared type, as the type of the value passed for a long, and as an extra value beyond the
    // formals.
    const Case cases[] = {
        {"double formal", {&double_type}, &int_type, {nullptr}, "Unsupported argument type"},
        {"double actual", {&long_type}, &int_type, {&double_type}, "Unsupported argument type"},
        {"double extra", {}, &int_type, {&double_type}, "Unsupported argument type"},
        {"structure returned", {}, &struct_type, {}, "Unsupported return type"},
        {"double returned", {}, &double_type, {}, "Unsupported return type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build(62, c.formals, c.ret, c.actuals), -1);
        // These refusals share the general code ERR_OTHER, so only the message tells an argument
        // refusal from a return type refusal.
        EXPECT_EQ(get_error_code(errno), ERR_OTHER);
        EXPECT_STREQ(errno_to_str(errno), c.error);
    }
}

TEST_F(CallSequence, Refusals) {
    struct Case {
        const char *what;
        uint16_t machine;
        uint8_t os_abi;
        int sym_class;
        const char *error;
    };
    const Case cases[] = {
        {"a variable", 62, 0, 1, "Invalid function symbol"},
        {"another ABI", 62, 9, CALLSEQ_SYM_CLASS_FUNCTION, "Unsupported ABI code"},
        {"ARM", 40, 0, CALLSEQ_SYM_CLASS_FUNCTION, "Don't know stack pointer register"},
        {"AArch64", 183, 0, CALLSEQ_SYM_CLASS_FUNCTION, "Don't know stack pointer register"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The records are filled in by hand because build() always makes a function symbol and
        // never sets os_abi, the two things varied here.
        func = FakeSym{};
        func.sym_class = c.sym_class;
        func.type = &func_type;
        func_type = FakeSym{};
        func_type.base = &int_type;
        info = FunctionCallInfo{};
        info.numbering.machine = c.machine;
        info.numbering.os_abi = c.os_abi;
        info.numbering.elf64 = 1;
        info.ctx = thread;
        info.func = sym(&func);
        EXPECT_EQ(get_function_call_location_expression(&info), -1);
        EXPECT_STREQ(errno_to_str(errno), c.error);
    }
    // A function type may stand for the function itself.
    func_type = FakeSym{};
    // func_type keeps the default symbol class of a type and has no children, so it describes a
    // function without parameters that returns int.
    func_type.base = &int_type;
    info = FunctionCallInfo{};
    info.numbering.machine = 62;
    info.numbering.elf64 = 1;
    info.ctx = thread;
    info.func = sym(&func_type);
    EXPECT_EQ(get_function_call_location_expression(&info), 0);
    // A context without registers: no stack pointer.
    info.ctx = proc;
    // info is otherwise the one that just succeeded, so the missing registers alone cause the
    // failure.
    EXPECT_EQ(get_function_call_location_expression(&info), -1);
    EXPECT_STREQ(errno_to_str(errno), "Don't know stack pointer register");
}

TEST_F(CallSequence, SymbolErrorsPassThroughAndEmptyHooksAreNamed) {
    func_type = FakeSym{};
    // The child query is made to fail with a specific code, and the builder has to leave that same
    // code in errno instead of replacing it with a message of its own.
    func_type.fail_children = ERR_INV_CONTEXT;
    func_type.base = &int_type;
    info = FunctionCallInfo{};
    info.numbering.machine = 62;
    info.ctx = thread;
    info.func = sym(&func_type);
    EXPECT_EQ(get_function_call_location_expression(&info), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    call_sequence_set_symbol_hooks(nullptr);
    // The same info now fails for a different reason: without hooks the builder cannot ask about
    // symbols at all, and says so before the failing child query matters.
    EXPECT_EQ(get_function_call_location_expression(&info), -1);
    EXPECT_STREQ(errno_to_str(errno), "Func call injection info not available");
}

TEST_F(CallSequence, RegistersToSave) {
    ASSERT_EQ(build(62, {}, &int_type, {}), 0);
    unsigned want = 0;
    // The table ends at a row without a name. Rows that are views or groups, such as cf or xmm,
    // have DWARF number -1 and are not counted, since saving their parents or members already
    // covers them.
    for (RegisterDefinition *r = get_reg_definitions(thread); r->name != nullptr; r++)
        want += r->dwarf_id >= 0 && r->size != 0 ? 1 : 0;
    EXPECT_EQ(info.saveregs_cnt, want);
    bool rax = false, rip = false;
    for (unsigned i = 0; i < info.saveregs_cnt; i++) {
        EXPECT_GE(info.saveregs[i]->dwarf_id, 0);
        EXPECT_NE(info.saveregs[i]->size, 0u);
        rax |= std::string(info.saveregs[i]->name) == "rax";
        rip |= std::string(info.saveregs[i]->name) == "rip";
    }
    EXPECT_TRUE(rax && rip);
}

// Where argument value n (1, 2, ...) of a call goes: "reg:rdi" or "slot:k", k counting
// word-sized stack slots up from the stack pointer at the call instruction.
using Placement = std::map<uint64_t, std::string>;

// The compiler's placement, from the disassembly of a function that passes the constants 1, 2,
// ... and calls: "mov $n,%reg" puts n in a register, each "push $n" a stack slot below the
// ones pushed before it.
Placement compiler_placement(const std::string &object, const std::string &function) {
    // Needs objdump on the test machine; its AT&T syntax, with "$0x" before constants and the
    // destination last, is what the parsing below relies on.
    const std::string text = elf_test::run("objdump -d --no-show-raw-insn '" + object + "'");
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    std::vector<uint64_t> pushed;
    Placement p;
    // The constants fit in 32 bits, so the compiler may load them through the 32-bit register
    // names. They are mapped to the 64-bit names that the builder's register rows carry.
    static const std::map<std::string, std::string> regs = {{"%edi", "rdi"}, {"%esi", "rsi"},
                                                            {"%edx", "rdx"}, {"%ecx", "rcx"},
                                                            {"%r8d", "r8"},  {"%r9d", "r9"}};
    while (std::getline(in, line)) {
        // objdump starts a function with a line such as "<call8>:"; everything before it belongs
        // to other code and is skipped.
        if (line.find("<" + function + ">:") != std::string::npos) {
            inside = true;
            continue;
        }
        if (!inside)
            continue;
        const size_t dollar = line.find("$0x");
        // The call ends the scan only once some constant has been placed. An earlier line
        // containing "call" is passed over, as it cannot be the call that takes the arguments.
        if (line.find("call") != std::string::npos && (!pushed.empty() || !p.empty())) {
            // The value pushed last lies nearest the stack pointer. If 8 and then 7 were pushed, i
            // = 0 gives value 7 slot 0 and i = 1 gives value 8 slot 1.
            for (size_t i = 0; i < pushed.size(); i++)
                p[pushed[pushed.size() - 1 - i]] = "slot:" + std::to_string(i);
            return p;
        }
        if (dollar == std::string::npos)
            continue;
        // Parsing starts at the "0x" after the dollar sign and stops at the first character that
        // is not a hex digit, so "$0x3,%edx" gives 3.
        const uint64_t v = std::stoull(line.substr(dollar + 1), nullptr, 16);
        if (line.find("push") != std::string::npos) {
            pushed.push_back(v);
        } else if (line.find("mov") != std::string::npos) {
            // The destination is the rest of the line after the comma. A constant moved anywhere
            // but to an argument register is not in the map and is ignored.
            const size_t comma = line.find(',', dollar);
            auto it = regs.find(line.substr(comma + 1));
            if (it != regs.end())
                p[v] = "reg:" + it->second;
        }
    }
    // Reached when no suitable call was found. For an unknown function the map is empty, which the
    // caller's size check rejects.
    return p;
}

// The builder's placement of the same call: "argk >reg" and "%rsp #o - argk =size", with the
// call's stack pointer where the return address goes.
Placement builder_placement(const FunctionCallInfo &info, uint64_t word) {
    Placement p;
    uint64_t total = 0;
    // Keyed by evaluator argument number, in bytes below the starting SP. They can become slots
    // only after the loop, when the total adjustment is known.
    std::map<unsigned, uint64_t> offsets;
    for (unsigned i = 0; i < info.cmds_cnt; i++) {
        const LocationExpressionCommand &c = info.cmds[i];
        // An argument command directly followed by a register write is a register argument.
        // Argument number 2 is value 1, hence the subtraction of 1.
        if (c.cmd == LOC_CMD_ARGUMENT && i + 1 < info.cmds_cnt &&
            info.cmds[i + 1].cmd == LOC_CMD_WRITE_REGISTER)
            p[c.args.arg_no - 1] = std::string("reg:") + info.cmds[i + 1].args.reg->name;
        // A number followed by a subtraction is an offset from SP. If an argument comes next, it
        // is that argument's address; otherwise it belongs to the return address or the final SP,
        // which use the same number.
        if (c.cmd == LOC_CMD_NUMBER && i + 2 < info.cmds_cnt &&
            info.cmds[i + 1].cmd == LOC_CMD_SUB) {
            if (info.cmds[i + 2].cmd == LOC_CMD_ARGUMENT)
                offsets[info.cmds[i + 2].args.arg_no] = c.args.num;
            else
                total = c.args.num;
        }
    }
    // Slots count up from the SP before the call instruction would push the return address, which
    // is total - word below the start. For eight x86-64 arguments total is 24: arg8 at offset 16
    // gives (24 - 8 - 16) / 8 = 0, and arg9 at offset 8 gives 1.
    for (const auto &[arg, offset] : offsets)
        p[arg - 1] = "slot:" + std::to_string((total - word - offset) / word);
    return p;
}

TEST_F(CallSequence, PlacementMatchesTheCompiler) {
    struct Case {
        const char *object;
        uint16_t machine;
        const char *function;
        int args;
    };
    const Case cases[] = {
        {"call_args_x86_64.o", 62, "call8", 8},
        {"call_args_x86_64.o", 62, "call3", 3},
        {"call_args_i386.o", 3, "call8", 8},
        {"call_args_i386.o", 3, "call3", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + c.function);
        const std::string path = std::string(QRX_BUILD_DIR) + "/tests/fixtures/cfi/" + c.object;
        // Stops with the path in the message when the object file has not been built, instead of
        // failing later on an empty disassembly.
        ASSERT_EQ(access(path.c_str(), R_OK), 0) << path;
        const Placement want = compiler_placement(path, c.function);
        // Each constant must have been found before the maps are compared, so a disassembly that
        // was parsed only in part shows up here and not as a builder error.
        ASSERT_EQ(want.size(), static_cast<size_t>(c.args));
        FakeSym *type = c.machine == 62 && c.args == 8 ? &long_type : &int_type;
        ASSERT_EQ(build(c.machine, std::vector<FakeSym *>(c.args, type), type,
                        std::vector<FakeSym *>(c.args, nullptr)),
                  0);
        // The builder places the argument values in the order of the call: value n is argument
        // n + 1 of the evaluator (argument values 0 and 1 are the function and return address).
        EXPECT_EQ(builder_placement(info, c.machine == 62 ? 8 : 4), want);
    }
}

} // namespace
