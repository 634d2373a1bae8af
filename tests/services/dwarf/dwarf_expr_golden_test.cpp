// The transformer on the locations that gcc and clang write, checked against llvm-dwarfdump's
// decoding of the same entries: the input operations we consume (list ranges included) must
// read as llvm-dwarfdump reads them, and the output for a frame stopped in each entry must be
// the same operations with only the designed rewrites (addresses with the load bias, frame-base
// offsets, GNU entry values). Then the GNU parameter references of a -gdwarf-4 fixture, and the
// load bias on a hand-made position-independent unit.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dwarf_expr_fake_target.h"
#include "dwarf_expr_test_map.h"
#include "dwarf_test_support.h"
#include "framework/context.h"
#include "framework/myalloc.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf_map.h"

using namespace dwarf_test;

namespace {

constexpr uint64_t LOAD_BASE = 0x400000;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

std::string hex_of(const uint8_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += fmt(i == 0 ? "%02x" : " %02x", p[i]);
    return s;
}

// ---- A decoder of expressions into llvm-dwarfdump's text for x86-64.

const char *reg_name(uint64_t r) {
    static const char *names[] = {"RAX", "RDX", "RCX", "RBX", "RSI", "RDI", "RBP", "RSP", "R8",
                                  "R9",  "R10", "R11", "R12", "R13", "R14", "R15", "RIP"};
    static std::string xmm;
    if (r < 17)
        return names[r];
    if (r >= 17 && r <= 32) {
        xmm = fmt("XMM%d", static_cast<int>(r - 17));
        return xmm.c_str();
    }
    return nullptr;
}

struct Reader {
    const uint8_t *p;
    size_t n, pos = 0;
    bool bad = false;
    uint64_t fixed(size_t k) {
        if (pos + k > n) {
            bad = true;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < k; i++)
            v |= static_cast<uint64_t>(p[pos + i]) << (8 * i);
        pos += k;
        return v;
    }
    int64_t sfixed(size_t k) {
        uint64_t v = fixed(k);
        int s = static_cast<int>(64 - 8 * k);
        return static_cast<int64_t>(v << s) >> s;
    }
    uint64_t uleb() {
        uint64_t v = 0;
        int shift = 0;
        while (true) {
            if (pos >= n) {
                bad = true;
                return 0;
            }
            uint8_t b = p[pos++];
            if (shift < 64)
                v |= static_cast<uint64_t>(b & 0x7f) << shift;
            shift += 7;
            if (!(b & 0x80))
                break;
        }
        return v;
    }
    int64_t sleb() {
        uint64_t v = 0;
        int shift = 0;
        uint8_t b = 0;
        do {
            if (pos >= n) {
                bad = true;
                return 0;
            }
            b = p[pos++];
            if (shift < 64)
                v |= static_cast<uint64_t>(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        if (shift < 64 && (b & 0x40))
            v |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(v);
    }
};

const std::map<int, const char *> &plain_ops() {
    static const std::map<int, const char *> m = {
        {0x06, "deref"},         {0x12, "dup"},
        {0x13, "drop"},          {0x14, "over"},
        {0x16, "swap"},          {0x17, "rot"},
        {0x18, "xderef"},        {0x19, "abs"},
        {0x1a, "and"},           {0x1b, "div"},
        {0x1c, "minus"},         {0x1d, "mod"},
        {0x1e, "mul"},           {0x1f, "neg"},
        {0x20, "not"},           {0x21, "or"},
        {0x22, "plus"},          {0x24, "shl"},
        {0x25, "shr"},           {0x26, "shra"},
        {0x27, "xor"},           {0x29, "eq"},
        {0x07, "DWARF1_add"}, // llvm-dwarfdump decodes no DWARF 1 operation
        {0x2a, "ge"},            {0x2b, "gt"},
        {0x2c, "le"},            {0x2d, "lt"},
        {0x2e, "ne"},            {0x96, "nop"},
        {0x97, "push_object_address"}, {0x9b, "form_tls_address"},
        {0x9c, "call_frame_cfa"}, {0x9f, "stack_value"},
        {0xe0, "GNU_push_tls_address"},
    };
    return m;
}

std::string decode(const uint8_t *code, size_t size);

// One operation at r.pos, or "" when it is not one the decoder knows.
std::string decode_op(Reader &r) {
    int op = r.p[r.pos++];
    auto u = [](uint64_t v) { return fmt("0x%" PRIx64, v); };
    auto s = [](int64_t v) { return fmt("%+" PRId64, v); };
    auto it = plain_ops().find(op);
    if (it != plain_ops().end())
        return std::string("DW_OP_") + it->second;
    if (op >= 0x30 && op <= 0x4f)
        return fmt("DW_OP_lit%d", op - 0x30);
    if (op >= 0x50 && op <= 0x6f)
        return fmt("DW_OP_reg%d %s", op - 0x50, reg_name(static_cast<uint64_t>(op - 0x50)));
    if (op >= 0x70 && op <= 0x8f) {
        int64_t off = r.sleb();
        return fmt("DW_OP_breg%d %s%+" PRId64, op - 0x70,
                   reg_name(static_cast<uint64_t>(op - 0x70)), off);
    }
    switch (op) {
    case 0x03: return "DW_OP_addr " + u(r.fixed(8));
    case 0x08: return "DW_OP_const1u " + u(r.fixed(1));
    case 0x09: return "DW_OP_const1s " + s(r.sfixed(1));
    case 0x0a: return "DW_OP_const2u " + u(r.fixed(2));
    case 0x0b: return "DW_OP_const2s " + s(r.sfixed(2));
    case 0x0c: return "DW_OP_const4u " + u(r.fixed(4));
    case 0x0d: return "DW_OP_const4s " + s(r.sfixed(4));
    case 0x0e: return "DW_OP_const8u " + u(r.fixed(8));
    case 0x0f: return "DW_OP_const8s " + s(r.sfixed(8));
    case 0x10: return "DW_OP_constu " + u(r.uleb());
    case 0x11: return "DW_OP_consts " + s(r.sleb());
    case 0x15: return "DW_OP_pick " + u(r.fixed(1));
    case 0x23: return "DW_OP_plus_uconst " + u(r.uleb());
    case 0x28: return "DW_OP_bra " + s(r.sfixed(2));
    case 0x2f: return "DW_OP_skip " + s(r.sfixed(2));
    case 0x90: {
        uint64_t reg = r.uleb();
        const char *name = reg_name(reg);
        return "DW_OP_regx " + (name != nullptr ? std::string(name) : u(reg));
    }
    case 0x91: return "DW_OP_fbreg " + s(r.sleb());
    case 0x92: {
        uint64_t reg = r.uleb();
        int64_t off = r.sleb();
        const char *name = reg_name(reg);
        return "DW_OP_bregx " + (name != nullptr ? std::string(name) : u(reg)) + s(off);
    }
    case 0x93: return "DW_OP_piece " + u(r.uleb());
    case 0x94: return "DW_OP_deref_size " + u(r.fixed(1));
    case 0x95: return "DW_OP_xderef_size " + u(r.fixed(1));
    case 0x9d: {
        uint64_t a = r.uleb();
        return "DW_OP_bit_piece " + u(a) + " " + u(r.uleb());
    }
    case 0xa1: return "DW_OP_addrx " + u(r.uleb());
    case 0xa3:
    case 0xf3: {
        uint64_t len = r.uleb();
        if (r.bad || len > r.n - r.pos) {
            r.bad = true;
            return "";
        }
        std::string inner = decode(r.p + r.pos, len);
        r.pos += len;
        return std::string(op == 0xa3 ? "DW_OP_entry_value(" : "DW_OP_GNU_entry_value(") + inner +
               ")";
    }
    default: r.bad = true; return "";
    }
}

// The operations of an expression, separated by ", ", as llvm-dwarfdump writes them; from the
// first operation it cannot decode, "<decoding error>" and the remaining bytes.
std::string decode(const uint8_t *code, size_t size) {
    Reader r{code, size};
    std::string out;
    while (r.pos < size) {
        size_t at = r.pos;
        std::string op = decode_op(r);
        if (r.bad) {
            return out + (out.empty() ? "" : ", ") + "<decoding error> " +
                   hex_of(code + at, size - at);
        }
        out += (out.empty() ? "" : ", ") + op;
    }
    return out;
}

TEST(DwarfExprDecoder, MatchesTheToolsTexts) {
    struct {
        const char *bytes, *text;
    } cases[] = {
        {"91 70", "DW_OP_fbreg -16"},
        {"75 00 9f", "DW_OP_breg5 RDI+0, DW_OP_stack_value"},
        {"70 79", "DW_OP_breg0 RAX-7"},
        {"03 10 40 00 00 00 00 00 00", "DW_OP_addr 0x4010"},
        {"a3 01 55 9f", "DW_OP_entry_value(DW_OP_reg5 RDI), DW_OP_stack_value"},
        {"11 00 9f", "DW_OP_consts +0, DW_OP_stack_value"},
        {"28 01 00", "DW_OP_bra +1"},
        {"fa 3d 01 00 00 9f", "<decoding error> fa 3d 01 00 00 9f"},
    };
    for (auto &c : cases) {
        expr_test::Bytes b = expr_test::hex(c.bytes);
        EXPECT_EQ(decode(b.data(), b.size()), c.text) << c.bytes;
    }
}

// ---- llvm-dwarfdump's view of a file: per DIE offset its tag, parent and locations.

struct ToolDie {
    std::string tag;
    int depth = 0;
    uint64_t parent = ~uint64_t{0};
    std::vector<std::string> location;   // "[lo, hi): ops" entries, or one "ops"
    std::vector<std::string> frame_base; // the same for DW_AT_frame_base
    uint64_t low_pc = 0;
    std::map<std::string, std::string> attrs; // other attributes written on one line
};

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::map<uint64_t, ToolDie> dump(const std::string &path) {
    std::map<uint64_t, ToolDie> dies;
    std::string cmd = "llvm-dwarfdump --debug-info '" + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return dies;
    std::vector<std::pair<int, uint64_t>> stack; // (column, offset) of the open DIEs
    ToolDie *cur = nullptr;
    std::vector<std::string> *list = nullptr; // a location list being read
    char line[4096];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string l = line;
        unsigned long long off = 0;
        int col = 0;
        if (sscanf(line, "0x%llx: %n", &off, &col) == 1 && l.find("DW_TAG_") != std::string::npos) {
            size_t tag_at = l.find("DW_TAG_");
            int column = static_cast<int>(tag_at);
            while (!stack.empty() && stack.back().first >= column)
                stack.pop_back();
            ToolDie d;
            d.tag = trim(l.substr(tag_at));
            d.depth = static_cast<int>(stack.size());
            if (!stack.empty())
                d.parent = stack.back().second;
            dies[off] = d;
            cur = &dies[off];
            stack.emplace_back(column, off);
            list = nullptr;
            continue;
        }
        if (cur == nullptr)
            continue;
        std::string t = trim(l);
        if (list != nullptr) {
            bool last = !t.empty() && t.back() == ')';
            // A list entry closes the attribute's parenthesis when it is the last one; entry
            // values close their own.
            std::string e = t;
            if (last) {
                int depth = 0;
                for (char c : e)
                    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
                if (depth < 0) {
                    e.pop_back();
                } else {
                    last = false;
                }
            }
            if (!e.empty())
                list->push_back(e);
            if (last)
                list = nullptr;
            continue;
        }
        size_t tab = t.find("\t(");
        if (t.rfind("DW_AT_", 0) == 0 && tab != std::string::npos && t.back() == ')')
            cur->attrs[t.substr(0, tab)] = t.substr(tab + 2, t.size() - tab - 3);
        unsigned long long low = 0;
        if (sscanf(t.c_str(), "DW_AT_low_pc\t(0x%llx)", &low) == 1)
            cur->low_pc = low;
        for (auto [name, field] : {std::pair{"DW_AT_location\t(", &cur->location},
                                   std::pair{"DW_AT_frame_base\t(", &cur->frame_base}}) {
            if (t.rfind(name, 0) != 0)
                continue;
            std::string v = t.substr(strlen(name));
            if (!v.empty() && v.back() == ':') {
                list = field; // a list follows on its own lines
            } else if (v.find("loclist = ") != std::string::npos ||
                       (v.size() > 2 && v.compare(0, 2, "0x") == 0 && v.back() == ':')) {
                list = field;
            } else {
                v.pop_back(); // the attribute's closing parenthesis
                field->push_back(v);
            }
        }
    }
    pclose(p);
    return dies;
}

// Splits operations at the commas outside parentheses.
std::vector<std::string> split_ops(const std::string &ops) {
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (size_t i = 0; i < ops.size(); i++) {
        char c = ops[i];
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!trim(cur).empty())
        out.push_back(trim(cur));
    return out;
}

// What the transformer must write for the tool's operations, given the frame base that applies:
// addresses carry the load bias as constu, fbreg combines with the frame base, entry values keep
// their opcode around their rewritten sub-expression. Returns false for operations whose rewrite needs more than the tool's
// text shows (indexed addresses, calls, implicit pointers, typed and GNU private operations).
bool expected_output(const std::string &ops, const std::string &frame_base, std::string *out) {
    std::vector<std::string> parts;
    for (std::string op : split_ops(ops)) {
        unsigned long long a = 0;
        long long off = 0;
        if (sscanf(op.c_str(), "DW_OP_addr 0x%llx", &a) == 1) {
            parts.push_back(fmt("DW_OP_constu 0x%llx", a + LOAD_BASE));
        } else if (sscanf(op.c_str(), "DW_OP_fbreg %lld", &off) == 1) {
            int reg = -1;
            if (frame_base.empty() || split_ops(frame_base).size() != 1)
                return false;
            if (sscanf(frame_base.c_str(), "DW_OP_reg%d", &reg) == 1) {
                parts.push_back(fmt("DW_OP_breg%d %s%+lld", reg,
                                    reg_name(static_cast<uint64_t>(reg)), off));
            } else {
                std::string fb;
                if (!expected_output(frame_base, "", &fb))
                    return false;
                parts.push_back(fb);
                if (off != 0) {
                    parts.push_back(fmt("DW_OP_consts %+lld", off));
                    parts.push_back("DW_OP_DWARF1_add");
                }
            }
        } else if (op.rfind("DW_OP_entry_value(", 0) == 0 ||
                   op.rfind("DW_OP_GNU_entry_value(", 0) == 0) {
            size_t open = op.find('(');
            std::string inner;
            if (!expected_output(op.substr(open + 1, op.size() - open - 2), frame_base, &inner))
                return false;
            parts.push_back(op.substr(0, open + 1) + inner + ")"); // the opcode stays
        } else if (op.rfind("DW_OP_addrx", 0) == 0 || (op.rfind("DW_OP_call", 0) == 0 && op != "DW_OP_call_frame_cfa") ||
                   op.find("implicit_pointer") != std::string::npos ||
                   op.find("_type") != std::string::npos ||
                   op.find("DW_OP_convert") != std::string::npos ||
                   op.find("tls") != std::string::npos || op.find("decoding error") != std::string::npos ||
                   op.find("DW_OP_GNU_") != std::string::npos) {
            return false;
        } else {
            parts.push_back(op);
        }
    }
    std::string s;
    for (auto &p : parts)
        s += (s.empty() ? "" : ", ") + p;
    *out = s;
    return true;
}

TEST(DwarfExprDecoder, ExpectedRewrites) {
    struct {
        const char *ops, *frame_base, *want;
    } cases[] = {
        {"DW_OP_fbreg -20", "DW_OP_call_frame_cfa",
         "DW_OP_call_frame_cfa, DW_OP_consts -20, DW_OP_DWARF1_add"},
        {"DW_OP_fbreg +0", "DW_OP_call_frame_cfa", "DW_OP_call_frame_cfa"},
        {"DW_OP_fbreg +8", "DW_OP_reg7 RSP", "DW_OP_breg7 RSP+8"},
        {"DW_OP_addr 0x4010", "", "DW_OP_constu 0x404010"},
        {"DW_OP_GNU_entry_value(DW_OP_reg5 RDI), DW_OP_stack_value", "",
         "DW_OP_GNU_entry_value(DW_OP_reg5 RDI), DW_OP_stack_value"},
        {"DW_OP_entry_value(DW_OP_breg7 RSP+8), DW_OP_addr 0x10", "", 
         "DW_OP_entry_value(DW_OP_breg7 RSP+8), DW_OP_constu 0x400010"},
    };
    for (auto &c : cases) {
        std::string out;
        ASSERT_TRUE(expected_output(c.ops, c.frame_base, &out)) << c.ops;
        EXPECT_EQ(out, c.want);
    }
}

// ---- The fixtures.

RegisterDefinition pc_numbered = expr_test::pc_register("rip", 16);
RegisterDefinition pc_unnumbered = expr_test::pc_register("pc", -1);
using expr_test::frame;

class GoldenTest : public expr_test::MappedFileTest {
  protected:
    void SetUp() override {
        MappedFileTest::SetUp();
        expr_test::set_frame_hooks(&pc_unnumbered);
    }
    void TearDown() override {
        MappedFileTest::TearDown();
        dwarf_expr_reset_hooks();
    }
    DwarfCache *open(const std::string &path) {
        map_at(path, LOAD_BASE);
        std::string error;
        DwarfCache *cache = open_cache(path, &error);
        EXPECT_NE(cache, nullptr) << error;
        return cache;
    }
    // The variables and formal parameters with a location.
    static void collect(ObjectInfo *obj, std::vector<ObjectInfo *> *out) {
        expr_test::collect_located(obj, out, true);
    }
    // The location list of an object as read for frame 0 (run-time addresses).
    DwarfExpressionEntry *entries(ObjectInfo *obj) {
        DwarfExpressionEntry *first = nullptr;
        std::string err = trapped([&] {
            PropertyValue pv = {};
            read_dwarf_object_property(&ctx, 0, obj, DW_AT_location, &pv);
            first = dwarf_get_expression_list(&pv);
        });
        EXPECT_EQ(err, "") << obj->id;
        return first;
    }
    // Transforms the location of obj for frame 0 stopped at pc: the output's text, or the error.
    std::string transformed(ObjectInfo *obj, uint64_t pc, bool *ok,
                            DwarfExpressionEntry *result = nullptr) {
        frame().pc_value = pc;
        DwarfExpressionEntry *first = nullptr;
        Trap trap;
        *ok = trap_run(&trap, [&] {
            PropertyValue pv = {};
            read_dwarf_object_property(&ctx, 0, obj, DW_AT_location, &pv);
            first = dwarf_get_expression_list(&pv);
            dwarf_transform_expression(&ctx, 0, first);
        });
        if (!*ok)
            return expr_test::message_of(trap.error);
        if (result != nullptr)
            *result = *first;
        return decode(first->expr, first->expr_size);
    }
};

// The nearest enclosing subprogram's frame base in the tool's tree.
std::string tool_frame_base(const std::map<uint64_t, ToolDie> &dies, uint64_t off) {
    for (auto it = dies.find(off); it != dies.end(); it = dies.find(it->second.parent)) {
        if (it->second.tag == "DW_TAG_subprogram")
            return it->second.frame_base.size() == 1 ? it->second.frame_base[0] : "";
    }
    return "";
}

// A PC inside the nearest enclosing entry that has a low PC, for a frame stopped there.
uint64_t tool_low_pc(const std::map<uint64_t, ToolDie> &dies, uint64_t off) {
    for (auto it = dies.find(off); it != dies.end(); it = dies.find(it->second.parent)) {
        if (it->second.low_pc != 0)
            return it->second.low_pc;
    }
    return 0;
}

bool inside_inlined(const std::map<uint64_t, ToolDie> &dies, uint64_t off) {
    for (auto it = dies.find(off); it != dies.end(); it = dies.find(it->second.parent)) {
        if (it->second.tag == "DW_TAG_inlined_subroutine")
            return true;
        if (it->second.tag == "DW_TAG_subprogram")
            return false;
    }
    return false;
}

TEST_F(GoldenTest, CompiledLocationsAgainstTheTool) {
    int fixtures = 0, inlined_fbreg = 0;
    for (const char *name : {"gcc_o2", "gcc_o2_dwarf4", "clang_o2", "clang_o2_dwarf4",
                             "gcc_dwarf4", "clang_dwarf5", "gcc_param_ref"}) {
        if (!have_fixture(name))
            continue;
        SCOPED_TRACE(name);
        std::string path = fixture(name);
        std::map<uint64_t, ToolDie> dies = dump(path);
        if (dies.empty())
            GTEST_SKIP() << "llvm-dwarfdump is not available";
        fixtures++;
        DwarfCache *cache = open(path);
        ASSERT_NE(cache, nullptr);
        std::vector<ObjectInfo *> objs;
        for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache)
            collect(u->unit_object, &objs);
        int inputs = 0, outputs = 0;
        for (ObjectInfo *obj : objs) {
            auto it = dies.find(obj->id);
            ASSERT_NE(it, dies.end()) << fmt("0x%" PRIx64, obj->id);
            const ToolDie &d = it->second;
            SCOPED_TRACE(fmt("DIE 0x%" PRIx64, obj->id));
            // The input: every entry, its range in link-time addresses, its operations.
            std::vector<std::string> ours;
            std::vector<DwarfExpressionEntry> list;
            for (DwarfExpressionEntry *e = entries(obj); e != nullptr; e = e->next) {
                std::string ops = decode(e->expr, e->expr_size);
                if (d.location.size() == 1 && d.location[0].rfind("[", 0) != 0) {
                    ours.push_back(ops);
                } else {
                    ours.push_back(fmt("[0x%016" PRIx64 ", 0x%016" PRIx64 "): ",
                                       e->addr - LOAD_BASE, e->addr + e->size - LOAD_BASE) +
                                   ops);
                }
                list.push_back(*e);
            }
            std::vector<std::string> tool = d.location;
            // The tool lists empty ranges that the reader leaves out.
            std::erase_if(tool, [](const std::string &s) {
                unsigned long long a = 0, b = 0;
                return sscanf(s.c_str(), "[0x%llx, 0x%llx)", &a, &b) == 2 && a == b;
            });
            EXPECT_EQ(ours, tool);
            inputs++;
            // The output for a frame stopped at the start of each entry.
            for (size_t i = 0; i < list.size() && i < tool.size(); i++) {
                std::string ops = tool[i];
                size_t colon = ops.find("): ");
                if (ops.rfind("[", 0) == 0 && colon != std::string::npos)
                    ops = ops.substr(colon + 3);
                std::string want;
                std::string fb = tool_frame_base(dies, obj->id);
                if (!expected_output(ops, fb, &want))
                    continue;
                bool ok = false;
                std::string got = transformed(
                    obj, list[i].size != 0 ? list[i].addr : tool_low_pc(dies, obj->id) + LOAD_BASE,
                    &ok);
                EXPECT_TRUE(ok) << got;
                EXPECT_EQ(got, want) << tool[i];
                outputs++;
                if (ok && got == want && ops.find("DW_OP_fbreg") != std::string::npos &&
                    inside_inlined(dies, obj->id)) {
                    inlined_fbreg++;
                }
            }
        }
        EXPECT_GT(inputs, 0);
        EXPECT_GT(outputs, 0);
    }
    EXPECT_GT(fixtures, 0);
    // gcc's optimised fixtures hold variables of inlined subroutines at frame-base offsets:
    // their frame base is the one of the out-of-line function that holds the frame's PC.
    if (have_fixture("gcc_o2")) {
        EXPECT_GT(inlined_fbreg, 0);
    }
}

// DW_OP_fbreg in an inlined subroutine, which has no frame base: the frame base is the one of
// the out-of-line function whose ranges hold the frame's PC, and the validity range stays as it
// is; a PC in no function, or in no mapped file, fails.
TEST_F(GoldenTest, FrameBaseOfAnInlinedSubroutine) {
    // The compilers inline the always-inline helper of the fixtures also at -O0.
    std::string path;
    std::map<uint64_t, ToolDie> dies;
    uint64_t die = 0;
    for (const char *name : {"gcc_dwarf4", "clang_dwarf5", "gcc_o2"}) {
        if (die != 0 || !have_fixture(name))
            continue;
        dies = dump(fixture(name));
        for (auto &[off, d] : dies) {
            if (die == 0 && d.location.size() == 1 &&
                d.location[0].rfind("DW_OP_fbreg ", 0) == 0 && inside_inlined(dies, off)) {
                die = off;
                path = fixture(name);
            }
        }
    }
    if (dies.empty())
        GTEST_SKIP() << "no fixture, or llvm-dwarfdump is not available";
    ASSERT_NE(die, 0u) << "no fixture holds a frame-base offset in an inlined subroutine";
    SCOPED_TRACE(path);
    std::string want;
    ASSERT_TRUE(expected_output(dies[die].location[0], tool_frame_base(dies, die), &want));
    DwarfCache *cache = open(path);
    ASSERT_NE(cache, nullptr);
    std::vector<ObjectInfo *> objs;
    for (CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache)
        collect(u->unit_object, &objs);
    ObjectInfo *obj = nullptr;
    for (ObjectInfo *o : objs)
        obj = o->id == die ? o : obj;
    ASSERT_NE(obj, nullptr);

    uint64_t pc = tool_low_pc(dies, die) + LOAD_BASE;
    bool ok = false;
    DwarfExpressionEntry out = {};
    for (RegisterDefinition *def : {&pc_unnumbered, &pc_numbered}) {
        frame().pc = def;
        EXPECT_EQ(transformed(obj, pc, &ok, &out), want) << def->name;
        EXPECT_TRUE(ok);
        EXPECT_EQ(out.size, 0u) << "not narrowed";
    }
    struct {
        const char *what;
        uint64_t pc;
        const char *error;
    } fails[] = {
        {"a PC in the file but in no function", LOAD_BASE, "OP_fbreg: no parent function"},
        {"a PC in no mapped file", 0x10, "Cannot get link-time address of the stack frame"},
    };
    for (auto &f : fails) {
        EXPECT_EQ(transformed(obj, f.pc, &ok), f.error) << f.what;
        EXPECT_FALSE(ok);
    }
}

// A packed list (bregx of the PC, 0xFE, the entries): its entries, checking its lengths.
struct PackedEntry {
    uint64_t addr, size;
    Bytes code;
};
std::vector<PackedEntry> unpack(const Bytes &b) {
    std::vector<PackedEntry> out;
    Reader r{b.data(), b.size()};
    EXPECT_EQ(r.fixed(3), 0x001092u);
    EXPECT_EQ(r.fixed(1), 0xfeu);
    uint64_t total = r.fixed(2);
    size_t entries_at = r.pos;
    while (!r.bad) {
        uint64_t n = r.fixed(2);
        if (n == 0 || r.bad)
            break;
        size_t end = r.pos + n;
        PackedEntry e;
        e.addr = r.uleb();
        e.size = r.uleb();
        if (r.bad || end > b.size()) {
            ADD_FAILURE() << "entry past the list";
            break;
        }
        e.code.assign(b.begin() + static_cast<ptrdiff_t>(r.pos),
                      b.begin() + static_cast<ptrdiff_t>(end));
        r.pos = end;
        out.push_back(e);
    }
    EXPECT_FALSE(r.bad);
    EXPECT_EQ(total, r.pos - entries_at); // the entries and the terminator
    EXPECT_EQ(r.pos, b.size());
    return out;
}

// DW_OP_GNU_parameter_ref of a compiled -gdwarf-4 unit: the callee's dropped parameter becomes
// an entry value over the values that the callers' call sites pass, each keyed to its call's
// return address [low PC, low PC + 1).
TEST_F(GoldenTest, ParameterReferenceOfGnuCallSites) {
    if (!have_fixture("gcc_param_ref"))
        GTEST_SKIP() << "no gcc_param_ref fixture";
    std::string path = fixture("gcc_param_ref");
    std::map<uint64_t, ToolDie> dies = dump(path);
    if (dies.empty())
        GTEST_SKIP() << "llvm-dwarfdump is not available";
    // The tool does not decode the operation: find it by its bytes.
    uint64_t die = 0, param = 0;
    for (auto &[off, d] : dies) {
        unsigned long long ref = 0;
        for (const std::string &l : d.location) {
            size_t at = l.find("<decoding error> fa ");
            if (at == std::string::npos)
                continue;
            Bytes b = expr_test::hex(l.substr(at + strlen("<decoding error> ")));
            ASSERT_GE(b.size(), 5u);
            ref = b[1] | b[2] << 8 | b[3] << 16 | static_cast<unsigned long long>(b[4]) << 24;
        }
        if (ref != 0) {
            die = off;
            param = ref; // unit-relative, and the only unit starts at 0
        }
    }
    ASSERT_NE(die, 0u) << "the fixture holds no DW_OP_GNU_parameter_ref";
    // The tool's call-site values for that parameter, keyed to the call sites' low PCs.
    std::map<uint64_t, std::string> want;
    for (auto &[off, d] : dies) {
        auto origin = d.attrs.find("DW_AT_abstract_origin");
        auto value = d.attrs.find("DW_AT_GNU_call_site_value");
        if (d.tag != "DW_TAG_GNU_call_site_parameter" || origin == d.attrs.end() ||
            value == d.attrs.end() || strtoull(origin->second.c_str(), nullptr, 16) != param) {
            continue;
        }
        want[dies.at(d.parent).low_pc + LOAD_BASE] = value->second;
    }
    ASSERT_GE(want.size(), 2u);

    DwarfCache *cache = open(path);
    ASSERT_NE(cache, nullptr);
    std::vector<ObjectInfo *> objs;
    collect(cache->units->unit_object, &objs);
    ObjectInfo *obj = nullptr;
    for (ObjectInfo *o : objs)
        obj = o->id == die ? o : obj;
    ASSERT_NE(obj, nullptr);
    DwarfExpressionEntry *list = entries(obj);
    ASSERT_NE(list, nullptr);

    // Packed: entry_value, a three-byte length, bregx(PC, 0), 0xFE, the entries, the rest.
    frame().pc = &pc_numbered;
    bool ok = false;
    DwarfExpressionEntry out = {};
    std::string text = transformed(obj, list->addr, &ok, &out);
    ASSERT_TRUE(ok) << text;
    // The callee's own list is packed: its one entry holds the entry value.
    std::vector<PackedEntry> outer = unpack(Bytes(out.expr, out.expr + out.expr_size));
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].addr, list->addr);
    EXPECT_EQ(outer[0].size, list->size);
    const Bytes &inner = outer[0].code;
    Reader r{inner.data(), inner.size()};
    ASSERT_EQ(r.fixed(1), 0xa3u);
    uint64_t len = r.fixed(3);
    ASSERT_EQ(len & 0x808080, 0x8080u) << "a three-byte ULEB";
    len = (len & 0x7f) | ((len >> 8) & 0x7f) << 7 | ((len >> 16) & 0x7f) << 14;
    ASSERT_EQ(len, inner.size() - 4 - 1) << "the length covers the list; stack_value follows";
    EXPECT_EQ(inner.back(), 0x9f);
    std::map<uint64_t, std::string> got;
    for (const PackedEntry &pe : unpack(Bytes(inner.begin() + 4, inner.end() - 1))) {
        EXPECT_EQ(pe.size, 1u);
        got[pe.addr] = decode(pe.code.data(), pe.code.size());
    }
    EXPECT_EQ(got, want) << hex_of(inner.data(), inner.size());

    // Run in the caller's frame: the value passed at the call whose return address is the
    // caller's PC.
    auto first = want.begin();
    ASSERT_EQ(first->second, "DW_OP_breg3 RBX+0, DW_OP_lit5, DW_OP_mul"); // argc * 5
    for (uint64_t rbx : {4u, 11u}) {
        expr_test::reset_target();
        expr_test::set_reg(0, 16, list->addr);
        expr_test::set_reg(1, 16, first->first);
        expr_test::set_reg(1, 3, rbx);
        expr_test::Result res = expr_test::run(Bytes(out.expr, out.expr + out.expr_size));
        ASSERT_EQ(res.rc, 0) << res.message;
        // stack_value: the value is one constant piece.
        ASSERT_EQ(res.state->piece_count, 1u);
        const LocationPiece &piece = res.state->piece_list[0];
        ASSERT_NE(piece.value_bytes, nullptr);
        uint64_t v = 0;
        memcpy(&v, piece.value_bytes, std::min<size_t>(piece.value_size, sizeof v));
        EXPECT_EQ(v, rbx * 5);
    }
    // A caller stopped at no call's return address has no value.
    expr_test::reset_target();
    expr_test::set_reg(0, 16, list->addr);
    expr_test::set_reg(1, 16, first->first + 1);
    EXPECT_EQ(expr_test::run(Bytes(out.expr, out.expr + out.expr_size)).message,
              "Object is not available at this location in the code");
}

// The load bias on a hand-made position-independent unit mapped at LOAD_BASE: addresses
// become constu of the run-time address (growing the operation, so that jumps over it and
// entry-value lengths follow), list ranges move with the bias, and an address no segment holds
// fails.
TEST_F(GoldenTest, LoadBiasOnAHandMadeUnit) {
    std::vector<Abbrev> abbrevs = {
        {1,
         DW_TAG_compile_unit,
         true,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}}},
        {2,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_exprloc}}},
        {3,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_sec_offset}}},
    };
    auto biased = [](uint64_t a) { return expr_test::uleb_hex(a + LOAD_BASE); };
    struct {
        const char *name, *input;
        std::string output; // bytes, or the error's message
        int frame = -1;
    } cases[] = {
        {"addr", "03 34 12 00 00 00 00 00 00", "10 " + biased(0x1234)},
        {"addr then deref", "03 00 20 00 00 00 00 00 00 06", "10 " + biased(0x2000) + " 06"},
        {"bra back over the addr", "03 34 12 00 00 00 00 00 00 30 28 f3 ff",
         "10 " + biased(0x1234) + " 30 28 f7 ff"},
        {"skip forward over the addr", "2f 09 00 03 34 12 00 00 00 00 00 00 30",
         "2f 05 00 10 " + biased(0x1234) + " 30"},
        {"entry value holding an addr", "a3 09 03 34 12 00 00 00 00 00 00",
         "a3 85 80 00 10 " + biased(0x1234), 0},
        {"addr outside every segment", "03 00 00 10 00 00 00 00 00",
         "Cannot get object run-time address. Invalid memory map, cannot compute run-time address"},
    };
    Buf e;
    e.uleb(1).str("t.c").u8(0x1000);
    for (auto &c : cases) {
        expr_test::Bytes b = expr_test::hex(c.input);
        e.uleb(2).str(c.name).uleb(b.size()).bytes(b);
    }
    e.uleb(3).str("listed").u4(0);
    e.uleb(0);
    // .debug_loc: [0x1000, 0x1010) lit0, [0x1010, 0x1020) lit1, relative to the unit's low PC.
    Buf loc;
    loc.u8(0).u8(0x10).u2(1).u1(0x30);
    loc.u8(0x10).u8(0x20).u2(1).u1(0x31);
    loc.u8(0).u8(0);
    CraftedFile f;
    f.add(".debug_info", unit_v4(e.b)).add(".debug_abbrev", abbrev_table(abbrevs));
    f.add(".debug_loc", loc.b);
    elf_test::ElfBuilder eb = f.builder();
    eb.type = ET_DYN;
    Elf64_Phdr load = {};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R | PF_X;
    load.p_memsz = load.p_filesz = 0x10000;
    load.p_align = 0x1000;
    eb.pheaders.push_back(load);
    elf_test::TempDir dir;
    std::string path = dir.write("pic", eb.build());
    DwarfCache *cache = open(path);
    ASSERT_NE(cache, nullptr);
    std::vector<ObjectInfo *> objs;
    collect(cache->units->unit_object, &objs);
    auto find = [&](const char *name) {
        for (ObjectInfo *o : objs) {
            if (o->name != nullptr && strcmp(o->name, name) == 0)
                return o;
        }
        ADD_FAILURE() << name;
        return static_cast<ObjectInfo *>(nullptr);
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ObjectInfo *obj = find(c.name);
        ASSERT_NE(obj, nullptr);
        frame().pc_value = 0;
        DwarfExpressionEntry *first = nullptr;
        Trap trap;
        bool ok = trap_run(&trap, [&] {
            PropertyValue pv = {};
            read_dwarf_object_property(&ctx, c.frame, obj, DW_AT_location, &pv);
            first = dwarf_get_expression_list(&pv);
            dwarf_transform_expression(&ctx, c.frame, first);
        });
        if (ok) {
            expr_test::Bytes want = expr_test::hex(c.output);
            EXPECT_EQ(hex_of(first->expr, first->expr_size), hex_of(want.data(), want.size()));
        } else {
            EXPECT_EQ(expr_test::message_of(trap.error), c.output);
        }
    }

    // The list: its ranges carry the bias, packed and chosen by the frame's PC.
    ObjectInfo *listed = find("listed");
    ASSERT_NE(listed, nullptr);
    frame().pc = &pc_numbered;
    bool ok = false;
    DwarfExpressionEntry out = {};
    std::string text = transformed(listed, 0, &ok, &out);
    ASSERT_TRUE(ok) << text;
    std::string a0 = biased(0x1000), a1 = biased(0x1010);
    size_t entry = a0.size() / 2 + 2; // address ULEB, size ULEB, one operation
    std::string want = fmt("92 10 00 fe %02zx 00 %02zx 00 ", 2 * (entry + 2) + 2, entry) + a0 +
                       " 10 30 " + fmt("%02zx 00 ", entry) + a1 + " 10 31 00 00";
    expr_test::Bytes wb = expr_test::hex(want);
    EXPECT_EQ(hex_of(out.expr, out.expr_size), hex_of(wb.data(), wb.size()));
    frame().pc = &pc_unnumbered;
    text = transformed(listed, LOAD_BASE + 0x1014, &ok, &out);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text, "DW_OP_lit1");
    EXPECT_EQ(out.addr, LOAD_BASE + 0x1010);
    EXPECT_EQ(out.size, 0x10u);
    text = transformed(listed, 0x1014, &ok, &out); // the link-time PC is no run-time PC here
    EXPECT_EQ(text, "Object is not available at this location in the code");
}

} // namespace
